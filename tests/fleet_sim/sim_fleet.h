// A fleet of nodes on simulated buses: the node's own records and steps, one simulated clock
// (monotonic_us() returns it), one event queue.
//
// - Each node is a Node record with a socketpair (AF_UNIX, SOCK_SEQPACKET, non-blocking): its
//   node_socket is one end, the simulator drains the other into the node's controller queue
//   (BusTxQueue) after every pass while the segment is free, and when the segment becomes free
//   (the sockets that hold frames, found by one epoll_wait; such a frame counts as written at
//   its node's last pass). A full controller
//   queue leaves frames in the socket; a full socket (SIM_SNDBUF_BYTES) is the node's refusal.
// - A node's passes come as its loop makes them: the first at start-up; one at its next due time
//   (node_next_wake_us); one when the claim timer fires; and, when frames reach it, one per frame
//   (dispatch_frame, then node_periodic_outputs), all frames queued by then in one wake-up, which
//   comes a random scheduling delay after the first of them arrived.
// - The claim timer: 250 ms after start-up the simulator sets the record's expiry
//   (claim_note_timer_expired, as the loop does with the signal's flag) and runs a pass.
// - The buses: up to two segments (two fleets before they are joined). A segment carries one
//   frame at a time; when it is free, the lowest identifier among the heads of its senders' queues
//   wins (equal identifiers: the earlier queued, then the lower node index). Each node of the
//   segment but the sender receives it, unless its loss says otherwise (sim_bus.h); the drop
//   counter then counts it, and it reaches the node through receive_note_drops as SO_RXQ_OVFL's
//   counter does.
// - A tool (the simulator's own sender, index SIM_TOOL) sends frames on segment 0 and receives
//   nothing.
// - Console output of the nodes goes wherever descriptors 1 and 2 point: the caller silences them.
// - One fleet at a time in a process (the clock is the process's).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <sys/epoll.h>

#include <linux/can.h>

#include "node/node.h"
#include "tests/fleet_sim/sim_bus.h"
#include "tests/fleet_sim/sim_random.h"

inline constexpr int SIM_NODES_MAX = 256;
inline constexpr int SIM_TOOL = SIM_NODES_MAX; // the sender index of the simulator's tool
inline constexpr int SIM_RX_FRAMES = 4096;     // a node's receive queue; beyond it frames drop
inline constexpr int SIM_SEGMENTS = 2;
inline constexpr std::int64_t SIM_CLAIM_TIMER_US = 250000;
// The socket's own buffer (the kernel's least, 4,608 bytes: six frames at their true size): with
// the controller's queue, 17 frames wait before a write is refused, as on a CAN socket whose
// device queue is full. Writes beyond are the node's refusals.
inline constexpr int SIM_SNDBUF_BYTES = 1024;

struct SimNode {
    Node node;
    int node_fd = -1; // the node's end of the socketpair, its node_socket
    int bus_fd = -1;  // the simulator's end
    bool live = false;
    std::uint32_t life = 0; // start-ups so far: events of an earlier life are stale
    std::uint32_t wake_gen = 0;
    std::int64_t wake_us = INT64_MAX;
    bool read_pending = false;
    int segment = 0;
    std::uint64_t name = 0;
    // The receive queue: frames that reached the node and wait for its wake-up.
    can_frame rx[SIM_RX_FRAMES];
    int rx_head = 0;
    int rx_count = 0;
    std::uint32_t drop_counter = 0; // as SO_RXQ_OVFL counts, for the node's socket's life
    BusLossState loss_state = {};
    BusTxQueue tx = {};
    // What the monitor counted.
    int claims = 0; // Address Claimed frames of this node that went out on the bus
    int moves = 0;  // changes of source_address
    std::uint64_t dropped = 0;
    std::int64_t same_time_passes = 0; // passes at one reading in a row: a spinning node
    std::int64_t last_pass_us = -1;
};

struct SimConfig {
    BusLoss loss = {};
    std::int64_t delay_min_us = 100; // scheduling delay of a wake-up for frames
    std::int64_t delay_max_us = 2000;
    std::int64_t bit_ns = BUS_BIT_NS;
    // Every receiver loses the same frames (a machine whose nodes all fall behind at once), or
    // each its own.
    bool correlated = false;
};

struct SimEvent {
    std::int64_t at_us;
    std::uint64_t seq;
    int kind;
    int node;
    std::uint32_t tag;
};

struct SimTraceFrame {
    std::int64_t at_us; // end of the frame on the bus
    can_frame frame;
    int sender;
    int segment;
};

struct SimSegment {
    bool busy = false;
    int sender = -1;
    std::int64_t ends_us = 0;
};

struct SimFleet {
    std::unique_ptr<SimNode[]> nodes;
    int count = 0;
    SimConfig config;
    SimRandom random = {};
    std::vector<SimEvent> events; // a heap by (at_us, seq)
    std::uint64_t seq = 0;
    SimSegment segments[SIM_SEGMENTS];
    bool joined = false;
    BusTxQueue tool_tx = {};
    BusLossState shared_loss = {}; // the losses of a correlated fleet
    // The monitor.
    bool tracing = true;
    std::vector<SimTraceFrame> trace;
    std::int64_t last_claim_us = 0;     // end of the last Address Claimed on any segment
    std::int64_t last_move_us = 0;      // the last change of any node's source_address
    std::int64_t last_conflict_us = -1; // the last frame (no claim) from an address whose other
                                        // holder had sent from it too
    std::int64_t conflicts = 0;
    int last_sender[256];   // the node that last sent a frame that is no claim from
                            // each address; -1 for none
    int null_fd = -1;       // every node's LED duty files
    int epoll_fd = -1;      // the simulator's ends of the socketpairs
    bool drain_due = false; // a pass ran while its segment was busy
    epoll_event ready[SIM_NODES_MAX];
    std::uint64_t passes = 0;
    std::uint64_t frames = 0;
    bool failed = false;
    char failure[160] = {};
};

// The simulated clock, in microseconds since the fleet opened.
std::int64_t sim_now_us();

// A fleet of `count` nodes (at most SIM_NODES_MAX), none started, on segment 0, the clock at 0.
// Opens the socketpairs; sim_fleet_close closes them.
void sim_fleet_open(SimFleet &fleet, int count, const SimConfig &config, std::uint64_t seed);
void sim_fleet_close(SimFleet &fleet);

// Node `index` starts at `at_us` with `name` on `segment`: start-up as the program makes it
// (node_setup, random_state seeded from the fleet's random numbers, the first claim, the claim
// timer, broadcast_timer, the first pass).
void sim_node_start_at(SimFleet &fleet, int index, std::uint64_t name, std::int64_t at_us,
                       int segment);
// Node `index` ends at `at_us`: its queued frames are gone, nothing of it runs any more.
void sim_node_stop_at(SimFleet &fleet, int index, std::int64_t at_us);
// The tool queues `frame` at `at_us` (on segment 0).
void sim_tool_send_at(SimFleet &fleet, const can_frame &frame, std::int64_t at_us);
// From now on every node is on segment 0.
void sim_fleet_join(SimFleet &fleet);

// Runs every event due up to `until_us`; the clock is then `until_us`. False when the fleet
// failed (a node that spins); `failure` says how.
bool sim_fleet_run_until(SimFleet &fleet, std::int64_t until_us);
