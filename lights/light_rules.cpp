/*
 * Moves lamp states in a LightState forward by polling, with no waiting and no hardware access.
 * The signal rule decides which outer lamps blink and inverts them; the flash rule toggles the
 * inner pair; lights_apply then fills in whatever neither claims. Ownership passes through
 * left_signal, right_signal and flash_pending, so the signal rule has to run before lights_update
 * for a released lamp to turn steady in the same pass.
 */
#include "lights/light_rules.h"

#include "lights/light_clock.h"

namespace {

std::uint8_t inverse(std::uint8_t led)
{
    return led == 0 ? 1 : 0;
}

} // namespace

void lights_update_signals(LightState &state, std::int64_t now_us)
{
    if (!interval_elapsed(now_us, state.signal_timer, SIGNAL_INTERVAL_US))
        return;

    auto &left = state.led[0];
    auto &right = state.led[3];
    switch (state.signal_code) {
    case SIGNAL_HAZARD:
        state.left_signal = true;
        state.right_signal = true;
        // Both sides follow the left lamp, so they blink in step.
        left = inverse(left);
        right = left;
        break;
    case SIGNAL_LEFT:
        state.left_signal = true;
        state.right_signal = false;
        left = inverse(left);
        break;
    case SIGNAL_RIGHT:
        state.right_signal = true;
        state.left_signal = false;
        right = inverse(right);
        break;
    // The flags stay as they were, so lights_apply leaves a blinking lamp frozen, lit or dark.
    case SIGNAL_HOLD:
        break;
    default:
        state.left_signal = false;
        state.right_signal = false;
        break;
    }
    state.signal_timer = monotonic_us();
}

void lights_flash_step(LightState &state, std::int64_t now_us)
{
    if (!interval_elapsed(now_us, state.flash_timer, FLASH_INTERVAL_US))
        return;

    // From dark the pair runs 1, 0, 1, 0, 1; from lit it ends at 0, and lights_apply relights it
    // in the same pass.
    const std::uint8_t toggled = inverse(state.led[1]);
    state.led[1] = toggled;
    state.led[2] = toggled;
    state.flash_timer = monotonic_us();

    const int toggles_done = state.flash_count + 1;
    if (toggles_done < FLASH_TOGGLES) {
        state.flash_count = static_cast<std::uint8_t>(toggles_done);
        return;
    }
    // The fifth toggle ends the sequence; the steady rule owns the pair again.
    state.flash_pending = false;
    state.flash_count = 0;
    // Keeps further CCVS messages from starting another sequence until the switch goes off.
    state.flash_done = true;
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
    if (!state.left_signal)
        state.led[0] = steady;
    if (!state.right_signal)
        state.led[3] = steady;
    // Switching off mid-sequence leaves the count behind; kept at 2, it would end the next
    // sequence after three toggles.
    if (!steady)
        state.flash_count = 0;
}

void lights_update(LightState &state, std::int64_t now_us)
{
    if (state.flash_pending)
        lights_flash_step(state, now_us);
    lights_apply(state);
}

std::int64_t lights_next_due_us(const LightState &state)
{
    const std::int64_t signal_due = interval_due_us(state.signal_timer, SIGNAL_INTERVAL_US);
    // An idle flash_timer may be long past, so it must not set the due time.
    if (!state.flash_pending)
        return signal_due;
    const std::int64_t flash_due = interval_due_us(state.flash_timer, FLASH_INTERVAL_US);
    return flash_due < signal_due ? flash_due : signal_due;
}
