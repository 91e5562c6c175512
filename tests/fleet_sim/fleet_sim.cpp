// fleet_sim: fleets of the node's own code on a simulated bus.
//
//   fleet_sim [--scenario NAME] [--seeds N] [--first-seed S]   every row (or one), seeds S..S+N-1
//             [--part K/M]                                     of every row only the seeds
//                                                              S+k with k % M == K-1
//   fleet_sim --scenario NAME --seed S [--trace FILE]          one run, replayed
//   fleet_sim --bench [--seconds S]                            simulated against processor time
//   fleet_sim --list
//
// By hand, to look into a fault, every row's losses and delays may be changed: --delay-max-us
// US, --burst-start P, --burst-frames N, --correlated (every receiver loses the same frames),
// --deadline-s S.
//
// Prints a line per row (settle time median, p99 and max, claims per node, runs failed) and,
// for each failed run, its reason, its seed and the command that replays it; the bus trace of a
// failed run goes to fleet_sim-<row>-<seed>.log (candump -L form). Exit status 1 when any run
// failed. The nodes' own console lines are silenced (standard output and error are /dev/null
// for them); this program reports on the descriptors it had at start.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tests/fleet_sim/sim_scenario.h"

namespace {

struct Options {
    const char *scenario = nullptr;
    std::uint64_t seeds = 200;
    std::uint64_t first_seed = 1;
    bool one_seed = false;
    const char *trace = nullptr;
    bool bench = false;
    double bench_seconds = 60;
    bool list = false;
    bool csv = false;
    // Of `parts`: the seeds first_seed + k with k modulo parts part - 1, of every row, so that
    // the parts take about the same time.
    int part = 1;
    int parts = 1;
};

double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::FILE *silence_nodes()
{
    const int out = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0 || null < 0) {
        std::perror("fleet_sim");
        std::exit(2);
    }
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
    std::FILE *report = fdopen(out, "w");
    setvbuf(report, nullptr, _IOLBF, 0);
    return report;
}

bool parse(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const bool more = i + 1 < argc;
        if (!std::strcmp(a, "--scenario") && more)
            o.scenario = argv[++i];
        else if (!std::strcmp(a, "--seeds") && more)
            o.seeds = std::strtoull(argv[++i], nullptr, 0);
        else if (!std::strcmp(a, "--first-seed") && more)
            o.first_seed = std::strtoull(argv[++i], nullptr, 0);
        else if (!std::strcmp(a, "--seed") && more) {
            o.first_seed = std::strtoull(argv[++i], nullptr, 0);
            o.seeds = 1;
            o.one_seed = true;
        } else if (!std::strcmp(a, "--trace") && more)
            o.trace = argv[++i];
        else if (!std::strcmp(a, "--bench"))
            o.bench = true;
        else if (!std::strcmp(a, "--seconds") && more)
            o.bench_seconds = std::strtod(argv[++i], nullptr);
        else if (!std::strcmp(a, "--list"))
            o.list = true;
        else if (!std::strcmp(a, "--csv"))
            o.csv = true;
        else if (!std::strcmp(a, "--part") && more) {
            if (std::sscanf(argv[++i], "%d/%d", &o.part, &o.parts) != 2 || o.parts < 1 ||
                o.part < 1 || o.part > o.parts)
                return false;
        } else if (!std::strcmp(a, "--delay-max-us") && more)
            sim_overrides.delay_max_us = std::strtoll(argv[++i], nullptr, 0);
        else if (!std::strcmp(a, "--burst-start") && more)
            sim_overrides.burst_start = std::strtod(argv[++i], nullptr);
        else if (!std::strcmp(a, "--burst-frames") && more)
            sim_overrides.burst_frames = static_cast<int>(std::strtol(argv[++i], nullptr, 0));
        else if (!std::strcmp(a, "--correlated"))
            sim_overrides.correlated = true;
        else if (!std::strcmp(a, "--deadline-s") && more)
            sim_overrides.deadline_us =
                static_cast<std::int64_t>(std::strtod(argv[++i], nullptr) * 1e6);
        else
            return false;
    }
    return true;
}

