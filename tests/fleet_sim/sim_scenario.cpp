#include "tests/fleet_sim/sim_scenario.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "j1939/messages.h"
#include "j1939/transport.h"
#include "tests/fleet_sim/sim_fleet.h"
#include "tests/fleet_sim/sim_random.h"

// Bursts of 200 frames starting with 1/2000 per frame: about one burst each 1.5 s per receiver
// of a busy bus, a tenth of its frames lost, as in the VM whose receive queues overflowed.
constexpr double BURSTS = 1 / 2000.;
// Bursts starting with 1/100 per frame: two thirds of the frames lost, every receive queue
// overflowing again and again while the fleet claims.
constexpr double HEAVY = 1 / 100.;
// The claims goal is held (goal true) where it is met today; the paced starts miss it (a newcomer
// walks through the addresses it has not heard claimed yet), and so does 253 at once (3.2).
// clang-format off
const SimScenario SIM_SCENARIOS[] = {
    // name                       N    start          ms  loss   burst start   names              action          goal   vcan
    {"pair-once",                 2,   START_AT_ONCE, 0,  0,     0,   0,       NAMES_RANDOM,      ACTION_NONE,    true},
    {"20-once",                   20,  START_AT_ONCE, 0,  0,     0,   0,       NAMES_RANDOM,      ACTION_NONE,    true},
    {"20-10ms-consec",            20,  START_PACED,   10, 0,     0,   0,       NAMES_CONSECUTIVE, ACTION_NONE,    false},
    {"20-30ms-1%",                20,  START_PACED,   30, 0.01,  0,   0,       NAMES_RANDOM,      ACTION_NONE,    false},
    {"20-spread-bursts",          20,  START_SPREAD,  0,  0,     200, BURSTS,  NAMES_RANDOM,      ACTION_NONE,    false},
    {"60-once-0.1%",              60,  START_AT_ONCE, 0,  0.001, 0,   0,       NAMES_RANDOM,      ACTION_NONE,    true},
    {"60-10ms-consec",            60,  START_PACED,   10, 0,     0,   0,       NAMES_CONSECUTIVE, ACTION_NONE,    false},
    {"60-spread-1%",              60,  START_SPREAD,  0,  0.01,  0,   0,       NAMES_CONSECUTIVE, ACTION_NONE,    false},
    {"130-once",                  130, START_AT_ONCE, 0,  0,     0,   0,       NAMES_RANDOM,      ACTION_NONE,    true},
    {"130-30ms-consec-1%",        130, START_PACED,   30, 0.01,  0,   0,       NAMES_CONSECUTIVE, ACTION_NONE,    false},
    {"130-10ms-bursts",           130, START_PACED,   10, 0,     200, BURSTS,  NAMES_CONSECUTIVE, ACTION_NONE,    false},
    {"253-once",                  253, START_AT_ONCE, 0,  0,     0,   0,       NAMES_RANDOM,      ACTION_NONE,    false},
    {"253-10ms-0.1%",             253, START_PACED,   10, 0.001, 0,   0,       NAMES_CONSECUTIVE, ACTION_NONE,    false},
    {"20-once-restart",           20,  START_AT_ONCE, 0,  0,     0,   0,       NAMES_RANDOM,      ACTION_RESTART, false},
    {"130-spread-restart-bursts", 130, START_SPREAD,  0,  0,     200, BURSTS,  NAMES_RANDOM,      ACTION_RESTART, false},
    {"20-command",                20,  START_PACED,   30, 0.001, 0,   0,       NAMES_RANDOM,      ACTION_COMMAND, false},
    {"253-command-1%",            253, START_AT_ONCE, 0,  0.01,  0,   0,       NAMES_RANDOM,      ACTION_COMMAND, false},
    {"20+20-join",                40,  START_PACED,   30, 0,     0,   0,       NAMES_RANDOM,      ACTION_JOIN,    false},
    {"60+70-join-bursts",         130, START_AT_ONCE, 0,  0,     200, BURSTS,  NAMES_CONSECUTIVE, ACTION_JOIN,    false},
    // The VM's fleet of 130: a vcan, nodes late by up to 20 ms, receive queues that overflow.
    {"130-30ms-vm-bursts",        130, START_PACED,   30, 0,     200, BURSTS,  NAMES_VM,          ACTION_NONE,    false, true},
    // The same with bursts that take two thirds of the frames: the VM's runs that never settled.
    {"130-30ms-vm-heavy-bursts",  130, START_PACED,   30, 0,     200, HEAVY,   NAMES_VM,          ACTION_NONE,    false, true},
};
// clang-format on
const int SIM_SCENARIO_COUNT = sizeof SIM_SCENARIOS / sizeof SIM_SCENARIOS[0];
SimOverrides sim_overrides = {};

