// libFuzzer target: the node's receive path, claim logic and lamp rules under arbitrary input.
//
// The input is a sequence of records; each starts with an op byte (op % 8):
//   0 raw frame    id (4 bytes, little-endian), length code (1), data (8). The identifier loses
//                  its three flag bits, as the receive loop does, then the frame is logged into
//                  a buffer and dispatched (acted on only with CAN_EFF_FLAG); one pass follows.
//   1 J1939 frame  kind (1), flags (1), source (1), PS (1), data (8). kind % 6 picks the PGN:
//                  CCVS, OEL, Address Claimed, Request, Lighting Data, or PF:PS taken from the
//                  data. flags: bits 0-2 priority, bit 3 EDP, bit 4 DP, bit 5 "to us" (source of
//                  a claim, destination of a Request = our address), bits 6-7 the claim's NAME:
//                  data as given, our NAME, our NAME - 1 (beats us), our NAME + 1. One pass.
//   2 advance      3 bytes, little-endian microseconds, of which the low 20 bits count (up to
//                  about 1 s). The clock moves on and the loop wakes at every due time on the
//                  way, as the node's wait does, with a pass each.
//   3 alarm        the claim timer fires (on_signal with SIGALRM, copied into the claim as
//                  the loop does); one pass.
//   4 queue        toggles the transmit queue between accepting and refusing (EAGAIN, as
//                  ENOBUFS from a full CAN queue); one pass.
//   5 jump         3 bytes: the clock jumps without wake-ups on the way (a starved process),
//                  then one pass.
//   6 drops        1 byte: the kernel dropped that many received frames; the loop reads the
//                  drop counter (receive_note_drops) after its frames; one pass.
//   7              one pass with no frame (a wake-up for nothing, EINTR).
// A record cut short by the end of the input is dropped.
//
// Checked after every pass: the LightState invariants; the address table holds our NAME at our
// address and nowhere else; the address is 127..247 or 254, the state 1..3, 254 exactly in
// NODE_CANNOT_CLAIM, NODE_CANNOT_CLAIM final and no way back to NODE_CLAIMING; the address
// changes only when a claim for it with a lower NAME arrives (or a Commanded Address for our NAME
// comes by TP, which may move the node to any of 0..253), to an address that nobody claimed
// when there was one, never to one held by a lower NAME, and to 254 only when every address of
// 128..247 was held by a lower NAME; every frame the node wrote is our claim (our NAME, our
// address), Lighting Data from our address, DM1/DM2 or a TP frame (the LED trouble codes and
// the answers), these only while running, or the Acknowledgment of a DM3 to us; a claim the
// rules ask for goes out at once, or stays pending while the queue refuses (the claim after a
// controller restart at most once per RESTART_CLAIM_INTERVAL_US, a held one in the first pass
// of its time; the claim after DROP_CLAIM_FRAMES drops at once, at an address, while a claim
// that was news came within DROP_CLAIM_QUESTIONED_US, at most once per DROP_CLAIM_INTERVAL_US,
// a held one in the first pass of its time if one still came within it); any other claim answers a
// frame from our address (at most one a second), a Request to a node at 254 or the claim that took
// its last address, whose answer waits 153 ms at most, or a TP frame; a Request for DM1 or DM2 of
// up to one code, for Lighting Data, or for DM3 to us, while the node may send, has its single
// frame at once, whatever transport sessions run (unless the queue refuses); no receive session
// holds a PGN but Commanded Address; and every frame-log entry is 67 bytes. Each input starts from
// a fresh Node, as the process does.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/error.h>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_clock.h"
#include "j1939/address_claim.h"
#include "j1939/diagnostics.h"
#include "j1939/identifier.h"
#include "j1939/messages.h"
#include "j1939/network_management.h"
#include "j1939/transport.h"
#include "lights/light_clock.h"
#include "lights/light_rules.h"
#include "lights/light_state.h"
#include "node/claim.h"
#include "node/frame_log.h"
#include "node/node.h"
#include "node/periodic_outputs.h"
#include "node/receive.h"
#include "node/signals.h"
#include "node/transmit.h"

