#include "lights/light_rules.h"

#include "node/monotonic_clock.h"

namespace {

std::uint8_t inverse(std::uint8_t led)
{
    return led == 0 ? 1 : 0;
}

} // namespace

void lights_update_signals(LightState &state)
{
    if (!interval_elapsed(monotonic_us(), state.signal_timer, SIGNAL_INTERVAL_US))
        return;

    auto &left = state.led[0];
    auto &right = state.led[3];
    switch (state.signal_code) {
    case SIGNAL_HAZARD:
        state.left_signal = 1;
        state.right_signal = 1;
        // Both sides follow the left lamp, so they blink in step.
        left = inverse(left);
        right = left;
        break;
    case SIGNAL_LEFT:
        state.left_signal = 1;
        state.right_signal = 0;
        left = inverse(left);
        break;
    case SIGNAL_RIGHT:
        state.right_signal = 1;
        state.left_signal = 0;
        right = inverse(right);
        break;
    case SIGNAL_HOLD:
        break;
    default:
        state.left_signal = 0;
        state.right_signal = 0;
        break;
    }
    // Every evaluation renews the timer, so the cadence never catches up on a late pass.
    state.signal_timer = monotonic_us();
}

void lights_flash_step(LightState &state)
{
    if (!interval_elapsed(monotonic_us(), state.flash_timer, FLASH_INTERVAL_US))
        return;

    const std::int64_t t = monotonic_us();
    const auto n = static_cast<std::uint8_t>(state.flash_count + 1);
    const std::uint8_t x = inverse(state.led[1]);
    if (n < FLASH_TOGGLES)
        state.flash_count = n;
    state.led[2] = x;
    state.led[1] = x;
    state.flash_timer = t;
    if (n < FLASH_TOGGLES)
        return;

    state.flash_pending = 0;
    state.flash_count = 0;
    state.flash_done = 1;
    state.flash_timer = monotonic_us();
}

void lights_apply(LightState &state)
{
    const std::uint8_t steady = state.lights_active ? 1 : 0;
    // While a sequence runs the pair belongs to the flash step; with the lamps off it is off.
    if (!(steady && state.flash_pending)) {
        state.led[1] = steady;
        state.led[2] = steady;
    }
    if (state.left_signal == 0)
        state.led[0] = steady;
    if (state.right_signal == 0)
        state.led[3] = steady;
    if (!steady)
        state.flash_count = 0;
}

void lights_update(LightState &state)
{
    if (state.flash_pending)
        lights_flash_step(state);
    lights_apply(state);
}

std::int64_t lights_next_due_us(const LightState &state)
{
    const std::int64_t signal_due = interval_due_us(state.signal_timer, SIGNAL_INTERVAL_US);
    if (!state.flash_pending)
        return signal_due;
    const std::int64_t flash_due = interval_due_us(state.flash_timer, FLASH_INTERVAL_US);
    return flash_due < signal_due ? flash_due : signal_due;
}
