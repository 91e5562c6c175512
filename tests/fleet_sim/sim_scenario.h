// The scenarios the fleet must settle in, and one run of one of them for one seed.
//
// A run starts the fleet as its row says, then checks every 100 ms of simulated time. The fleet
// has settled when, for SIM_QUIET_US in a row: every node is live and holds an address alone or
// sits at 254 (in NODE_CANNOT_CLAIM there and only there); exactly max(0, N - SIM_ADDRESSES) sit
// at 254; no claim went out; no node changed its address; and no frame came from an address that
// another node also sent from. Its settle time is the start of that quiet stretch. A row's
// action (a Commanded Address, a join) comes once the fleet has settled, and the fleet must
// settle again. Each phase has SIM_DEADLINE_US.
#pragma once

#include <cstdint>
#include <cstdio>

inline constexpr int SIM_ADDRESSES = 121; // 127, where every node starts, and 128..247
inline constexpr std::int64_t SIM_QUIET_US = 2000000;
inline constexpr std::int64_t SIM_DEADLINE_US = 30000000;
inline constexpr std::int64_t SIM_CHECK_US = 100000;
// The goal for fleets started at once or 10-30 ms apart: claims per node, on average over a row's
// runs and at most for any node of any run. Every row reports it; a row with claim_goal fails
// when it is missed (the rows that meet it today, so that it stays met).
inline constexpr double SIM_GOAL_CLAIMS_MEAN = 3.0;
inline constexpr int SIM_GOAL_CLAIMS_MAX = 10;

enum SimStart : int {
    START_AT_ONCE,
    START_PACED,  // pace_ms apart, in node order
    START_SPREAD, // at random over a second
};

enum SimNames : int {
    NAMES_RANDOM,      // random, distinct
    NAMES_CONSECUTIVE, // consecutive, in the order of start
    NAMES_VM,          // the VM fleet test's: 0x100 apart, not in the order of start
};

enum SimAction : int {
    ACTION_NONE,
    ACTION_RESTART, // one node ends while the fleet settles and starts again half a second later
    ACTION_COMMAND, // a Commanded Address (BAM) to one node of the settled fleet
    ACTION_JOIN,    // two settled fleets, each half of the nodes, on one bus at once
};

struct SimScenario {
    const char *name;
    int nodes;
    SimStart start;
    int pace_ms;
    double loss;        // independent, per receiver and frame
    int burst_frames;   // 0: no bursts
    double burst_start; // per receiver and frame
    SimNames names;
    SimAction action;
    bool claim_goal;   // fails when SIM_GOAL_CLAIMS_MEAN or SIM_GOAL_CLAIMS_MAX is missed
    bool vcan = false; // the VM's bus: 10 Mbit/s and a scheduling delay of up to 20 ms
};

// What a run by hand may change of every row (0: as the row says), to look into a fault.
struct SimOverrides {
    std::int64_t delay_max_us; // the scheduling delay's upper end
    double burst_start;
    int burst_frames;
    bool correlated;          // every receiver loses the same frames
    std::int64_t deadline_us; // of each phase
};

extern SimOverrides sim_overrides;

extern const SimScenario SIM_SCENARIOS[];
extern const int SIM_SCENARIO_COUNT;

// The row named `name`, or nullptr.
const SimScenario *sim_scenario_find(const char *name);

struct SimRunResult {
    bool passed;
    char failure[512];
    std::int64_t settle_us;        // of the first phase, from the first start
    std::int64_t action_settle_us; // of the phase after the action (-1: no action)
    double claims_mean;            // per node, in the first phase
    int claims_max;
    double claims_mean_after; // per node, in the phase after the action
    std::uint64_t dropped;    // frames lost to receivers
    std::uint64_t passes;
    std::uint64_t frames;
    std::int64_t simulated_us;
    std::int64_t longest_share_us; // the longest two nodes held one address together
    char longest_share[100];       // which and when
};

// One run of `scenario` with `seed`. With `trace_path`, the bus is written there in candump -L
// form whatever the outcome; `trace_on_failure` writes it to "fleet_sim-<name>-<seed>.log" in
// the current directory when the run fails.
SimRunResult sim_scenario_run(const SimScenario &scenario, std::uint64_t seed,
                              const char *trace_path, bool trace_on_failure);

// A fleet of `nodes` started at once with random NAMEs and no loss, run for `simulated_us`
// whatever happens (the benchmark).
SimRunResult sim_scenario_bench(int nodes, std::int64_t simulated_us, std::uint64_t seed);