namespace {

constexpr canid_t JUNK_ID = 0x1FFFFFFF;          // what we stuff the queue with; never a node frame
constexpr std::int64_t START_US = 1000000000;    // an arbitrary monotonic reading at start-up
constexpr std::int64_t ADVANCE_MAX_US = 0xFFFFF; // about a second of wake-ups per record
constexpr int MAX_WAKES_PER_ADVANCE = 500;
constexpr char TIME_TEXT[] = "Tue Mar  5 09:41:07 2024\n";

bool trace = false; // LIGHTNODE_FUZZ_TRACE set: one line per pass on standard error
int node_fd = -1;   // the node's end of the stand-in bus
int bus_fd = -1;    // ours

struct Run {
    Node node;              // fresh for every input
    AddressTable shadow;    // the table as last seen, less the entry of a contest's claimer
    int owed;               // Requests answered from 254 whose Cannot Claim may still go out
    bool defence_owed;      // a higher NAME's claim came within 250 ms of ours: one defence due
    bool violation;         // this pass's frame came from our address and is no claim
    bool violation_claimed; // a claim went out for such a frame, at violation_us
    std::int64_t violation_us;
    bool refusing;      // the queue is stuffed, so every write is refused
    bool sent_lighting; // a Lighting Data frame was seen, at last_lighting_us
    std::int64_t last_lighting_us;
    bool moved; // the node moved to a new address, claiming it at moved_us
    std::int64_t moved_us;
    bool may_answer_lighting; // a Request for Lighting Data came in this pass
    bool may_nack;            // a Request to us came in this pass, for nack_pgn from nack_to
    std::uint32_t nack_pgn;
    std::uint8_t nack_to;
    bool may_ack; // a Request to us for DM3 came in this pass
    // A single-frame answer the Request of this pass must have had at once, whatever the
    // transport sessions do: DM1 or DM2 of up to one code (want_dm, a PGN), the Lighting Data
    // or the DM3's Acknowledgment (must_answer: may_answer_lighting or may_ack must be used).
    std::uint32_t want_dm;
    bool must_answer;
    bool transport_in; // a TP frame came in this pass: a Commanded Address may move the node
    bool commanded;    // the node took a commanded address at some time
    int last_state;
    std::uint8_t last_address;
    // Claims after controller restarts, at most one per RESTART_CLAIM_INTERVAL_US: the last
    // went out at restart_claim_us, and a later restart is held for the next.
    bool restart_claimed;
    std::int64_t restart_claim_us;
    bool restart_held;
    // Claims after drops: news (a claim heard for our address, or one that changed the table,
    // or our claim for a new address) last came at news_us; the last claim after drops went out
    // at drop_claim_us, and drops since are held for the next.
    std::uint32_t drop_counter;
    bool news;
    std::int64_t news_us;
    bool drop_claimed;
    std::int64_t drop_claim_us;
    bool drop_held;
};

bool drops_may_hide_claim(const Run &run, std::int64_t now_us)
{
    return run.node.claim.source_address != J1939_NULL_ADDRESS && run.news &&
           now_us - run.news_us <= DROP_CLAIM_QUESTIONED_US;
}

// A claim after drops (`overflowed`: DROP_CLAIM_FRAMES or more at once), or a held one's, is
// due at `now_us`; the model takes it as sent.
bool drop_claim_due(Run &run, bool overflowed, std::int64_t now_us)
{
    const bool may_go = !run.drop_claimed || now_us - run.drop_claim_us >= DROP_CLAIM_INTERVAL_US;
    if (overflowed && drops_may_hide_claim(run, now_us)) {
        if (!may_go) {
            run.drop_held = true;
            return false;
        }
    } else if (!run.drop_held || !may_go) {
        return false;
    }
    // One goes out now: a held one only if drops may still have hidden a claim.
    const bool due = drops_may_hide_claim(run, now_us);
    run.drop_held = false;
    run.drop_claimed = true;
    run.drop_claim_us = now_us;
    return due;
}

// A restart's claim (or a held one's) is due at `now_us` when none went out in the interval
// before; the model takes it as sent.
bool restart_claim_due(Run &run, bool restarted, std::int64_t now_us)
{
    run.restart_held = run.restart_held || restarted;
    if (!run.restart_held ||
        (run.restart_claimed && now_us - run.restart_claim_us < RESTART_CLAIM_INTERVAL_US))
        return false;
    run.restart_held = false;
    run.restart_claimed = true;
    run.restart_claim_us = now_us;
    return true;
}

void stuff_queue()
{
    can_frame junk{};
    junk.can_id = JUNK_ID;
    while (write(node_fd, &junk, sizeof junk) == static_cast<ssize_t>(sizeof junk)) {
    }
}

// Reads what the node wrote and checks each frame. Returns the number of claims among them.
int drain(Run &run)
{
    int claims = 0;
    can_frame f{};
    ssize_t n;
    while ((n = recv(bus_fd, &f, sizeof f, MSG_DONTWAIT)) >= 0) {
        CHECK(n == static_cast<ssize_t>(sizeof f), "short frame of %zd bytes", n);
        if (f.can_id == JUNK_ID)
            continue;
        CHECK(f.len == 8, "length code %u", f.len);
        CHECK((f.can_id & 0xFF) == run.node.claim.source_address,
              "frame %08X not from our address %u", f.can_id, run.node.claim.source_address);
        CHECK(f.can_id & CAN_EFF_FLAG, "frame %08X is not extended", f.can_id);
        const J1939Id id = decode_identifier(f.can_id & CAN_EFF_MASK);
        const bool running = run.node.claim.node_state == NODE_RUNNING;
        if (transport_pgn_is_tp(id.pgn)) {
            // Our transport sessions, to all or to one node: only while running.
            CHECK(id.priority == TRANSPORT_PRIORITY, "TP frame %08X", f.can_id);
            CHECK(running, "TP frame in state %d", run.node.claim.node_state);
            continue;
        }
        CHECK(id.destination == J1939_GLOBAL_ADDRESS, "frame %08X not to all", f.can_id);
        if (id.pgn == PGN_DM1 || id.pgn == PGN_DM2) {
            CHECK(id.priority == DM_PRIORITY, "DM frame %08X", f.can_id);
            CHECK(running, "DM frame in state %d", run.node.claim.node_state);
            if (id.pgn == run.want_dm)
                run.want_dm = 0;
        } else if (id.pgn == PGN_ACKNOWLEDGMENT && f.data[0] == ACK_POSITIVE) {
            CHECK(run.may_ack, "an Acknowledgment that no DM3 to us asked for");
            run.may_ack = false;
            const can_frame want = acknowledgment_compose(ACK_POSITIVE, PGN_DM3, run.nack_to,
                                                          run.node.claim.source_address);
            CHECK(std::memcmp(f.data, want.data, 8) == 0, "Acknowledgment bytes");
        } else if (id.pgn == PGN_ADDRESS_CLAIMED && id.priority == ADDRESS_CLAIMED_PRIORITY) {
            CHECK(name_from_data(f.data) == NODE_NAME, "claim carries NAME %016llX",
                  static_cast<unsigned long long>(name_from_data(f.data)));
            claims++;
        } else if (id.pgn == PGN_ACKNOWLEDGMENT) {
            CHECK(run.may_nack, "a NACK that no Request to us asked for");
            run.may_nack = false;
            CHECK(id.priority == ACKNOWLEDGMENT_PRIORITY, "NACK priority %u", id.priority);
            const can_frame want =
                nack_compose(run.nack_pgn, run.nack_to, run.node.claim.source_address);
            CHECK(std::memcmp(f.data, want.data, 8) == 0, "NACK bytes");
        } else if (run.may_answer_lighting && id.pgn == PGN_LIGHTING_DATA) {
            // The answer to a Request, outside the pacing.
            run.may_answer_lighting = false;
            CHECK(run.node.claim.node_state == NODE_RUNNING, "Lighting Data answered in state %d",
                  run.node.claim.node_state);
        } else {
            CHECK(id.pgn == PGN_LIGHTING_DATA && id.priority == LIGHTING_DATA_PRIORITY,
                  "unexpected frame %08X", f.can_id);
            CHECK(run.node.claim.node_state == NODE_RUNNING, "Lighting Data in state %d",
                  run.node.claim.node_state);
            const std::int64_t now = monotonic_us();
            CHECK(!run.sent_lighting || now - run.last_lighting_us > BROADCAST_INTERVAL_US,
                  "Lighting Data %lld us after the one before",
                  static_cast<long long>(now - run.last_lighting_us));
            CHECK(!run.moved || now - run.moved_us > MOVE_PAUSE_US,
                  "Lighting Data %lld us after the claim of a move",
                  static_cast<long long>(now - run.moved_us));
            run.sent_lighting = true;
            run.last_lighting_us = now;
            for (int i = 0; i < 8; i++) {
                const std::uint8_t want =
                    (i % 2 == 0) ? 0x00 : (run.node.lamps.light_state.led[i / 2] ? 0xFF : 0);
                CHECK(f.data[i] == want, "Lighting Data byte %d is %02X", i, f.data[i]);
            }
        }
    }
    CHECK(errno == EAGAIN || errno == EWOULDBLOCK, "recv: %s", std::strerror(errno));
    return claims;
}

void check_lights(const LightState &s)
{
    for (int i = 0; i < 4; i++)
        CHECK(s.led[i] == 0 || s.led[i] == 1, "led[%d] = %u", i, s.led[i]);
    CHECK(!s.flash_pending || s.lights_active, "flash_pending while the lamps are off");
    CHECK(!(s.flash_done && s.flash_pending), "flash_done and flash_pending both set");
    CHECK(s.flash_pending || s.flash_count == 0, "flash_count %u with no sequence", s.flash_count);
    CHECK(s.flash_count <= 4, "flash_count %u", s.flash_count);
    CHECK(s.signal_code <= 15, "signal_code %u", s.signal_code);
    CHECK(s.flash_done <= 1 && s.lights_active <= 1 && s.flash_pending <= 1 && s.left_signal <= 1 &&
              s.right_signal <= 1,
          "a flag outside 0..1");
}

// `contest`: the frame of this pass was a claim for our address with a lower NAME.
void check_node(Run &run, bool contest)
{
    check_lights(run.node.lamps.light_state);

    const AddressTable &table = run.node.claim.address_table;
    const std::uint8_t sa = run.node.claim.source_address;
    for (int a = 0; a < ADDRESS_TABLE_SIZE; a++) {
        const bool ours = table.claimed[a] && table.name[a] == run.node.claim.node_name;
        CHECK(ours == (a == sa), "entry %d holds our NAME: %d, our address %u", a, ours, sa);
    }
    // Before the move, with the address we lost counted as the winner's.
    bool unclaimed_before = false;
    bool all_lower_before = true;
    for (int a = FIRST_MOVE_ADDRESS; a <= LAST_CLAIMABLE_ADDRESS; a++) {
        if (a == run.last_address)
            continue;
        unclaimed_before = unclaimed_before || (!run.shadow.claimed[a] && !run.shadow.in_use[a]);
        all_lower_before = all_lower_before && run.shadow.claimed[a] &&
                           run.shadow.name[a] < run.node.claim.node_name;
    }

    // A Commanded Address may take the node anywhere in 0..253, and out of 254.
    const bool commanded = run.transport_in && sa != run.last_address;
    run.commanded = run.commanded || commanded;
    CHECK((sa >= FIRST_CLAIMABLE_ADDRESS && sa <= LAST_CLAIMABLE_ADDRESS) ||
              sa == J1939_NULL_ADDRESS || (run.commanded && sa < J1939_NULL_ADDRESS),
          "source address %u", sa);
    CHECK(run.node.claim.node_state >= NODE_CLAIMING &&
              run.node.claim.node_state <= NODE_CANNOT_CLAIM,
          "node_state %d", run.node.claim.node_state);
    CHECK((sa == J1939_NULL_ADDRESS) == (run.node.claim.node_state == NODE_CANNOT_CLAIM),
          "address %u in state %d", sa, run.node.claim.node_state);
    CHECK(run.last_state != NODE_CANNOT_CLAIM || run.node.claim.node_state == NODE_CANNOT_CLAIM ||
              commanded,
          "left NODE_CANNOT_CLAIM for %d", run.node.claim.node_state);
    CHECK(run.last_state == NODE_CLAIMING || run.node.claim.node_state != NODE_CLAIMING,
          "back to NODE_CLAIMING from %d", run.last_state);

    if (sa != run.last_address) {
        CHECK(contest || commanded, "address %u -> %u without a lost contest", run.last_address,
              sa);
        run.moved = true;
        run.moved_us = monotonic_us();
        if (sa != J1939_NULL_ADDRESS) {
            run.news = true;
            run.news_us = monotonic_us();
        }
        // A herd's loser moves once by its rank among the NAMEs of the contest it lost: to an
        // address nobody but that contest's NAMEs claims, or to 254 when there are not enough.
        const ClaimContest &herd = table.contest;
        const bool by_rank = herd.active && herd.ranked && !run.shadow.contest.ranked &&
                             run.shadow.contest.active &&
                             herd.address == run.shadow.contest.address;
        bool held_by_herd = false;
        for (int n = 0; n < herd.count && run.shadow.claimed[sa]; n++)
            held_by_herd = held_by_herd || herd.name[n] == run.shadow.name[sa];
        if (commanded) {
            // The table holds our NAME there: checked above.
        } else if (by_rank) {
            CHECK(sa == J1939_NULL_ADDRESS ||
                      (sa >= FIRST_MOVE_ADDRESS && sa <= LAST_CLAIMABLE_ADDRESS &&
                       !run.shadow.in_use[sa] && (!run.shadow.claimed[sa] || held_by_herd)),
                  "moved by rank to %u, held outside the contest", sa);
        } else if (sa == J1939_NULL_ADDRESS) {
            CHECK(all_lower_before, "gave up with an address not held by a lower NAME");
        } else {
            CHECK(sa >= FIRST_MOVE_ADDRESS && sa <= LAST_CLAIMABLE_ADDRESS, "moved to %u", sa);
            CHECK(!unclaimed_before || (!run.shadow.claimed[sa] && !run.shadow.in_use[sa]),
                  "moved to %u with an unclaimed address left", sa);
            CHECK(!run.shadow.claimed[sa] || run.shadow.name[sa] > run.node.claim.node_name,
                  "moved to %u, held by a lower NAME", sa);
        }
    }
    // Receive sessions only for what the node acts on: other ECUs' traffic takes none of them.
    for (const TransportRxSession &s : run.node.service.transport_receiver.sessions)
        CHECK(s.state == TRANSPORT_RX_FREE || s.pgn == PGN_COMMANDED_ADDRESS,
              "a receive session for %05X, which the node does not act on", s.pgn);
    CHECK(run.node.claim.cannot_claim_answers == 0 ||
              run.node.claim.cannot_claim_due_us - monotonic_us() <=
                  255 * CANNOT_CLAIM_DELAY_STEP_US,
          "a Cannot Claim due %lld us from now",
          static_cast<long long>(run.node.claim.cannot_claim_due_us - monotonic_us()));

    if (trace)
        std::fprintf(
            stderr,
            "t=%lld sa=%u state=%d led=%u%u%u%u active=%u pending=%u done=%u count=%u "
            "signals=%u%u code=%u claim_pending=%d refusing=%d\n",
            static_cast<long long>(monotonic_us() - START_US), sa, run.node.claim.node_state,
            run.node.lamps.light_state.led[0], run.node.lamps.light_state.led[1],
            run.node.lamps.light_state.led[2], run.node.lamps.light_state.led[3],
            run.node.lamps.light_state.lights_active, run.node.lamps.light_state.flash_pending,
            run.node.lamps.light_state.flash_done, run.node.lamps.light_state.flash_count,
            run.node.lamps.light_state.left_signal, run.node.lamps.light_state.right_signal,
            run.node.lamps.light_state.signal_code, run.node.claim.claim_pending, run.refusing);
    run.shadow = run.node.claim.address_table;
    run.last_state = run.node.claim.node_state;
    run.last_address = sa;
}

// One pass of the loop after the receive step, with the checks. `claim_due`: the rules ask
// for a claim in this pass (a contest or a Request for us) or one is still pending.
void pass(Run &run, bool contest, bool claim_due)
{
    // A restart held back has its claim in the first pass of its time; so do drops held back.
    // A defence held back may go out once our last claim is 250 ms old (not when every claimer
    // it was owed to has been heard claiming elsewhere since), and must when the node still
    // owes it.
    const bool defence_due = address_defence_due(run.node.claim.violation, monotonic_us());
    const bool defence_may = run.defence_owed && defence_due;
    CHECK(run.defence_owed || run.node.claim.defence_owed == 0,
          "a defence owed that no higher claim in the window asked for");
    claim_due = restart_claim_due(run, false, monotonic_us()) || claim_due ||
                (run.node.claim.defence_owed > 0 && defence_due);
    claim_due = drop_claim_due(run, false, monotonic_us()) || claim_due;
    const bool was_refusing = run.node.io.transmit_refusing;
    const PassStatus status = node_periodic_outputs(run.node, monotonic_us());
    CHECK(status.failure == nullptr, "the pass failed: %s", status.failure);
    const int claims = drain(run);
    if (!run.refusing && !was_refusing) {
        CHECK(run.want_dm == 0, "the single-frame answer %05X did not go out at once", run.want_dm);
        CHECK(!run.must_answer || (!run.may_answer_lighting && !run.may_ack),
              "a single-frame answer did not go out at once");
    }
    run.want_dm = 0;
    run.must_answer = false;
    run.may_answer_lighting = false;
    run.may_nack = false;
    run.may_ack = false;
    if (run.refusing) {
        stuff_queue(); // draining made room again
        CHECK(claims == 0, "%d claims went through a refusing queue", claims);
        CHECK(!claim_due || run.node.claim.claim_pending, "a refused claim was not kept pending");
    } else {
        // Refusals that end with another frame leave our claim for the next pass.
        CHECK(!run.node.claim.claim_pending || (was_refusing && !run.node.io.transmit_refusing),
              "claim still pending while the queue accepts");
        CHECK(!claim_due || claims >= 1, "the claim did not go out");
        if (claims >= 1)
            run.defence_owed = false; // any claim of ours answers the claims it was owed
        // A TP frame may be a Commanded Address, whose claim nothing else asked for.
        int unasked = claim_due || defence_may || run.transport_in ? 0 : claims;
        if (unasked > 0 && run.violation) {
            CHECK(!run.violation_claimed ||
                      monotonic_us() - run.violation_us > VIOLATION_CLAIM_INTERVAL_US,
                  "claims for frames from our address %lld us apart",
                  static_cast<long long>(monotonic_us() - run.violation_us));
            run.violation_claimed = true;
            run.violation_us = monotonic_us();
            unasked--;
        }
        CHECK(unasked <= run.owed, "%d claims that nothing asked for", unasked);
        run.owed -= unasked;
    }
    run.violation = false;
    check_node(run, contest);
    run.transport_in = false;
}

void receive(Run &run, can_frame frame)
{
    char entry[FRAME_LOG_ENTRY_MAX];
    can_frame logged = frame;
    logged.can_id &= CAN_EFF_MASK;
    const int n = frame_log_format(entry, TIME_TEXT, logged);
    CHECK(n == 67 && entry[n - 1] == '\n', "frame-log entry of %d bytes", n);

    const J1939Id id = decode_identifier(frame.can_id & CAN_EFF_MASK);
    CHECK(id.priority <= 7 && id.pgn <= 0x3FFFF, "decoded %u %X", id.priority, id.pgn);
    const bool was_pending = run.node.claim.claim_pending;
    // Only what a J1939 frame carries counts: no standard frame, no remote frame, no short one.
    const bool carried =
        (frame.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)) == 0 && (frame.can_id & CAN_EFF_FLAG) != 0;
    const std::uint64_t name = name_from_data(frame.data);
    const bool claim_for_us = carried && frame.len >= 8 && id.pgn == PGN_ADDRESS_CLAIMED &&
                              id.source == run.node.claim.source_address &&
                              id.source != J1939_NULL_ADDRESS && name != run.node.claim.node_name;
    const bool contest = claim_for_us && name < run.node.claim.node_name;
    const bool request_for_us =
        carried && frame.len >= 3 && id.pgn == PGN_REQUEST &&
        (id.destination == J1939_GLOBAL_ADDRESS || id.destination == run.node.claim.source_address);
    const std::uint32_t requested = request_pgn(frame.data);
    const bool restarted =
        (frame.can_id & CAN_ERR_FLAG) != 0 && (frame.can_id & CAN_ERR_RESTARTED) != 0;
    // From 254 the answer to a Request waits its random delay.
    const bool claim_requested = request_for_us && requested == PGN_ADDRESS_CLAIMED;
    const bool at_null = run.node.claim.source_address == J1939_NULL_ADDRESS;
    if (claim_requested && at_null && run.owed < CANNOT_CLAIM_ANSWERS_MAX)
        run.owed++;
    // A higher NAME's claim within 250 ms of ours is answered when that window is over
    // (address_defence_due).
    const bool defence_held =
        claim_for_us && !contest && !address_defence_due(run.node.claim.violation, monotonic_us());
    if (defence_held)
        run.defence_owed = true;
    const bool claim_asked = (claim_for_us && !defence_held) || (claim_requested && !at_null) ||
                             restart_claim_due(run, restarted, monotonic_us());
    run.violation = carried && !at_null && frame.len >= message_length_needed(id.pgn) &&
                    id.pgn != PGN_ADDRESS_CLAIMED && id.source == run.node.claim.source_address;
    // News for the claims after drops: a claim for our address, or one the table had not had
    // (its address held by none or a higher NAME, or its NAME held another).
    if (carried && frame.len >= 8 && id.pgn == PGN_ADDRESS_CLAIMED &&
        name != run.node.claim.node_name) {
        const AddressTable &table = run.node.claim.address_table;
        bool news = id.source == run.node.claim.source_address ||
                    (id.source < ADDRESS_TABLE_SIZE &&
                     (!table.claimed[id.source] || name < table.name[id.source]));
        for (int a = 0; a < ADDRESS_TABLE_SIZE; a++)
            news = news || (a != id.source && table.claimed[a] && table.name[a] == name);
        if (news) {
            run.news = true;
            run.news_us = monotonic_us();
        }
    }
    // The claimer's NAME leaves whatever it held before.
    if (carried && frame.len >= 8 && id.pgn == PGN_ADDRESS_CLAIMED &&
        name != run.node.claim.node_name) {
        for (int a = 0; a < ADDRESS_TABLE_SIZE; a++) {
            if (run.shadow.claimed[a] && run.shadow.name[a] == name)
                run.shadow.claimed[a] = false;
        }
    }
    run.may_answer_lighting = request_for_us && requested == PGN_LIGHTING_DATA;
    run.may_nack = request_for_us && id.destination == run.node.claim.source_address &&
                   requested != PGN_ADDRESS_CLAIMED && requested != PGN_LIGHTING_DATA;
    run.may_ack =
        request_for_us && id.destination == run.node.claim.source_address && requested == PGN_DM3;
    run.transport_in = carried && transport_pgn_is_tp(id.pgn);
    run.nack_pgn = requested;
    run.nack_to = id.source;
    const bool may_send = claim_may_send(run.node.claim, monotonic_us());
    if (request_for_us && may_send && frame.len >= message_length_needed(id.pgn)) {
        std::uint8_t dm[DM_MAX_BYTES];
        if ((requested == PGN_DM1 || requested == PGN_DM2) &&
            dm_encode(run.node.service.dtc_table,
                      requested == PGN_DM1 ? DM_ACTIVE : DM_PREVIOUSLY_ACTIVE, dm) <= 8)
            run.want_dm = requested;
        run.must_answer = run.may_answer_lighting || run.may_ack;
    }

