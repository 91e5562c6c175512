#include "tests/fleet_sim/sim_fleet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "j1939/address_claim.h"
#include "j1939/identifier.h"
#include "j1939/messages.h"
#include "lights/light_clock.h"
#include "node/claim.h"
#include "node/periodic_outputs.h"
#include "node/receive.h"

namespace {

std::int64_t now_us = 0;

enum SimEventKind : int {
    EV_START,
    EV_STOP,
    EV_TIMER,
    EV_WAKE,
    EV_READ,
    EV_BUS_END,
    EV_TOOL,
};

// A node that keeps asking for a pass at the reading it just had never lets time move on.
constexpr std::int64_t SPIN_PASSES = 100000;

bool later(const SimEvent &a, const SimEvent &b)
{
    return a.at_us != b.at_us ? a.at_us > b.at_us : a.seq > b.seq;
}

void push_event(SimFleet &fleet, std::int64_t at_us, int kind, int node, std::uint32_t tag)
{
    fleet.events.push_back({at_us, fleet.seq++, kind, node, tag});
    std::push_heap(fleet.events.begin(), fleet.events.end(), later);
}

void fail(SimFleet &fleet, const char *what, int node)
{
    if (fleet.failed)
        return;
    fleet.failed = true;
    std::snprintf(fleet.failure, sizeof fleet.failure, "%s (node %d at %lld us)", what, node,
                  static_cast<long long>(now_us));
}

bool is_claim(const can_frame &frame)
{
    return decode_identifier(frame.can_id & CAN_EFF_MASK).pgn == PGN_ADDRESS_CLAIMED;
}

BusTxQueue &sender_queue(SimFleet &fleet, int sender)
{
    return sender == SIM_TOOL ? fleet.tool_tx : fleet.nodes[sender].tx;
}

int sender_segment(const SimFleet &fleet, int sender)
{
    return sender == SIM_TOOL || fleet.joined ? 0 : fleet.nodes[sender].segment;
}

// A free segment takes the winner of arbitration among its waiting senders.
void start_frame(SimFleet &fleet, int segment)
{
    SimSegment &bus = fleet.segments[segment];
    if (bus.busy)
        return;
    int best = -1;
    for (int i = 0; i <= fleet.count; i++) {
        const int sender = i == fleet.count ? SIM_TOOL : i;
        const BusTxQueue &queue = sender_queue(fleet, sender);
        if (queue.count == 0 || sender_segment(fleet, sender) != segment ||
            bus_tx_head_queued_us(queue) > now_us)
            continue;
        if (best < 0) {
            best = sender;
            continue;
        }
        const BusTxQueue &held = sender_queue(fleet, best);
        const canid_t id = bus_tx_head(queue).can_id;
        const canid_t best_id = bus_tx_head(held).can_id;
        if (bus_wins(id, best_id) ||
            (!bus_wins(best_id, id) && bus_tx_head_queued_us(queue) < bus_tx_head_queued_us(held)))
            best = sender;
    }
    if (best < 0)
        return;
    bus.busy = true;
    bus.sender = best;
    bus.ends_us =
        now_us + bus_frame_us(bus_tx_head(sender_queue(fleet, best)), fleet.config.bit_ns);
    push_event(fleet, bus.ends_us, EV_BUS_END, segment, 0);
}

// What the node wrote to its socket moves to its controller's queue, as far as that has room;
// frames read now were written at `written_us` at the latest. True when a frame was queued.
bool drain_socket(SimFleet &fleet, int index, std::int64_t written_us)
{
    SimNode &n = fleet.nodes[index];
    bool queued = false;
    while (n.tx.count < BUS_TX_FRAMES) {
        can_frame frame{};
        const ssize_t got = recv(n.bus_fd, &frame, sizeof frame, MSG_DONTWAIT);
        if (got < 0)
            break;
        if (got != static_cast<ssize_t>(sizeof frame)) {
            fail(fleet, "a write of the node was no whole can_frame", index);
            break;
        }
        bus_tx_push(n.tx, frame, written_us);
        queued = true;
    }
    return queued;
}

// While a segment is busy, what the passes wrote only matters when it is free again: then one
// epoll_wait finds the sockets that hold frames, instead of a read of every socket after every
// pass. A frame read then counts as written at its node's last pass.
void drain_written(SimFleet &fleet)
{
    if (!fleet.drain_due)
        return;
    fleet.drain_due = false;
    const int ready = epoll_wait(fleet.epoll_fd, fleet.ready, SIM_NODES_MAX, 0);
    for (int r = 0; r < ready; r++) {
        const auto index = static_cast<int>(fleet.ready[r].data.u32);
        if (fleet.nodes[index].live)
            drain_socket(fleet, index, fleet.nodes[index].last_pass_us);
    }
}

void discard_socket(SimNode &n)
{
    can_frame frame{};
    while (recv(n.bus_fd, &frame, sizeof frame, MSG_DONTWAIT) > 0) {
    }
}

// The loop's wait: until the node's next due time.
void schedule_wake(SimFleet &fleet, int index)
{
    SimNode &n = fleet.nodes[index];
    const std::int64_t due = node_next_wake_us(n.node, now_us);
    if (due == n.wake_us)
        return;
    n.wake_us = due;
    n.wake_gen++;
    if (due != INT64_MAX)
        push_event(fleet, due > now_us ? due : now_us, EV_WAKE, index, n.wake_gen);
}

// After every pass: the frames written, a move, the next wake-up.
void after_pass(SimFleet &fleet, int index, std::uint8_t address_before)
{
    SimNode &n = fleet.nodes[index];
    fleet.passes++;
    const int segment = sender_segment(fleet, index);
    if (fleet.segments[segment].busy)
        fleet.drain_due = true;
    else if (drain_socket(fleet, index, now_us))
        start_frame(fleet, segment);
    if (n.node.claim.source_address != address_before) {
        n.moves++;
        fleet.last_move_us = now_us;
    }
    if (n.last_pass_us == now_us) {
        if (++n.same_time_passes > SPIN_PASSES)
            fail(fleet, "the node asks for passes without end at one reading", index);
    } else {
        n.same_time_passes = 0;
        n.last_pass_us = now_us;
    }
    schedule_wake(fleet, index);
}

// A pass that met an error would end the node (node_loop's status 1): the run fails.
void pass_status(SimFleet &fleet, const PassStatus &status, int index)
{
    if (status.failure)
        fail(fleet, status.failure, index);
}

void periodic_pass(SimFleet &fleet, int index)
{
    SimNode &n = fleet.nodes[index];
    const std::uint8_t before = n.node.claim.source_address;
    pass_status(fleet, node_periodic_outputs(n.node, monotonic_us()), index);
    after_pass(fleet, index, before);
}

void start_node(SimFleet &fleet, int index)
{
    SimNode &n = fleet.nodes[index];
    n.node = Node{};
    n.live = true;
    n.wake_us = INT64_MAX;
    n.wake_gen++;
    n.read_pending = false;
    n.rx_count = 0;
    n.drop_counter = 0;
    n.loss_state = {};
    node_setup(n.node, n.node_fd, n.name);
    // Boards whose LEDs work: every duty file is /dev/null, whose writes all go through (a node
    // without its files would report four LED faults and send its DM1 as a BAM each second).
    for (PwmChannel &channel : n.node.lamps.pwm_channels.channel)
        channel.duty_fd = fleet.null_fd;
    // The entropy start-up mixes in: from the scenario's seed.
    claim_seed(n.node.claim, sim_random_next(fleet.random));
    const std::uint8_t before = n.node.claim.source_address;
    if (claim_send(n.node.claim, n.node.io, CLAIM_FAILED_INITIAL).failure)
        fail(fleet, "the first claim could not be written", index);
    push_event(fleet, now_us + SIM_CLAIM_TIMER_US, EV_TIMER, index, n.life);
    n.node.lamps.broadcast_timer = monotonic_us();
    pass_status(fleet, node_periodic_outputs(n.node, monotonic_us()), index);
    after_pass(fleet, index, before);
}

void read_frames(SimFleet &fleet, int index)
{
    SimNode &n = fleet.nodes[index];
    n.read_pending = false;
    const std::time_t calendar = static_cast<std::time_t>(now_us / 1000000);
    for (; n.rx_count > 0; n.rx_count--) {
        const can_frame frame = n.rx[n.rx_head];
        n.rx_head = (n.rx_head + 1) % SIM_RX_FRAMES;
        const std::uint8_t before = n.node.claim.source_address;
        const PassStatus status = dispatch_frame(n.node, frame, calendar);
        pass_status(fleet, status.failure ? status : node_periodic_outputs(n.node, monotonic_us()),
                    index);
        after_pass(fleet, index, before);
    }
    // As the loop, which reads the counter after the batch and then waits until the next due
    // time: a claim the drops asked for goes out in the pass that time brings.
    if (n.drop_counter > 0) {
        receive_note_drops(n.node.bus, n.node.claim, n.drop_counter, now_us);
        schedule_wake(fleet, index);
    }
}

void receive(SimFleet &fleet, int index, const can_frame &frame, bool lost_by_all)
{
    SimNode &n = fleet.nodes[index];
    if (lost_by_all ||
        (!fleet.config.correlated &&
         bus_loss_draw(fleet.config.loss, n.loss_state, fleet.random)) ||
        n.rx_count == SIM_RX_FRAMES) {
        n.drop_counter++;
        n.dropped++;
        return;
    }
    n.rx[(n.rx_head + n.rx_count) % SIM_RX_FRAMES] = frame;
    n.rx_count++;
    if (!n.read_pending) {
        n.read_pending = true;
        const std::int64_t delay = sim_random_between(fleet.random, fleet.config.delay_min_us,
                                                      fleet.config.delay_max_us + 1);
        push_event(fleet, now_us + delay, EV_READ, index, n.life);
    }
}

// The monitor: claims counted, and frames from one address by two nodes noticed.
void monitor(SimFleet &fleet, int sender, const can_frame &frame, int segment)
{
    fleet.frames++;
    if (fleet.tracing)
        fleet.trace.push_back({now_us, frame, sender, segment});
    if (sender == SIM_TOOL)
        return;
    const auto source = static_cast<std::uint8_t>(frame.can_id & 0xFF);
    if (is_claim(frame)) {
        fleet.nodes[sender].claims++;
        fleet.last_claim_us = now_us;
        return;
    }
    const int other = fleet.last_sender[source];
    if (other >= 0 && other != sender && fleet.nodes[other].live &&
        fleet.nodes[other].node.claim.source_address == source &&
        sender_segment(fleet, other) == segment) {
        fleet.conflicts++;
        fleet.last_conflict_us = now_us;
    }
    fleet.last_sender[source] = sender;
}

void end_frame(SimFleet &fleet, int segment)
{
    SimSegment &bus = fleet.segments[segment];
    bus.busy = false;
    const int sender = bus.sender;
    BusTxQueue &queue = sender_queue(fleet, sender);
    if (queue.count == 0) { // the sender stopped meanwhile
        drain_written(fleet);
        start_frame(fleet, segment);
        return;
    }
    const can_frame frame = bus_tx_head(queue);
    bus_tx_pop(queue);
    monitor(fleet, sender, frame, segment);
    const bool lost_by_all = fleet.config.correlated &&
                             bus_loss_draw(fleet.config.loss, fleet.shared_loss, fleet.random);
    for (int i = 0; i < fleet.count; i++) {
        SimNode &n = fleet.nodes[i];
        if (i != sender && n.live && sender_segment(fleet, i) == segment)
            receive(fleet, i, frame, lost_by_all);
    }
    if (sender != SIM_TOOL && fleet.nodes[sender].live)
        drain_socket(fleet, sender, now_us);
    drain_written(fleet);
    for (int other = 0; other < SIM_SEGMENTS; other++)
        start_frame(fleet, other);
}

void run_event(SimFleet &fleet, const SimEvent &event)
{
    if (event.kind == EV_BUS_END) {
        end_frame(fleet, event.node);
        return;
    }
    if (event.kind == EV_TOOL) {
        start_frame(fleet, 0);
        return;
    }
    SimNode &n = fleet.nodes[event.node];
    switch (event.kind) {
    case EV_START:
        n.life++;
        start_node(fleet, event.node);
        break;
    case EV_STOP:
        n.live = false;
        n.life++;
        n.wake_gen++;
        n.rx_count = 0;
        n.tx.count = 0;
        discard_socket(n);
        break;
    case EV_TIMER:
        if (n.live && event.tag == n.life) {
            // SIGALRM ends the wait; the loop copies the flag in and a pass follows at once.
            claim_note_timer_expired(n.node.claim);
            periodic_pass(fleet, event.node);
        }
        break;
    case EV_WAKE:
        if (n.live && event.tag == n.wake_gen) {
            n.wake_us = INT64_MAX;
            periodic_pass(fleet, event.node);
        }
        break;
    case EV_READ:
        if (n.live && event.tag == n.life)
            read_frames(fleet, event.node);
        break;
    default:
        break;
    }
}

} // namespace

