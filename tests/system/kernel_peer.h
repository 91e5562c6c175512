// A peer on the kernel's own J1939 stack (CAN_J1939 sockets): it builds and decodes the
// identifiers, and segments and reassembles messages longer than a frame by the transport
// protocol (BAM and RTS/CTS) by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace systest {

// The PGNs the tests ask the node for and send it.
constexpr std::uint32_t kPgnAcknowledgment = 0xE800;
constexpr std::uint32_t kPgnAddressClaimed = 0xEE00;
constexpr std::uint32_t kPgnDm1 = 0xFECA;
constexpr std::uint32_t kPgnDm2 = 0xFECB;
constexpr std::uint32_t kPgnDm3 = 0xFECC;
constexpr std::uint32_t kPgnSoftwareId = 0xFEDA;
constexpr std::uint32_t kPgnEcuId = 0xFDC5;
constexpr std::uint32_t kPgnCommandedAddress = 0xFED8;
constexpr std::uint32_t kPgnNotOurs = 0xFEEE; // 65262, a PGN the node does not have
constexpr std::uint32_t kPgnMarker = 0xFEE5;  // asked of the node only to see it answer

// The index of `interface`, looked up on `socket`; throws when there is none.
int interface_index(int socket, const std::string &interface);

// One message as the kernel's J1939 stack delivered it.
struct J1939Message {
    std::uint32_t pgn = 0;
    std::uint8_t source = 0;
    std::uint8_t destination = 0;
    std::uint8_t priority = 0;
    std::vector<std::uint8_t> data;
};

std::string describe_message(const J1939Message &m);

// A CAN_J1939 socket (SOCK_DGRAM) at a fixed address, without a NAME, that takes broadcasts.
// Throws std::runtime_error when a socket call fails.
class KernelPeer {
public:
    KernelPeer(const std::string &interface, std::uint8_t address);
    ~KernelPeer();
    KernelPeer(const KernelPeer &) = delete;
    KernelPeer &operator=(const KernelPeer &) = delete;

    // `data` as `pgn` to `destination` (255: to all, by BAM when longer than a frame; else by
    // RTS/CTS). Returns once the kernel has taken it, not when it is on the bus.
    void send(std::uint8_t destination, std::uint32_t pgn, const std::vector<std::uint8_t> &data);

    // A Request whose data bytes are `data` (the requested PGN, least significant byte first,
    // when there are three).
    void request(std::uint8_t destination, const std::vector<std::uint8_t> &data);
    void request(std::uint8_t destination, std::uint32_t pgn);

    // The next message from another node, or nothing once `timeout` has passed.
    std::optional<J1939Message> receive(std::chrono::milliseconds timeout);
    // The next message of `pgn` from another node, others read and dropped on the way.
    std::optional<J1939Message> receive_pgn(std::uint32_t pgn, std::chrono::milliseconds timeout);

    // Forgets every message received so far.
    void drain();

    // Every message from other nodes up to and including the NACK of a Request for
    // kPgnMarker (the marker itself is left out). The node answers frames in the order it
    // reads them, so this is all it sent for what came before the marker.
    std::vector<J1939Message> until_marker_nack();

private:
    bool read_one(J1939Message &m);

    int socket_ = -1;
    std::uint8_t address_;
};

} // namespace systest