    const bool was_refusing = run.node.io.transmit_refusing;
    const PassStatus status = dispatch_frame(run.node, frame, 0);
    CHECK(status.failure == nullptr, "the frame's step failed: %s", status.failure);
    // An answer that ends a run of refusals asks for our claim once more.
    const bool resumed = was_refusing && !run.node.io.transmit_refusing;
    // A claim that takes our last address is answered with the Cannot Claim after its random
    // delay, as a Request at 254 is.
    const bool exhausted =
        contest && !at_null && run.node.claim.source_address == J1939_NULL_ADDRESS;
    if (exhausted && run.owed < CANNOT_CLAIM_ANSWERS_MAX)
        run.owed++;
    pass(run, contest, (claim_asked && !exhausted) || was_pending || resumed);
}

// The loop's wait: wakes at every due time up to `us` from now, as pselect would.
void advance(Run &run, std::int64_t us)
{
    const std::int64_t target = monotonic_us() + us;
    int at_once = 0; // passes in a row that the wait would not have delayed
    for (int wakes = 0; wakes < MAX_WAKES_PER_ADVANCE; wakes++) {
        const std::int64_t due = node_next_wake_us(run.node, monotonic_us());
        if (due > target)
            break;
        if (due > monotonic_us()) {
            fuzz_clock_set(due);
            at_once = 0;
        } else {
            // Due at once after a pass is allowed (the pass that starts running sends
            // nothing; the next one does), but not over and over: that is a busy loop.
            CHECK(++at_once <= 2, "the loop would spin: %d passes due at once", at_once);
        }
        pass(run, false, run.node.claim.claim_pending);
    }
    fuzz_clock_set(target);
}