std::int64_t monotonic_us()
{
    return now_us;
}

std::int64_t sim_now_us()
{
    return now_us;
}

void sim_fleet_open(SimFleet &fleet, int count, const SimConfig &config, std::uint64_t seed)
{
    now_us = 0;
    fleet.nodes = std::make_unique<SimNode[]>(static_cast<std::size_t>(count));
    fleet.count = count;
    fleet.config = config;
    fleet.random = sim_random_seeded(seed);
    fleet.events.reserve(1 << 16);
    std::fill(std::begin(fleet.last_sender), std::end(fleet.last_sender), -1);
    fleet.null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    fleet.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; i++) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0) {
            fail(fleet, "socketpair", i);
            return;
        }
        const int bytes = SIM_SNDBUF_BYTES;
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        fleet.nodes[i].node_fd = pair[0];
        fleet.nodes[i].bus_fd = pair[1];
        epoll_event watch{};
        watch.events = EPOLLIN;
        watch.data.u32 = static_cast<std::uint32_t>(i);
        epoll_ctl(fleet.epoll_fd, EPOLL_CTL_ADD, pair[1], &watch);
    }
}

void sim_fleet_close(SimFleet &fleet)
{
    for (int i = 0; i < fleet.count; i++) {
        close(fleet.nodes[i].node_fd);
        close(fleet.nodes[i].bus_fd);
    }
    close(fleet.null_fd);
    close(fleet.epoll_fd);
    fleet.count = 0;
}

