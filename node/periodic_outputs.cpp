#include "node/periodic_outputs.h"

#include <cstdio>
#include <cstring>

#include <err.h>

#include "j1939/address_claim.h"
#include "j1939/can_socket.h"
#include "j1939/messages.h"
#include "lights/light_rules.h"
#include "node/monotonic_clock.h"
#include "node/node_globals.h"
#include "pwm/pwm_channel.h"

namespace {

// How soon a claim refused for a full transmit queue is tried again.
constexpr std::int64_t CLAIM_RETRY_US = 10000;

// The status line as last flushed, which is what a terminal shows now.
char status_shown[STATUS_LINE_MAX];

const char *lamp_text(std::uint8_t led)
{
    return led ? "o" : "x";
}

void send_lighting_data(int socket, const std::uint8_t led[4], std::int64_t &broadcast_timer)
{
    const can_frame frame = lighting_data_compose(led, source_address);
    if (!interval_elapsed(monotonic_us(), broadcast_timer, BROADCAST_INTERVAL_US))
        return;
    if (can_send(socket, frame) == CAN_SEND_FAILED)
        err(1, "could not sent initial request");
    broadcast_timer = monotonic_us();
}

} // namespace

int node_format_status(char *out, const std::uint8_t led[4], int state, std::uint8_t address)
{
    return std::snprintf(out, STATUS_LINE_MAX, "LEDs: [%s] [%s] [%s] [%s] State: [%d] SA: [%03d]\r",
                         lamp_text(led[0]), lamp_text(led[1]), lamp_text(led[2]), lamp_text(led[3]),
                         state, address);
}

void node_periodic_outputs(int socket, LightState &lights, std::int64_t &broadcast_timer)
{
    if (!send_pending_claim(socket))
        err(1, "could not sent claim for request");

    lights_update_signals(lights);
    lights_update(lights);

    std::uint8_t led[4];
    for (int n = 0; n < 4; n++)
        led[n] = lights.led[n];

    for (int n = 0; n < 4; n++)
        pwm_refresh_duty(n + 1, led[n] ? PWM_DUTY_ON : PWM_DUTY_OFF);

    // Every pass prints the line; it is flushed when it differs from the one on show, so a
    // terminal is always up to date while an unchanged line costs no write of its own.
    char line[STATUS_LINE_MAX];
    if (node_format_status(line, led, node_state, source_address) > 0) {
        std::fputs(line, stdout);
        if (std::strcmp(line, status_shown) != 0) {
            std::fflush(stdout);
            std::memcpy(status_shown, line, sizeof line);
        }
    }

    switch (node_state) {
    case NODE_CLAIMING:
        if (claim_timer_expired)
            node_state = NODE_RUNNING;
        return;
    case NODE_RUNNING:
        send_lighting_data(socket, led, broadcast_timer);
        return;
    default:
        return;
    }
}

std::int64_t node_next_wake_us(const LightState &lights, std::int64_t broadcast_timer,
                               std::int64_t now_us)
{
    std::int64_t due = lights_next_due_us(lights);
    const auto earlier = [&due](std::int64_t t) {
        if (t < due)
            due = t;
    };
    if (node_state == NODE_RUNNING)
        earlier(interval_due_us(broadcast_timer, BROADCAST_INTERVAL_US));
    if (node_state == NODE_CLAIMING && claim_timer_expired)
        earlier(now_us);
    if (claim_pending)
        earlier(now_us + CLAIM_RETRY_US);
    return due;
}
