#include "node/periodic_outputs.h"

#include <cstring>
#include <initializer_list>

#include "j1939/messages.h"
#include "lights/light_clock.h"
#include "lights/light_rules.h"
#include "node/console.h"
#include "node/transmit.h"
#include "pwm/pwm_channel.h"

StatusDisplay status_display;

namespace {

constexpr std::int64_t NOT_DUE = INT64_MAX;

// Each step of a pass, and beside it when it next has work.

// A claim refused for a full transmit queue goes out again.
void pending_claim_step()
{
    // The first claim may be the one held back; it fails as the first claim does.
    if (!send_pending_claim())
        console_fail(1, "%s",
                     claim_sent ? "could not sent claim for request"
                                : "could not sent initial request");
}

std::int64_t pending_claim_due_us(std::int64_t now_us)
{
    return claim_pending ? now_us + CLAIM_RETRY_US : NOT_DUE;
}

void lamp_rules_step(std::int64_t now_us)
{
    lights_update_signals(light_state, now_us);
    lights_update(light_state, now_us);
}

std::int64_t lamp_rules_due_us()
{
    return lights_next_due_us(light_state);
}

// The LEDs and the status line follow the lamps and the state: no time of their own.
void leds_step(const std::uint8_t led[4])
{
    for (int n = 0; n < PWM_CHANNELS; n++)
        pwm_refresh_duty(n + 1, led[n] ? PWM_DUTY_ON_NS : PWM_DUTY_OFF_NS);
}

// Written only when it changed, and only when standard output takes it at once.
void status_line_step(const std::uint8_t led[4])
{
    status_line_show(status_display, CONSOLE_OUT, led, node_state, source_address);
}

// The first pass after the claim timer fired moves the node from claiming to running.
void node_state_step()
{
    if (node_state == NODE_CLAIMING && claim_timer_expired)
        node_state = NODE_RUNNING;
}

std::int64_t node_state_due_us(std::int64_t now_us)
{
    return node_state == NODE_CLAIMING && claim_timer_expired ? now_us : NOT_DUE;
}

void lighting_data_step(const std::uint8_t led[4], std::int64_t now_us)
{
    if (node_pausing_after_move(now_us))
        return;
    move_pause = false;
    if (!interval_elapsed(now_us, broadcast_timer, BROADCAST_INTERVAL_US))
        return;
    if (node_transmit(lighting_data_compose(led, source_address)) == CAN_SEND_FAILED)
        console_fail(1, "could not sent initial request");
    broadcast_timer = monotonic_us();
}

std::int64_t lighting_data_due_us()
{
    if (node_state != NODE_RUNNING)
        return NOT_DUE;
    const std::int64_t paced = interval_due_us(broadcast_timer, BROADCAST_INTERVAL_US);
    const std::int64_t after_move = interval_due_us(move_claim_us, MOVE_PAUSE_US);
    return move_pause && after_move > paced ? after_move : paced;
}

} // namespace

void node_periodic_outputs(std::int64_t now_us)
{
    pending_claim_step();
    lamp_rules_step(now_us);

    std::uint8_t led[4];
    std::memcpy(led, light_state.led, sizeof led);
    leds_step(led);
    status_line_step(led);

    if (node_state == NODE_RUNNING)
        lighting_data_step(led, now_us);
    else
        node_state_step();
}

std::int64_t node_next_wake_us(std::int64_t now_us)
{
    std::int64_t due = lamp_rules_due_us();
    for (const std::int64_t step_due :
         {pending_claim_due_us(now_us), node_state_due_us(now_us), lighting_data_due_us()})
        due = step_due < due ? step_due : due;
    return due;
}
