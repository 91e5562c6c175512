#include "bench/bench_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

Stats stats_of(std::vector<double> v)
{
    Stats s;
    s.n = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    const std::size_t i99 =
        static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size())));
    s.p99 = v[std::min(v.size() - 1, i99 > 0 ? i99 - 1 : 0)];
    return s;
}

double median_of(std::vector<double> v)
{
    return stats_of(std::move(v)).median;
}

void print_stats(const char *name, const Stats &s)
{
    std::printf("%s_n=%zu\n%s_min=%.3f\n%s_median=%.3f\n%s_p99=%.3f\n%s_max=%.3f\n", name, s.n,
                name, s.min, name, s.median, name, s.p99, name, s.max);
}

std::vector<double> intervals_ms(const std::vector<double> &times_s)
{
    std::vector<double> out;
    for (std::size_t i = 1; i < times_s.size(); i++)
        out.push_back((times_s[i] - times_s[i - 1]) * 1000.0);
    return out;
}