std::uint32_t le32(const std::uint8_t *p)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

std::int64_t le24(const std::uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16);
}

can_frame j1939_record(const Run &run, const std::uint8_t *r)
{
    const std::uint8_t kind = r[0] % 6, flags = r[1];
    std::uint8_t source = r[2], ps = r[3];
    can_frame f{};
    std::memcpy(f.data, r + 4, 8);
    f.len = 8;
    const bool to_us = flags & 0x20;
    std::uint8_t pf = 0;
    switch (kind) {
    case 0:
        pf = PGN_CCVS >> 8 & 0xFF;
        ps = PGN_CCVS & 0xFF;
        break;
    case 1:
        pf = PGN_OEL >> 8 & 0xFF;
        ps = PGN_OEL & 0xFF;
        break;
    case 2:
        pf = PGN_ADDRESS_CLAIMED >> 8 & 0xFF;
        if (to_us)
            source = run.node.claim.source_address;
        switch (flags >> 6) {
        case 1:
            name_to_data(NODE_NAME, f.data);
            break;
        case 2:
            name_to_data(NODE_NAME - 1, f.data);
            break;
        case 3:
            name_to_data(NODE_NAME + 1, f.data);
            break;
        default:
            break;
        }
        break;
    case 3:
        pf = PGN_REQUEST >> 8 & 0xFF;
        if (to_us)
            ps = run.node.claim.source_address;
        break;
    case 4:
        pf = PGN_LIGHTING_DATA >> 8 & 0xFF;
        ps = PGN_LIGHTING_DATA & 0xFF;
        break;
    default:
        pf = f.data[7];
        ps = f.data[6];
        break;
    }
    // Priority, DP and EDP from the flags; PS is the destination of a PDU1 PGN.
    const std::uint32_t pgn = (std::uint32_t{flags & 0x08u} << 14) |
                              (std::uint32_t{flags & 0x10u} << 12) | (std::uint32_t{pf} << 8) | ps;
    f.can_id = encode_identifier({static_cast<std::uint8_t>(flags & 7), pgn, ps, source});
    return f;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The status line of every pass goes nowhere.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) < 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    node_fd = fds[0];
    bus_fd = fds[1];
    // A full queue must refuse, not block: EAGAIN stands for the ENOBUFS of a CAN queue.
    fcntl(node_fd, F_SETFL, O_NONBLOCK);
    // A small queue, so that stuffing it takes a few writes.
    const int small = 1;
    setsockopt(node_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    trace = std::getenv("LIGHTNODE_FUZZ_TRACE") != nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Start-up, as main does it; the log stays closed (entries are formatted in receive()).
    static Run run;
    run = Run{};
    can_frame stale{};
    while (recv(bus_fd, &stale, sizeof stale, MSG_DONTWAIT) >= 0) {
    }
    fuzz_clock_set(START_US);
    stop_requested = 0;
    claim_timer_expired = 0;
    node_setup(run.node, node_fd, NODE_NAME);
    run.shadow = run.node.claim.address_table;
    CHECK(claim_send(run.node.claim, run.node.io, CLAIM_FAILED_INITIAL).failure == nullptr,
          "first claim failed");
    CHECK(drain(run) == 1 && !run.node.claim.claim_pending, "first claim did not go out");
    run.node.lamps.broadcast_timer = monotonic_us();
    run.last_state = run.node.claim.node_state;
    run.last_address = run.node.claim.source_address;
    run.news = true; // our first claim, for the address we start at
    run.news_us = monotonic_us();

    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t op = data[at++] % 8;
        const std::uint8_t *r = data + at;
        const std::size_t left = size - at;
        switch (op) {
        case 0: {
            if (left < 13)
                return 0;
            can_frame f{};
            f.can_id = le32(r);
            f.len = r[4] % 9;
            std::memcpy(f.data, r + 5, 8);
            receive(run, f);
            at += 13;
            break;
        }
        case 1:
            if (left < 12)
                return 0;
            receive(run, j1939_record(run, r));
            at += 12;
            break;
        case 2:
        case 5:
            if (left < 3)
                return 0;
            if (op == 2) {
                advance(run, le24(r) & ADVANCE_MAX_US);
            } else {
                fuzz_clock_advance(le24(r));
                pass(run, false, run.node.claim.claim_pending);
            }
            at += 3;
            break;
        case 3:
            on_signal(SIGALRM, nullptr, nullptr);
            claim_note_timer_expired(run.node.claim); // as the loop copies it after its wait
            pass(run, false, run.node.claim.claim_pending);
            break;
        case 4:
            run.refusing = !run.refusing;
            if (run.refusing)
                stuff_queue();
            else
                drain(run);
            pass(run, false, run.node.claim.claim_pending);
            break;
        case 6: {
            if (left < 1)
                return 0;
            run.drop_counter += r[0];
            const bool was_pending = run.node.claim.claim_pending;
            receive_note_drops(run.node.bus, run.node.claim, run.drop_counter, monotonic_us());
            const bool due = drop_claim_due(run, r[0] >= DROP_CLAIM_FRAMES, monotonic_us());
            pass(run, false, due || was_pending);
            at += 1;
            break;
        }
        default:
            pass(run, false, run.node.claim.claim_pending);
            break;
        }
    }
    return 0;
}
