// The soak's section of the report and its goals.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/report_results.h"
#include "bench/report_soak.h"

namespace {

// The minute samples: seconds since the start, frames sent, node CPU ns, VmRSS, VmHWM, the
// follower's CPU ns; the last one taken after the sender ended.
std::vector<std::vector<double>> soak_samples(const std::string &t)
{
    std::vector<std::vector<double>> out;
    for (int m = 0; has(t + ".soak_sample_" + std::to_string(m)); m++)
        out.push_back(nums_of(t + ".soak_sample_" + std::to_string(m)));
    if (has(t + ".soak_sample_end"))
        out.push_back(nums_of(t + ".soak_sample_end"));
    return out;
}

// CPU per frame of the node over 10-minute slices of the samples (the last one may be shorter).
struct SoakSlice {
    double from_min, to_min, us_per_frame;
    double follower_us; // the log follower's CPU per frame over the same slice
};

std::vector<SoakSlice> soak_slices(const std::vector<std::vector<double>> &samples)
{
    std::vector<SoakSlice> out;
    for (std::size_t a = 0; a + 1 < samples.size(); a += 10) {
        const std::size_t b = std::min(a + 10, samples.size() - 1);
        // A last slice of a minute or less after full ones joins the one before.
        const std::vector<double> &x = samples[a], &y = samples[b];
        if (x.size() < 3 || y.size() < 3 || y[1] <= x[1])
            continue;
        const double frames = y[1] - x[1];
        out.push_back({x[0] / 60e3, y[0] / 60e3, (y[2] - x[2]) / 1e3 / frames,
                       x.size() >= 6 && y.size() >= 6 ? (y[5] - x[5]) / 1e3 / frames : NAN});
    }
    return out;
}

// The range of the slice medians of a timed series: its drift over the run.
std::pair<double, double> soak_median_range(const std::string &key)
{
    double lo = INFINITY, hi = -INFINITY;
    for (int sl = 0; has(key + "_slice_" + std::to_string(sl)); sl++) {
        const std::vector<double> v = nums_of(key + "_slice_" + std::to_string(sl));
        if (v.size() == 4 && v[0] > 0) {
            lo = std::min(lo, v[2]);
            hi = std::max(hi, v[2]);
        }
    }
    return {lo, hi};
}

} // namespace

void report_soak(const std::string &t)
{
    const double sent = num(t + ".soak_sent");
    std::printf("Soak, %s: %.0f frames/s of mixed traffic for %.0f s (%s)\n", t.c_str(),
                num(t + ".soak_rate"), num(t + ".soak_seconds"),
                str(t + ".soak_placement").c_str());
    std::printf("  sent %.0f frames: %.0f CCVS and OEL, %.0f Requests, %.0f of other PGNs\n", sent,
                num(t + ".soak_sent_commands"), num(t + ".soak_sent_requests"),
                num(t + ".soak_sent_other"));
    std::printf("  frame log followed across every turn: %.0f files, %.0f soak entries, %.0f "
                "missing, %.0f twice, %.0f other entries\n",
                num(t + ".soak_follow_files"), num(t + ".soak_follow_soak_entries"),
                sent - num(t + ".soak_follow_soak_entries") + num(t + ".soak_follow_twice"),
                num(t + ".soak_follow_twice"), num(t + ".soak_follow_foreign"));
    std::printf("  the last two files at the end: frames %.0f to %.0f, %.0f missing between "
                "them, %.0f after the last\n",
                num(t + ".soak_files_first"), num(t + ".soak_files_last"),
                num(t + ".soak_files_missing_inside"), num(t + ".soak_files_missing_after"));
    // Frame i was due at i / rate seconds after the start.
    const double rate = num(t + ".soak_rate");
    for (int g = 0; has(t + ".soak_follow_gap_" + std::to_string(g)); g++) {
        const std::vector<double> v = nums_of(t + ".soak_follow_gap_" + std::to_string(g));
        if (v.size() < 2)
            continue;
        const int minute = static_cast<int>(v[0] / rate / 60);
        const std::vector<double> ld = nums_of(t + ".soak_ld_minute_" + std::to_string(minute));
        std::printf("    gap: frames %.0f to %.0f (%.0f), due at %.1f min; the longest Lighting "
                    "Data interval of that minute %.1f ms\n",
                    v[0], v[1], v[1] - v[0] + 1, v[0] / rate / 60, ld.size() == 4 ? ld[3] : NAN);
    }
    std::printf("  node's standard error: %.0f turns of the log, %.0f lines of loss; exit status "
                "%.0f\n",
                num(t + ".soak_turns"), num(t + ".soak_loss_lines"), num(t + ".node_exit"));
    std::printf("  a socket beside the node (SO_RXQ_OVFL): %.0f frames received, %.0f dropped by "
                "the kernel\n",
                num(t + ".soak_bus_received"), num(t + ".soak_bus_drops"));
    std::printf("  %-8s %9s %10s %9s %9s\n", "minute", "sent", "us/frame", "VmRSS kB", "VmHWM kB");
    const std::vector<std::vector<double>> samples = soak_samples(t);
    for (std::size_t k = 0; k < samples.size(); k++) {
        const std::vector<double> &x = samples[k];
        if (x.size() < 5)
            continue;
        double us = NAN;
        if (k > 0 && samples[k - 1].size() >= 3 && x[1] > samples[k - 1][1])
            us = (x[2] - samples[k - 1][2]) / 1e3 / (x[1] - samples[k - 1][1]);
        std::printf("  %-8.1f %9.0f %10.2f %9.0f %9.0f\n", x[0] / 60e3, x[1], us, x[3], x[4]);
    }
    // The follower takes every entry the node writes, on a CPU of its own: a busy host slows
    // both alike, a node that grows costlier moves the ratio.
    std::printf("  per 10-minute slice: %-9s %10s %12s %9s\n", "minutes", "us/frame", "follower us",
                "node/fol.");
    for (const SoakSlice &s : soak_slices(samples))
        std::printf("  %20s %4.0f-%-4.0f %10.2f %12.2f %9.3f\n", "", s.from_min, s.to_min,
                    s.us_per_frame, s.follower_us, s.us_per_frame / s.follower_us);
    std::printf("  %-34s %8s %9s %9s %9s %9s\n", "ms, whole run", "n", "min", "median", "p99",
                "max");
    stats_row("Lighting Data interval", t + ".soak_ld", 34, 8);
    stats_row("blink half-period (LED1 duty file)", t + ".soak_blink", 34, 8);
    const auto [ld_lo, ld_hi] = soak_median_range(t + ".soak_ld");
    const auto [bl_lo, bl_hi] = soak_median_range(t + ".soak_blink");
    std::printf("  medians per 10-minute slice: Lighting Data %.2f to %.2f ms, blink %.2f to %.2f "
                "ms\n",
                ld_lo, ld_hi, bl_lo, bl_hi);
    std::printf("  (%.0f Lighting Data frames within 30 ms after a Request for it, and the "
                "intervals across a Request, left out; blink: LED1 changes with no change of its "
                "rules from 20 ms before the first)\n\n",
                num(t + ".soak_ld_answers"));
    for (int k = 0; has(t + ".soak_ld_short_" + std::to_string(k)); k++)
        std::printf("  Lighting Data interval under 100 ms: %s\n",
                    str(t + ".soak_ld_short_" + std::to_string(k)).c_str());
}