void sim_node_start_at(SimFleet &fleet, int index, std::uint64_t name, std::int64_t at_us,
                       int segment)
{
    fleet.nodes[index].name = name;
    fleet.nodes[index].segment = segment;
    push_event(fleet, at_us, EV_START, index, 0);
}

void sim_node_stop_at(SimFleet &fleet, int index, std::int64_t at_us)
{
    push_event(fleet, at_us, EV_STOP, index, 0);
}

void sim_tool_send_at(SimFleet &fleet, const can_frame &frame, std::int64_t at_us)
{
    // Queued now, eligible from at_us: the tool's frames are few and sent in order.
    bus_tx_push(fleet.tool_tx, frame, at_us);
    push_event(fleet, at_us, EV_TOOL, SIM_TOOL, 0);
}

void sim_fleet_join(SimFleet &fleet)
{
    fleet.joined = true;
    start_frame(fleet, 0);
}

bool sim_fleet_run_until(SimFleet &fleet, std::int64_t until_us)
{
    while (!fleet.failed && !fleet.events.empty() && fleet.events.front().at_us <= until_us) {
        std::pop_heap(fleet.events.begin(), fleet.events.end(), later);
        const SimEvent event = fleet.events.back();
        fleet.events.pop_back();
        now_us = event.at_us;
        run_event(fleet, event);
    }
    if (until_us > now_us)
        now_us = until_us;
    return !fleet.failed;
}
