#include "node/periodic_outputs.h"

#include <cstring>
#include <initializer_list>

#include "j1939/messages.h"
#include "lights/light_clock.h"
#include "lights/light_rules.h"
#include "node/console.h"
#include "node/leds.h"
#include "node/notify.h"
#include "node/receive.h"
#include "node/service.h"
#include "node/signals.h"
#include "node/status_line.h"
#include "node/transmit.h"

namespace {

constexpr std::int64_t NOT_DUE = INT64_MAX;

// Each step of a pass, and beside it when it next has work.

// A claim refused for a full transmit queue goes out again.
void pending_claim_step(Node &node)
{
    // The first claim may be the one held back; it fails as the first claim does.
    if (!send_pending_claim(node))
        console_fail(1, "%s",
                     node.claim_sent ? "could not sent claim for request"
                                     : "could not sent initial request");
}

std::int64_t pending_claim_due_us(const Node &node, std::int64_t now_us)
{
    return node.claim_pending ? now_us + CLAIM_RETRY_US : NOT_DUE;
}

// At 254, the delayed answer to a Request for Address Claimed; one more owed waits a new delay.
void cannot_claim_step(Node &node, std::int64_t now_us)
{
    if (node.cannot_claim_answers == 0 || now_us < node.cannot_claim_due_us)
        return;
    send_claim_or_die(node, "could not sent claim for request");
    if (--node.cannot_claim_answers > 0)
        node.cannot_claim_due_us =
            cannot_claim_due_us(now_us, claim_random_byte(node.random_state));
}

std::int64_t cannot_claim_due(const Node &node)
{
    return node.cannot_claim_answers > 0 ? node.cannot_claim_due_us : NOT_DUE;
}

void lamp_rules_step(Node &node, std::int64_t now_us)
{
    lights_update_signals(node.light_state, now_us);
    lights_update(node.light_state, now_us);
}

std::int64_t lamp_rules_due_us(const Node &node)
{
    return lights_next_due_us(node.light_state);
}

// Written only when it changed, and only when standard output takes it at once. Under a
// service manager the line would go nowhere: it has the status text instead.
void status_line_step(Node &node, const std::uint8_t led[4])
{
    if (node.notify.managed)
        return;
    status_line_show(node.status_display, CONSOLE_OUT, led, node.node_state, node.source_address);
}

// The first pass after the claim timer fired moves the node from claiming to running.
void node_state_step(Node &node)
{
    if (node.node_state == NODE_CLAIMING && claim_timer_expired)
        node.node_state = NODE_RUNNING;
}

std::int64_t node_state_due_us(const Node &node, std::int64_t now_us)
{
    return node.node_state == NODE_CLAIMING && claim_timer_expired ? now_us : NOT_DUE;
}

void lighting_data_step(Node &node, const std::uint8_t led[4], std::int64_t now_us)
{
    if (node_pausing_after_move(node, now_us))
        return;
    node.move_pause = false;
    if (!interval_elapsed(now_us, node.broadcast_timer, BROADCAST_INTERVAL_US))
        return;
    if (node_transmit(node, lighting_data_compose(led, node.source_address)) == CAN_SEND_FAILED)
        console_fail(1, "could not sent initial request");
    node.broadcast_timer = monotonic_us();
}

std::int64_t lighting_data_due_us(const Node &node)
{
    if (node.node_state != NODE_RUNNING)
        return NOT_DUE;
    const std::int64_t paced = interval_due_us(node.broadcast_timer, BROADCAST_INTERVAL_US);
    const std::int64_t after_move = interval_due_us(node.move_claim_us, MOVE_PAUSE_US);
    return node.move_pause && after_move > paced ? after_move : paced;
}

// Last, so that the ping says the whole pass ran.
void notify_step(Node &node, const std::uint8_t led[4], std::int64_t now_us)
{
    NotifyReadings readings{
        node.node_state, node.source_address, {}, 0, node.frame_log.written_entries};
    std::memcpy(readings.led, led, sizeof readings.led);
    for (const Dtc &dtc : node.dtc_table.channel)
        readings.active_dtcs += dtc.active ? 1 : 0;
    notify_pass(node.notify, readings, now_us);
}

} // namespace

void node_periodic_outputs(Node &node, std::int64_t now_us)
{
    receive_release_held(node, now_us);
    pending_claim_step(node);
    cannot_claim_step(node, now_us);
    lamp_rules_step(node, now_us);

    // The LEDs and the status line follow the lamps and the state: no time of their own.
    std::uint8_t led[4];
    std::memcpy(led, node.light_state.led, sizeof led);
    leds_refresh(node.pwm_channels, node.led_faults, led);
    status_line_step(node, led);

    if (node.node_state == NODE_RUNNING)
        lighting_data_step(node, led, now_us);
    else
        node_state_step(node);
    // After Lighting Data, which keeps its pacing whatever the transport sessions do.
    service_step(node, now_us);
    notify_step(node, led, now_us);
}

std::int64_t node_next_wake_us(const Node &node, std::int64_t now_us)
{
    std::int64_t due = lamp_rules_due_us(node);
    for (const std::int64_t step_due :
         {receive_held_due_us(node), pending_claim_due_us(node, now_us), cannot_claim_due(node),
          node_state_due_us(node, now_us), lighting_data_due_us(node), service_due_us(node, now_us),
          notify_next_due_us(node.notify, now_us)})
        due = step_due < due ? step_due : due;
    return due;
}