void soak_goals(const std::string &t)
{
    const double sent = num(t + ".soak_sent");
    const double follow_missing =
        sent - num(t + ".soak_follow_soak_entries") + num(t + ".soak_follow_twice");
    goal(follow_missing == 0 && num(t + ".soak_files_missing_inside") == 0 &&
             num(t + ".soak_files_missing_after") == 0 && num(t + ".soak_loss_lines") == 0,
         t +
             fmt(" soak: %.0f frames sent, %.0f missing over %.0f turns, ", sent, follow_missing,
                 num(t + ".soak_turns")) +
             fmt("the last two files %.0f missing (goal 0)",
                 num(t + ".soak_files_missing_inside") + num(t + ".soak_files_missing_after")));
    // The node says on standard error what the kernel dropped on its socket (SO_RXQ_OVFL);
    // the socket beside it, with the default queue, only shows what the bus put through.
    goal(num(t + ".soak_node_kernel_drops") == 0,
         t + fmt(" soak: %.0f frames dropped by the kernel on the node's socket, as the node "
                 "counted them (goal 0); a socket beside it with the default queue: %.0f",
                 num(t + ".soak_node_kernel_drops"), num(t + ".soak_bus_drops")));
    const std::vector<std::vector<double>> samples = soak_samples(t);
    double rss_lo = INFINITY, rss_hi = 0, hwm_first = NAN, hwm_last = NAN;
    for (std::size_t k = 1; k < samples.size(); k++) { // from the first minute on
        if (samples[k].size() < 5)
            continue;
        rss_lo = std::min(rss_lo, samples[k][3]);
        rss_hi = std::max(rss_hi, samples[k][3]);
        if (std::isnan(hwm_first))
            hwm_first = samples[k][4];
        hwm_last = samples[k][4];
    }
    goal(rss_hi == rss_lo && hwm_last == hwm_first,
         t + fmt(" soak: VmRSS %.0f to %.0f kB, VmHWM %.0f kB at minute 1, %.0f at the end (goal: "
                 "flat)",
                 rss_lo, rss_hi, hwm_first, hwm_last));
    const auto [ld_lo, ld_hi] = soak_median_range(t + ".soak_ld");
    goal(num(t + ".soak_ld_min") >= 100.0 && ld_hi - ld_lo <= 1.0,
         t + fmt(" soak: Lighting Data interval min %.2f ms (goal >= 100), slice medians %.2f to "
                 "%.2f ms (goal: within 1 ms)",
                 num(t + ".soak_ld_min"), ld_lo, ld_hi));
    const auto [bl_lo, bl_hi] = soak_median_range(t + ".soak_blink");
    goal(num(t + ".soak_blink_min") >= 100.0 && bl_hi - bl_lo <= 1.0,
         t + fmt(" soak: blink half-period min %.2f ms (goal >= 100), slice medians %.2f to %.2f "
                 "ms (goal: within 1 ms)",
                 num(t + ".soak_blink_min"), bl_lo, bl_hi));
    const std::vector<SoakSlice> slices = soak_slices(samples);
    if (!slices.empty()) {
        const double first = slices.front().us_per_frame, last = slices.back().us_per_frame;
        goal(last <= 1.10 * first,
             t + fmt(" soak: CPU per frame %.2f us in the first slice, %.2f in the last: %.2f x "
                     "(goal <= 1.10, no growth)",
                     first, last, last / first));
        const double fa = slices.front().follower_us, fb = slices.back().follower_us;
        std::printf("           over the log follower's: %.3f x in the first slice, %.3f x in the "
                    "last\n",
                    first / fa, last / fb);
    }
}
