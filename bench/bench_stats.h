// Order statistics of a series of figures (milliseconds as a rule), printed as the key=value
// lines that `lightnode_benchtool report` reads: NAME_n, NAME_min, NAME_median, NAME_p99,
// NAME_max.
#pragma once

#include <cstddef>
#include <vector>

struct Stats {
    std::size_t n = 0;
    double min = 0, median = 0, p99 = 0, max = 0; // all 0 for an empty series
};

Stats stats_of(std::vector<double> v);
double median_of(std::vector<double> v);
void print_stats(const char *name, const Stats &s);

// The intervals between successive times (seconds), in ms.
std::vector<double> intervals_ms(const std::vector<double> &times_s);
