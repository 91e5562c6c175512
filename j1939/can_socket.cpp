/*
 * Wraps the Linux raw CAN socket: it is opened, bound to an interface by name, then written one
 * frame at a time. Error frames arrive only after their filter has been set. Opening, binding and
 * setting the filter fail with -1 and errno, while sending sorts errno into refused or failed. The
 * bus report reads a single error frame and needs no socket.
 */
#include "j1939/can_socket.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can/error.h>
#include <linux/can/raw.h>

int can_open()
{
    return socket(PF_CAN, SOCK_RAW, CAN_RAW);
}

int can_bind(int socket, const char *name)
{
    ifreq ifr{};
    const std::size_t length = strnlen(name, sizeof ifr.ifr_name);
    if (length >= sizeof ifr.ifr_name) {
        // A name that fills the array leaves no room for its NUL. Refusing it avoids cutting it to
        // the name of some other interface.
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(ifr.ifr_name, name, length);
    if (ioctl(socket, SIOCGIFINDEX, &ifr) < 0)
        return -1;

    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(socket, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0)
        return -1;
    return 0;
}

CanSendResult can_send(int socket, const can_frame &frame)
{
    const ssize_t n = write(socket, &frame, sizeof frame);
    if (n == static_cast<ssize_t>(sizeof frame))
        return CAN_SEND_OK;
    // A full transmit queue (ENOBUFS) or EAGAIN can pass, so it is kept apart from other errors
    // and from a short write.
    if (n < 0 && (errno == ENOBUFS || errno == EAGAIN))
        return CAN_SEND_REFUSED;
    return CAN_SEND_FAILED;
}

int can_receive_bus_errors(int socket)
{
    const can_err_mask_t mask = CAN_ERR_BUSOFF | CAN_ERR_CRTL | CAN_ERR_RESTARTED;
    return setsockopt(socket, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask);
}

CanBusReport can_bus_report(const can_frame &error_frame)
{
    CanBusReport report{};
    const canid_t error_class = error_frame.can_id & CAN_ERR_MASK;
    // These bits describe the controller only when CAN_ERR_CRTL is set, so each test of them below
    // also checks the class.
    const std::uint8_t controller = error_frame.data[1];
    report.restarted = (error_class & CAN_ERR_RESTARTED) != 0;
    report.names_state = true;
    // The worst state is tested first because one frame can set several bits: passive and warning
    // together report passive.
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
