#include "lights/light_state.h"

#include "lights/light_clock.h"

void lights_init(LightState &state)
{
    state.flash_timer = monotonic_us();
    const std::int64_t second = monotonic_us();
    for (auto &led : state.led)
        led = 0;
    state.flash_done = false;
    state.lights_active = false;
    state.flash_pending = false;
    state.flash_count = 0;
    state.left_signal = false;
    state.right_signal = false;
    state.signal_code = 0;
    state.signal_timer = second;
}

void lights_on_ccvs(LightState &state, std::uint8_t lights_switch, std::uint16_t speed)
{
    if (lights_switch == 0) {
        // The lamps and flash_count follow in the same pass, in lights_apply.
        state.flash_pending = false;
        state.flash_done = false;
        state.lights_active = false;
        return;
    }
    state.lights_active = true;
    // A zero speed leaves a running sequence alone; a repeated speed does not restart it.
    if (speed != 0 && !state.flash_done)
        state.flash_pending = true;
}

void lights_on_oel(LightState &state, std::uint8_t signal_code)
{
    state.signal_code = signal_code;
}