double percentile(std::vector<double> &values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

int run_bench(std::FILE *report, const Options &o)
{
    const int sizes[] = {2, 20, 60, 130, 253};
    const auto simulated_us = static_cast<std::int64_t>(o.bench_seconds * 1e6);
    std::fprintf(report, "%6s %10s %12s %12s %12s %10s %10s\n", "nodes", "simulated", "cpu s",
                 "sim/cpu", "passes", "frames", "us/pass");
    for (const int n : sizes) {
        const double start = cpu_seconds();
        const SimRunResult r = sim_scenario_bench(n, simulated_us, 1);
        const double cpu = cpu_seconds() - start;
        std::fprintf(report, "%6d %9.0fs %12.2f %12.1f %12llu %10llu %10.3f\n", n,
                     static_cast<double>(simulated_us) * 1e-6, cpu,
                     static_cast<double>(simulated_us) * 1e-6 / cpu,
                     static_cast<unsigned long long>(r.passes),
                     static_cast<unsigned long long>(r.frames),
                     cpu * 1e6 / static_cast<double>(r.passes));
    }
    return 0;
}

// Every seed of one row; false when a run failed.
bool run_row(std::FILE *report, const SimScenario &s, const Options &o)
{
    std::vector<double> settle_ms;
    std::vector<double> after_ms;
    double claims_sum = 0;
    double claims_after_sum = 0;
    int claims_max = 0;
    std::uint64_t failed = 0;
    std::uint64_t dropped = 0;
    const double start = cpu_seconds();
    double simulated = 0;
    std::int64_t longest_share = 0;
    std::uint64_t runs_done = 0;
    for (std::uint64_t k = 0; k < o.seeds; k++) {
        if (k % static_cast<std::uint64_t>(o.parts) != static_cast<std::uint64_t>(o.part - 1))
            continue;
        runs_done++;
        const std::uint64_t seed = o.first_seed + k;
        const SimRunResult r = sim_scenario_run(s, seed, o.trace, true);
        simulated += static_cast<double>(r.simulated_us) * 1e-6;
        longest_share = std::max(longest_share, r.longest_share_us);
        if (o.one_seed && r.longest_share_us > 0)
            std::fprintf(report, "longest share: %s\n", r.longest_share);
        dropped += r.dropped;
        if (!r.passed) {
            failed++;
            if (failed <= 10)
                std::fprintf(report,
                             "FAIL %s seed %llu: %s\n  replay: fleet_sim --scenario %s --seed "
                             "%llu --trace fleet_sim-%s-%llu.log\n",
                             s.name, static_cast<unsigned long long>(seed), r.failure, s.name,
                             static_cast<unsigned long long>(seed), s.name,
                             static_cast<unsigned long long>(seed));
        }
        if (r.settle_us >= 0)
            settle_ms.push_back(static_cast<double>(r.settle_us) * 1e-3);
        if (r.action_settle_us >= 0)
            after_ms.push_back(static_cast<double>(r.action_settle_us) * 1e-3);
        claims_sum += r.claims_mean;
        claims_after_sum += r.claims_mean_after;
        claims_max = std::max(claims_max, r.claims_max);
    }
    const double cpu = cpu_seconds() - start;
    const auto runs = static_cast<double>(runs_done);
    const bool goal_met =
        claims_sum / runs <= SIM_GOAL_CLAIMS_MEAN && claims_max <= SIM_GOAL_CLAIMS_MAX;
    std::vector<double> s2 = settle_ms;
    const double median = percentile(s2, 0.5);
    const double p99 = percentile(s2, 0.99);
    const double max = s2.empty() ? 0 : s2.back();
    const double after_median = percentile(after_ms, 0.5);
    const double after_max = after_ms.empty() ? 0 : after_ms.back();
    // Bursts that start each 100 frames or sooner take most of them.
    const char *loss_text = !s.burst_frames         ? nullptr
                            : s.burst_start >= 0.01 ? "heavy bursts"
                                                    : "bursts";
    char loss[16];
    if (!loss_text) {
        std::snprintf(loss, sizeof loss, "%g%%", s.loss * 100);
        loss_text = loss;
    }
    if (o.csv)
        std::fprintf(report, "%s,%d,%s,%.1f,%.1f,%.1f,%.2f,%d,%.1f,%.1f,%.2f,%llu,%llu\n", s.name,
                     s.nodes, loss_text, median, p99, max, claims_sum / runs, claims_max,
                     after_median, after_max, claims_after_sum / runs,
                     static_cast<unsigned long long>(failed),
                     static_cast<unsigned long long>(runs_done));
    else
        std::fprintf(report,
                     "%-26s %4d %7s  settle ms %7.0f %7.0f %7.0f  claims/node %5.2f max %3d"
                     "  %s  failed %llu/%llu  dropped %llu  shared %.1fs  sim/cpu %.0f\n",
                     s.name, s.nodes, loss_text, median, p99, max, claims_sum / runs, claims_max,
                     goal_met ? "goal met" : (s.claim_goal ? "GOAL MISSED" : "goal missed"),
                     static_cast<unsigned long long>(failed),
                     static_cast<unsigned long long>(runs_done),
                     static_cast<unsigned long long>(dropped),
                     static_cast<double>(longest_share) * 1e-6, simulated / cpu);
    if (!after_ms.empty() && !o.csv)
        std::fprintf(report,
                     "%-26s after the action: settle ms median %.0f max %.0f, claims/node %.2f\n",
                     "", after_median, after_max, claims_after_sum / runs);
    return failed == 0 && (goal_met || !s.claim_goal);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: fleet_sim [--scenario NAME] [--seeds N] [--first-seed S] [--seed S]"
                     " [--part K/M]"
                     " [--trace FILE] [--csv] [--delay-max-us US] [--burst-start P]"
                     " [--burst-frames N] [--correlated] [--deadline-s S]"
                     " | --bench [--seconds S] | --list\n");
        return 2;
    }
    if (o.list) {
        for (int i = 0; i < SIM_SCENARIO_COUNT; i++)
            std::printf("%s\n", SIM_SCENARIOS[i].name);
        return 0;
    }
    const SimScenario *only = nullptr;
    if (o.scenario && !(only = sim_scenario_find(o.scenario))) {
        std::fprintf(stderr, "fleet_sim: no scenario %s (--list)\n", o.scenario);
        return 2;
    }
    std::FILE *report = silence_nodes();
    if (o.bench)
        return run_bench(report, o);
    bool passed = true;
    for (int i = 0; i < SIM_SCENARIO_COUNT; i++) {
        if (!only || only == &SIM_SCENARIOS[i])
            passed = run_row(report, SIM_SCENARIOS[i], o) && passed;
    }
    return passed ? 0 : 1;
}