namespace {

constexpr std::uint8_t TOOL_ADDRESS = 0xF9;
constexpr std::uint32_t PGN_COMMANDED_ADDRESS = 0xFED8;
constexpr std::uint64_t CONSECUTIVE_BASE = 0x2000000000000011ULL;

std::uint64_t text_hash(const char *text)
{
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (; *text; text++)
        h = (h ^ static_cast<unsigned char>(*text)) * 0x100000001B3ULL;
    return h;
}

// What a phase found when it checked the fleet's state.
struct StateCheck {
    bool valid;
    char why[200];
};

// How long two nodes have held one address together, for the longest such share of a run.
struct ShareWatch {
    int first[256];
    int second[256];
    std::int64_t since[256];
    std::int64_t longest;
    int address;
    std::int64_t until;
    int nodes[2];
};

ShareWatch share_watch;

void watch_shares(const SimFleet &fleet)
{
    int first[256];
    int second[256];
    std::fill(std::begin(first), std::end(first), -1);
    std::fill(std::begin(second), std::end(second), -1);
    for (int i = 0; i < fleet.count; i++) {
        const SimNode &n = fleet.nodes[i];
        const std::uint8_t a = n.node.claim.source_address;
        if (!n.live || a >= 254 ||
            (!fleet.joined && n.segment != 0 && first[a] >= 0 &&
             fleet.nodes[first[a]].segment != n.segment))
            continue;
        if (first[a] < 0)
            first[a] = i;
        else if (second[a] < 0)
            second[a] = i;
    }
    const std::int64_t now = sim_now_us();
    for (int a = 0; a < 254; a++) {
        if (second[a] < 0) {
            share_watch.first[a] = -1;
            continue;
        }
        if (share_watch.first[a] != first[a] || share_watch.second[a] != second[a]) {
            share_watch.first[a] = first[a];
            share_watch.second[a] = second[a];
            share_watch.since[a] = now;
        }
        if (now - share_watch.since[a] > share_watch.longest) {
            share_watch.longest = now - share_watch.since[a];
            share_watch.address = a;
            share_watch.until = now;
            share_watch.nodes[0] = first[a];
            share_watch.nodes[1] = second[a];
        }
    }
}

// One segment's nodes (all of them once joined).
StateCheck check_segment(const SimFleet &fleet, int segment)
{
    StateCheck check{true, {}};
    int holder[256];
    std::fill(std::begin(holder), std::end(holder), -1);
    int at_null = 0;
    int members = 0;
    for (int i = 0; i < fleet.count; i++) {
        const SimNode &n = fleet.nodes[i];
        if (!fleet.joined && n.segment != segment)
            continue;
        members++;
        if (!n.live) {
            std::snprintf(check.why, sizeof check.why, "node %d is not running", i);
            check.valid = false;
            return check;
        }
        const std::uint8_t a = n.node.claim.source_address;
        const bool cannot = n.node.claim.node_state == NODE_CANNOT_CLAIM;
        if ((a == 254) != cannot || (!cannot && n.node.claim.node_state != NODE_RUNNING)) {
            std::snprintf(check.why, sizeof check.why, "node %d at %u in state %d", i, a,
                          static_cast<int>(n.node.claim.node_state));
            check.valid = false;
            return check;
        }
        if (a == 254) {
            at_null++;
            continue;
        }
        if (holder[a] >= 0) {
            std::snprintf(check.why, sizeof check.why,
                          "address %u held by node %d (NAME %016llX) and node %d (NAME %016llX)", a,
                          holder[a], static_cast<unsigned long long>(fleet.nodes[holder[a]].name),
                          i, static_cast<unsigned long long>(n.name));
            check.valid = false;
            return check;
        }
        holder[a] = i;
    }
    const int surplus = std::max(0, members - SIM_ADDRESSES);
    if (at_null != surplus) {
        std::snprintf(check.why, sizeof check.why, "%d nodes at 254, %d expected", at_null,
                      surplus);
        check.valid = false;
    }
    return check;
}

StateCheck check_state(const SimFleet &fleet)
{
    const int segments = fleet.joined ? 1 : SIM_SEGMENTS;
    for (int segment = 0; segment < segments; segment++) {
        const StateCheck check = check_segment(fleet, segment);
        if (!check.valid)
            return check;
    }
    return {true, {}};
}

// Runs until the fleet has been quiet for SIM_QUIET_US with a valid state, from `phase_start`.
// The settle time, or -1 at the deadline (with the last check's reason in `why`).
std::int64_t settle(SimFleet &fleet, std::int64_t phase_start, char *why, std::size_t why_size)
{
    const std::int64_t deadline =
        sim_overrides.deadline_us > 0 ? sim_overrides.deadline_us : SIM_DEADLINE_US;
    for (std::int64_t t = phase_start + SIM_CHECK_US; t <= phase_start + deadline;
         t += SIM_CHECK_US) {
        if (!sim_fleet_run_until(fleet, t)) {
            std::snprintf(why, why_size, "%s", fleet.failure);
            return -1;
        }
        const StateCheck check = check_state(fleet);
        watch_shares(fleet);
        const std::int64_t quiet_since = std::max(
            {fleet.last_claim_us, fleet.last_move_us, fleet.last_conflict_us, phase_start});
        if (!check.valid) {
            std::snprintf(why, why_size, "%s", check.why);
            continue;
        }
        if (t - quiet_since >= SIM_QUIET_US)
            return quiet_since;
        std::snprintf(why, why_size, "still claiming or moving at %lld us (last claim %lld us)",
                      static_cast<long long>(t), static_cast<long long>(fleet.last_claim_us));
    }
    return -1;
}

std::uint64_t draw_name(SimRandom &random, std::set<std::uint64_t> &taken)
{
    for (;;) {
        const std::uint64_t name = sim_random_next(random);
        if (name != 0 && name != NODE_NAME && taken.insert(name).second)
            return name;
    }
}

void start_fleet(SimFleet &fleet, const SimScenario &s, SimRandom &random, int first, int last,
                 int segment, std::set<std::uint64_t> &taken)
{
    for (int i = first; i < last; i++) {
        const auto index = static_cast<std::uint64_t>(i);
        const auto count = static_cast<std::uint64_t>(last - first);
        std::uint64_t name = 0;
        if (s.names == NAMES_CONSECUTIVE)
            name = CONSECUTIVE_BASE + index;
        else if (s.names == NAMES_VM)
            name = 0x2000000000000000ULL + ((index * 53 + 7) % count) * 0x100 + 0x11;
        else
            name = draw_name(random, taken);
        std::int64_t at = 0;
        if (s.start == START_PACED)
            at = std::int64_t{i - first} * s.pace_ms * 1000;
        else if (s.start == START_SPREAD)
            at = sim_random_between(random, 0, 1000000);
        sim_node_start_at(fleet, i, name, at, segment);
    }
}

void send_command(SimFleet &fleet, std::uint64_t name, std::uint8_t address, std::int64_t at)
{
    const canid_t cm = CAN_EFF_FLAG | 0x1CECFF00U | TOOL_ADDRESS;
    const canid_t dt = CAN_EFF_FLAG | 0x1CEBFF00U | TOOL_ADDRESS;
    std::uint8_t message[9];
    name_to_data(name, message);
    message[8] = address;
    can_frame frame{};
    frame.len = 8;
    frame.can_id = cm;
    const std::uint8_t bam[8] = {TP_CM_BAM, 9, 0, 2, 0xFF, 0xD8, 0xFE, 0x00};
    static_assert(PGN_COMMANDED_ADDRESS == 0xFED8);
    std::memcpy(frame.data, bam, 8);
    sim_tool_send_at(fleet, frame, at);
    frame.can_id = dt;
    const std::uint8_t one[8] = {1,          message[0], message[1], message[2],
                                 message[3], message[4], message[5], message[6]};
    std::memcpy(frame.data, one, 8);
    sim_tool_send_at(fleet, frame, at + 50000);
    const std::uint8_t two[8] = {2, message[7], message[8], 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(frame.data, two, 8);
    sim_tool_send_at(fleet, frame, at + 100000);
}

void write_trace(const SimFleet &fleet, const char *path)
{
    std::FILE *file = std::fopen(path, "w");
    if (!file)
        return;
    for (const SimTraceFrame &t : fleet.trace) {
        std::fprintf(file, "(%010lld.%06lld) can%d %08X#",
                     static_cast<long long>(t.at_us / 1000000),
                     static_cast<long long>(t.at_us % 1000000), t.segment,
                     static_cast<unsigned>(t.frame.can_id & CAN_EFF_MASK));
        for (int b = 0; b < t.frame.len; b++)
            std::fprintf(file, "%02X", t.frame.data[b]);
        std::fputc('\n', file);
    }
    std::fclose(file);
}

void claims_of(const SimFleet &fleet, const int *before, double &mean, int &max)
{
    long total = 0;
    max = 0;
    for (int i = 0; i < fleet.count; i++) {
        const int c = fleet.nodes[i].claims - (before ? before[i] : 0);
        total += c;
        max = std::max(max, c);
    }
    mean = static_cast<double>(total) / fleet.count;
}

} // namespace

const SimScenario *sim_scenario_find(const char *name)
{
    for (int i = 0; i < SIM_SCENARIO_COUNT; i++) {
        if (std::strcmp(SIM_SCENARIOS[i].name, name) == 0)
            return &SIM_SCENARIOS[i];
    }
    return nullptr;
}

SimRunResult sim_scenario_run(const SimScenario &s, std::uint64_t seed, const char *trace_path,
                              bool trace_on_failure)
{
    SimRunResult result{};
    result.passed = true;
    result.action_settle_us = -1;
    SimRandom random = sim_random_seeded(seed ^ text_hash(s.name));
    SimConfig config{};
    config.loss = {s.loss, s.burst_start, s.burst_frames};
    if (s.vcan) {
        config.bit_ns = BUS_VCAN_FRAME_US * 1000 / 160;
        config.delay_max_us = 20000;
    }
    if (sim_overrides.delay_max_us > 0)
        config.delay_max_us = sim_overrides.delay_max_us;
    if (sim_overrides.burst_start > 0)
        config.loss.burst_start = sim_overrides.burst_start;
    if (sim_overrides.burst_frames > 0)
        config.loss.burst_frames = sim_overrides.burst_frames;
    config.correlated = sim_overrides.correlated;
    static SimFleet fleet; // one at a time; its nodes' storage is allocated once per run
    fleet = SimFleet{};
    share_watch = {};
    std::fill(std::begin(share_watch.first), std::end(share_watch.first), -1);
    fleet.tracing = trace_path || trace_on_failure;
    sim_fleet_open(fleet, s.nodes, config, sim_random_next(random));
    std::set<std::uint64_t> taken;
    if (s.action == ACTION_JOIN) {
        start_fleet(fleet, s, random, 0, s.nodes / 2, 0, taken);
        start_fleet(fleet, s, random, s.nodes / 2, s.nodes, 1, taken);
    } else {
        start_fleet(fleet, s, random, 0, s.nodes, 0, taken);
    }
    if (s.action == ACTION_RESTART) {
        const int k = static_cast<int>(sim_random_between(random, 0, s.nodes));
        const std::int64_t at = sim_random_between(random, 200000, 2000000);
        sim_node_stop_at(fleet, k, at);
        sim_node_start_at(fleet, k, fleet.nodes[k].name, at + 500000, 0);
    }

    char why[256] = {};
    result.settle_us = settle(fleet, 0, why, sizeof why);
    if (result.settle_us < 0) {
        result.passed = false;
        std::snprintf(result.failure, sizeof result.failure, "not settled in 30 s: %s", why);
    }
    claims_of(fleet, nullptr, result.claims_mean, result.claims_max);
    if (result.passed && (s.action == ACTION_COMMAND || s.action == ACTION_JOIN)) {
        int before[SIM_NODES_MAX];
        std::uint8_t address_before[SIM_NODES_MAX];
        for (int i = 0; i < s.nodes; i++) {
            before[i] = fleet.nodes[i].claims;
            address_before[i] = fleet.nodes[i].node.claim.source_address;
        }
        const std::int64_t phase = sim_now_us();
        int commanded = -1;
        std::uint8_t target = 0;
        if (s.action == ACTION_JOIN) {
            sim_fleet_join(fleet);
        } else {
            do {
                commanded = static_cast<int>(sim_random_between(random, 0, s.nodes));
            } while (fleet.nodes[commanded].node.claim.source_address == 254);
            target = 0x40;
            if (s.nodes < SIM_ADDRESSES) {
                bool held[256] = {};
                for (int i = 0; i < s.nodes; i++)
                    held[fleet.nodes[i].node.claim.source_address] = true;
                do {
                    target = static_cast<std::uint8_t>(sim_random_between(random, 128, 248));
                } while (held[target]);
            }
            // A service tool sends the command again until the node claims the address (a
            // BAM has no answer; a receiver that lost a packet lost the command).
            for (int attempt = 0; attempt < 5; attempt++) {
                send_command(fleet, fleet.nodes[commanded].name, target, sim_now_us());
                sim_fleet_run_until(fleet, sim_now_us() + 1000000);
                if (fleet.nodes[commanded].node.claim.source_address == target)
                    break;
            }
        }
        const std::int64_t settled = settle(fleet, phase, why, sizeof why);
        result.action_settle_us = settled < 0 ? -1 : settled - phase;
        int max_after = 0;
        claims_of(fleet, before, result.claims_mean_after, max_after);
        if (settled < 0) {
            result.passed = false;
            std::snprintf(result.failure, sizeof result.failure,
                          "not settled in 30 s after the %s: %s",
                          s.action == ACTION_JOIN ? "join" : "command", why);
        } else if (commanded >= 0) {
            const std::uint8_t now = fleet.nodes[commanded].node.claim.source_address;
            int moved = 0;
            for (int i = 0; i < s.nodes; i++)
                moved +=
                    i != commanded && fleet.nodes[i].node.claim.source_address != address_before[i];
            if (now != target || moved > 0) {
                result.passed = false;
                std::snprintf(result.failure, sizeof result.failure,
                              "commanded node %d to %u: it is at %u, %d others moved", commanded,
                              target, now, moved);
            }
        }
    }

    for (int i = 0; i < s.nodes; i++)
        result.dropped += fleet.nodes[i].dropped;
    result.passes = fleet.passes;
    result.frames = fleet.frames;
    result.simulated_us = sim_now_us();
    result.longest_share_us = share_watch.longest;
    std::snprintf(result.longest_share, sizeof result.longest_share,
                  "address %d held by nodes %d and %d for %.1f s until %.1f s", share_watch.address,
                  share_watch.nodes[0], share_watch.nodes[1],
                  static_cast<double>(share_watch.longest) * 1e-6,
                  static_cast<double>(share_watch.until) * 1e-6);
    if (trace_path)
        write_trace(fleet, trace_path);
    else if (!result.passed && trace_on_failure) {
        char path[200];
        std::snprintf(path, sizeof path, "fleet_sim-%s-%llu.log", s.name,
                      static_cast<unsigned long long>(seed));
        write_trace(fleet, path);
    }
    sim_fleet_close(fleet);
    return result;
}

SimRunResult sim_scenario_bench(int nodes, std::int64_t simulated_us, std::uint64_t seed)
{
    SimRunResult result{};
    SimRandom random = sim_random_seeded(seed);
    static SimFleet fleet;
    fleet = SimFleet{};
    fleet.tracing = false;
    sim_fleet_open(fleet, nodes, SimConfig{}, sim_random_next(random));
    std::set<std::uint64_t> taken;
    const SimScenario s = {"bench", nodes, START_AT_ONCE, 0,           0,
                           0,       0,     NAMES_RANDOM,  ACTION_NONE, false};
    start_fleet(fleet, s, random, 0, nodes, 0, taken);
    result.passed = sim_fleet_run_until(fleet, simulated_us);
    claims_of(fleet, nullptr, result.claims_mean, result.claims_max);
    result.passes = fleet.passes;
    result.frames = fleet.frames;
    result.simulated_us = simulated_us;
    sim_fleet_close(fleet);
    return result;
}
