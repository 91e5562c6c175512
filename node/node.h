// The node's state: one Node record of parts, built in main and passed by reference to the
// top-level steps, which hand each step below the parts it uses.
// - A Node as built (Node{}) holds the values of process start: no socket, no log, no PWM file
//   open. node_setup gives it its working values; after that it is changed on the loop's
//   thread only.
// - Outside it: the two flags that the signal handler sets (node/signals.h) and the console's
//   one start-up setting, whether standard error is the journal (node/console.h).
// - Many Nodes can live in one process (a test builds a fresh one for each case).
#pragma once

#include <cerrno>
#include <cstdint>

#include "can/bus_state.h"
#include "can/frame_batch.h"
#include "j1939/address_claim.h"
#include "j1939/diagnostics.h"
#include "j1939/transport.h"
#include "lights/light_state.h"
#include "node/answers.h"
#include "node/frame_log.h"
#include "node/leds.h"
#include "node/notify.h"
#include "node/paced_lines.h"
#include "node/status_line.h"
#include "pwm/pwm_channel.h"

enum NodeState : int {
    NODE_CLAIMING = 1,     // first claim sent, waiting for the 250 ms claim timer
    NODE_RUNNING = 2,      // claim timer fired while claiming; Lighting Data goes out
    NODE_CANNOT_CLAIM = 3, // no address left; the node holds 254 for good
};

// The claimers a held-back defence keeps track of: a node that read our claim moves at once,
// so more than a few in one window is a fleet started at once, all of whom read it.
inline constexpr int DEFENCE_NAMES_MAX = 8;

// Our J1939 NAME. Lower NAMEs win arbitration.
inline constexpr std::uint64_t NODE_NAME = 0x110409000C020040ULL;
inline constexpr std::uint8_t NODE_START_ADDRESS = 127;
inline constexpr std::int64_t MOVE_PAUSE_US = 250000;
// Our claim after a controller restart goes out at most this often.
inline constexpr std::int64_t RESTART_CLAIM_INTERVAL_US = 100000;
// Our claim after received frames were dropped goes out at most this often: a claim may cross
// ours for that long (VIOLATION_SETTLE_US), and sooner ones would answer their own crossings.
inline constexpr std::int64_t DROP_CLAIM_INTERVAL_US = 250000;
// ... for this many frames dropped at once, at least: a receive queue that overflowed.
inline constexpr std::uint32_t DROP_CLAIM_FRAMES = 10;
// Dropped frames may have held a claim for our address this long after the last claim that was
// news (ours for a new address, or one heard).
inline constexpr std::int64_t DROP_CLAIM_QUESTIONED_US = 1000000;

// The lines of the controller's error frames, each paced on its own.
enum BusLine : int {
    BUS_LINE_OFF,
    BUS_LINE_PASSIVE,
    BUS_LINE_WARNING,
    BUS_LINE_RESTARTED,
    BUS_LINES, // how many
};

inline constexpr int NODE_SERIAL_MAX = 100; // characters of the serial number we keep

// How a step of a pass ended: it goes on, or it met an error that ends the node. The step
// does not end the process itself: the status comes back up to node_loop, which writes the
// frames of the batch in hand to the frame log first and then ends the node with
// "<program>: <failure>: <strerror(reason)>" (the form of err(3)) and status 1.
struct [[nodiscard]] PassStatus {
    const char *failure; // nullptr: go on; else the message, a string constant
    int reason;          // errno of the call that failed
};

inline constexpr PassStatus PASS_GO_ON = {nullptr, 0};

// The failure `message` with the current errno.
inline PassStatus pass_failure(const char *message)
{
    return {message, errno};
}

