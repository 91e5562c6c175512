# The four lamps of a demo drive as a timing diagram (tools/demo/run draws it).
#   gnuplot -e "data='lightnode-demo-lamps.dat'; out='lamps.png'" tools/demo/lamps.gp
# The data has one block per lamp, LED1 first, of "milliseconds level" lines.
set terminal pngcairo size 1400,760 font "DejaVu Sans,12"
set output out
set multiplot layout 2,1 title "lightnode demo: the four lamps from the PWM duty files (high = on)" font ",14"

lamp(i) = sprintf("LED%d", i + 1)
set ytics ("LED4" 0.4, "LED3" 1.4, "LED2" 2.4, "LED1" 3.4)
set yrange [-0.3:4.1]
set grid xtics
set key off
set style line 1 lw 2 lc rgb "#c05000"
row(i, level) = (3 - i) + 0.8 * level

set title "the whole drive: lights on, flash, left, right, hazard, signals off, lights off"
set xlabel "time since the demo started (ms)"
set xrange [0:31000]
set xtics 2000
plot for [i=0:3] data index i using 1:(row(i, $2)) with steps ls 1

set title "close up: the drive-off flash (LED2+LED3, five toggles 125 ms apart), then left blinking (LED1, 250 ms)"
set xrange [3800:8400]
set xtics 250
set mxtics 2
plot for [i=0:3] data index i using 1:(row(i, $2)) with steps ls 1
unset multiplot
