/*
 * Reads the class bits of an error frame's identifier and its controller byte, data[1], as one bus
 * state, and puts that state into words.
 */
#include "can/bus_state.h"

#include <cstdint>

#include <linux/can/error.h>

CanBusReport can_bus_report(const can_frame &error_frame)
{
    CanBusReport report{};
    const canid_t error_class = error_frame.can_id & CAN_ERR_MASK;
    const std::uint8_t controller = error_frame.data[1];
    report.restarted = (error_class & CAN_ERR_RESTARTED) != 0;
    // Only the last branch clears this. The state then stays zero, which equals
    // CAN_BUS_ERROR_ACTIVE, so names_state must be checked first.
    report.names_state = true;
    // Worst first: a frame with both warning and passive bits reads as error-passive, and a
    // restart beside bus-off as bus-off.
    if (error_class & CAN_ERR_BUSOFF)
        report.state = CAN_BUS_OFF;
    else if ((error_class & CAN_ERR_CRTL) &&
             (controller & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE)))
        report.state = CAN_BUS_ERROR_PASSIVE;
    else if ((error_class & CAN_ERR_CRTL) &&
             (controller & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING)))
        report.state = CAN_BUS_ERROR_WARNING;
    else if (((error_class & CAN_ERR_CRTL) && (controller & CAN_ERR_CRTL_ACTIVE)) ||
             report.restarted)
        report.state = CAN_BUS_ERROR_ACTIVE; // a restarted controller is error-active again
    else
        report.names_state = false;
    return report;
}

const char *can_bus_state_text(CanBusState state)
{
    switch (state) {
    case CAN_BUS_OFF:
        return "bus-off";
    case CAN_BUS_ERROR_PASSIVE:
        return "error-passive";
    case CAN_BUS_ERROR_WARNING:
        return "error-warning";
    case CAN_BUS_ERROR_ACTIVE:
        break;
    }
    return nullptr;
}