// The claim: our NAME, address and state, what we heard of the others' addresses, and the
// claims we owe. Written by node/claim.h alone; every other module only reads it.
struct NodeClaim {
    std::uint64_t node_name = 0;                      // ours once node_setup has set it, 0 before
    std::uint8_t source_address = NODE_START_ADDRESS; // changed only through the claim logic
    NodeState node_state = NODE_CLAIMING;
    bool claim_pending = false; // a claim refused for a full transmit queue still has to go out
    bool claim_sent = false;    // a claim of ours has gone out since start-up
    bool timer_expired = false; // the claim timer has fired (the loop copies the signal's flag)
    AddressTable address_table = {}; // who holds which address, as far as we heard
    bool same_name_reported = false; // another node with our NAME was reported once
    // After a move to a new address the node waits MOVE_PAUSE_US after that claim before it
    // sends anything else: move_pause is set from the claim's monotonic_us() reading,
    // move_claim_us.
    bool move_pause = false;
    std::int64_t move_claim_us = 0;
    // A Commanded Address for us, received by RTS/CTS, whose EOMA has not gone out yet: taken
    // once it has, so that the commander hears the EOMA from the address it sent to.
    bool command_pending = false;
    std::uint8_t commanded_address = 0;
    // Our claims and those that answered frames from our address.
    AddressViolation violation = ADDRESS_VIOLATION_NONE;
    // A defence held back: the higher NAMEs that claimed our address within VIOLATION_SETTLE_US
    // of our last claim and have not been heard claiming elsewhere since (the latest
    // DEFENCE_NAMES_MAX). It goes out once that window is over, unless another claim of ours
    // went out first.
    std::uint64_t defence_names[DEFENCE_NAMES_MAX] = {};
    int defence_owed = 0; // how many of defence_names
    // At 254, Cannot Claims owed (to Requests for Address Claimed, and the one for the claim
    // that took the last address): the next goes out at cannot_claim_due_us, the delay drawn
    // from random_state (seeded at start-up).
    int cannot_claim_answers = 0;
    std::int64_t cannot_claim_due_us = 0;
    std::uint32_t random_state = 1;
    // The last time the fleet's addresses were in question (claim_drops_may_hide_claim): our
    // claim for an address new to us, or a claim heard that was news; its monotonic_us() reading.
    bool questioned = false;
    std::int64_t questioned_us = 0;
};

// What the controller and the kernel report of the bus. Written by node/receive.h.
struct NodeBus {
    CanBusState bus_state = CAN_BUS_ERROR_ACTIVE; // as the controller's error frames last named it
    Pacing bus_lines[BUS_LINES] = {};             // at most one line a second of each
    int bus_line_latest = -1;                     // the BusLine that came last; -1 before any
    Pacing restart_claims = {RESTART_CLAIM_INTERVAL_US}; // the claims after restarts
    Pacing drop_claims = {DROP_CLAIM_INTERVAL_US};       // the claims after dropped frames
    DropCount receive_drops = {}; // the frames the kernel dropped on node_socket, and their lines
};

// The lamps and the LEDs that show them. light_state is written by the receive path (the bus
// inputs) and the periodic step (the rules); the LED records by node/leds.h; broadcast_timer
// by the periodic step (and start-up).
struct NodeLamps {
    LightState light_state = {};      // the lamps and their rules' state
    PwmChannels pwm_channels = {};    // the four LED channels; owned once opened
    LedFaults led_faults = {};        // the LEDs a failed duty write left undriven
    std::int64_t broadcast_timer = 0; // monotonic_us() of the last Lighting Data sent
};

// Service-tool traffic (node/service.h, which writes it): the transport sessions, the trouble
// codes and the answers waiting for a session (node/answers.h).
struct NodeService {
    AnswerSenders transport_senders = {};
    TransportReceiver transport_receiver = {};
    std::int64_t transport_retry_us = 0; // after a refused TP frame no step runs before this
    DtcTable dtc_table = {};
    Dm1Schedule dm1_schedule = {};
    bool dm1_started = false; // the schedule runs from the first pass that may send
    bool dm1_waiting = false; // a DM1 by BAM was due while another BAM went out: it goes next
    ServiceQueue service_queue = {};
    char serial_number[NODE_SERIAL_MAX + 1] = {}; // for ECU Identification; set at start-up
};

// The node's edges: the socket, the log, the receive buffers, standard output's line.
struct NodeIo {
    int node_socket = -1;                  // the bound CAN socket (not owned: main closes it)
    FrameLog frame_log = FRAME_LOG_CLOSED; // every received frame; owned
    FrameBatch receive_batch = {};         // the loop's receive buffers
    StatusDisplay status_display = {};     // what standard output shows of the status line
    bool transmit_refusing = false;        // between a refused write and the next one that goes out
};

// The node's state, by concern. Each part has one module that writes it (above); a step
// takes the parts it uses.
struct Node {
    NodeClaim claim;
    NodeBus bus;
    NodeLamps lamps;
    NodeService service;
    NodeIo io;
    NodeNotify notify; // what the service manager has heard (node/notify.h)
};

// Requests for Address Claimed that a node at 254 still owes an answer, at most: more of them
// in one delay get the same answers.
inline constexpr int CANNOT_CLAIM_ANSWERS_MAX = 4;

// Start-up on a Node as built: bound to `socket`, the lamps initialised (two clock readings),
// node_name `name`, the address table for NODE_START_ADDRESS and random_state seeded from
// `name` alone (start-up mixes in the system's entropy). The frame log and the PWM
// channels are left as they are (start-up opens them into the record). Sends nothing.
void node_setup(Node &node, int socket, std::uint64_t name);
