// A test with one lightnode and the test program as every other node on the bus: both on vcan0,
// or the node on one controller and the test on another of the same bus.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "j1939_peer.h"
#include "node_process.h"

namespace systest {

// Generous waits: everything runs under software emulation.
constexpr std::chrono::milliseconds kLongWait{8000};
constexpr Micros kGenerousUs = 1'000'000;

// The node's interface, $LIGHTNODE_TEST_NODE_IFACE, and the one the test's peers use,
// $LIGHTNODE_TEST_PEER_IFACE; vcan0 when not set. Different names mean two controllers on one
// bus: the node's frames reach the peers only over the bus, and the node's own interface
// cannot be deleted and made again.
std::string node_interface();
std::string peer_interface();
bool on_controllers();

// Why a remote frame with a non-zero length code cannot be sent on qemu's emulated SJA1000:
// the model keeps the frame's data bytes in its receive FIFO, which the driver does not read
// for a remote frame, so every later frame on that controller is read shifted.
constexpr const char *kRemoteFramesWithALength =
    "sends a remote frame with a non-zero length code: qemu's SJA1000 model keeps data bytes "
    "for it in its receive FIFO that the driver does not read, and every later frame on that "
    "controller is read shifted";

void pause_ms(int ms);
// Asks `done` every two milliseconds until it holds or `timeout` has passed; whether it held.
// For a positive check under emulation, in place of a fixed pause and a check after it.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = kLongWait);
// Runs a shell command; its exit status, or -1 when it could not run or was killed.
int shell_status(const std::string &command);
// Runs a shell command; throws when it fails.
void shell(const std::string &command);

// The frame log holds exactly one entry for each of `sent`, in order, each stamped with a time
// from when the frame was on the bus to `latest_us`.
void expect_frame_log(const std::vector<BusFrame> &sent, Micros latest_us);

// Frame log and PWM files are reset and a bus peer opened on peer_interface() before every
// test; the node is stopped after it.
class NodeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the node with `args` and waits for its first Address Claimed message, whose index
    // is then in `first_claim`.
    void start_node(const std::vector<std::string> &args = {node_interface()});
    // Waits for the first Lighting Data frame and returns its index.
    std::size_t wait_running();
    // Sends a Request to all nodes and waits for the node's claim in answer. The node handles
    // frames in the order it receives them, so everything sent before has then been handled.
    // Returns the index of the answer.
    //
    // A frame that makes the node send a claim of its own ends the wait early, so tests that
    // count claims send the Request and then look at every claim a while later.
    std::size_t sync();
    // Waits until the node has handled everything sent before and finished that pass, LED
    // outputs included.
    void settle();
    BusFrame send(const can_frame &frame) { return bus->send(frame); }

    // Index of the next frame of the node at or after `from` that `match` accepts; fails the
    // test (by exception) when none comes within the wait.
    std::size_t expect_frame(std::size_t from, const std::function<bool(const BusFrame &)> &match,
                             const std::string &what,
                             std::chrono::milliseconds timeout = kLongWait);
    // Index of the `count`-th frame of the node at or after `from` that `match` accepts (1: the
    // first); fails the test (by exception) when they have not all come within the wait.
    std::size_t expect_frames(std::size_t from, const std::function<bool(const BusFrame &)> &match,
                              std::size_t count, const std::string &what,
                              std::chrono::milliseconds timeout = kLongWait);
    std::vector<BusFrame> node_frames(std::size_t from,
                                      const std::function<bool(const BusFrame &)> &match) const;

    // Sends `signal_number` and returns the node's exit status; fails if it does not exit
    // normally within the wait.
    int stop_node(int signal_number);

    // Every frame this test put on the bus so far, as it was delivered.
    std::vector<BusFrame> sent_frames() const;

    std::string interface_ = peer_interface();
    std::unique_ptr<Bus> bus;
    NodeProcess node;
    std::size_t first_claim = 0;
    Micros started_us = 0;
};

} // namespace systest
