// The controller's error frames (asked for with can_receive_bus_errors), read as the state of
// the bus. Pure: the caller hands in the frame and reports what it says.
#pragma once

#include <linux/can.h>

// The controller's view of the bus, worst last.
enum CanBusState {
    CAN_BUS_ERROR_ACTIVE,
    CAN_BUS_ERROR_WARNING,
    CAN_BUS_ERROR_PASSIVE,
    CAN_BUS_OFF,
};

// What one error frame reports: a restart of the controller, and the bus state it names, if
// it names one.
struct CanBusReport {
    bool restarted;
    bool names_state;
    CanBusState state;
};

CanBusReport can_bus_report(const can_frame &error_frame);

// "bus-off", "error-passive" or "error-warning"; nullptr for error-active, the normal state.
const char *can_bus_state_text(CanBusState state);
