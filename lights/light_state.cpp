#include "lights/light_state.h"

#include "j1939/messages.h"
#include "node/monotonic_clock.h"

void lights_init(LightState &state)
{
    state.flash_timer = monotonic_us();
    const std::int64_t second = monotonic_us();
    for (auto &led : state.led)
        led = 0;
    state.flash_done = 0;
    state.lights_active = 0;
    state.flash_pending = 0;
    state.flash_count = 0;
    state.left_signal = 0;
    state.right_signal = 0;
    state.signal_code = 0;
    state.signal_timer = second;
}

void lights_on_ccvs(const std::uint8_t data[8], LightState &state)
{
    if (ccvs_lights_switch(data) == 0) {
        // The lamps and flash_count follow in the same pass, in lights_apply.
        state.flash_pending = 0;
        state.flash_done = 0;
        state.lights_active = 0;
        return;
    }
    state.lights_active = 1;
    // A zero speed leaves a running sequence alone; a repeated speed does not restart it.
    if (ccvs_speed(data) != 0 && state.flash_done == 0)
        state.flash_pending = 1;
}

void lights_on_oel(const std::uint8_t data[8], LightState &state)
{
    state.signal_code = oel_signal_code(data);
}
