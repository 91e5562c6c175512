// The simulated CAN bus's pieces that know no node: a controller's transmit queue, the time a
// frame holds the bus, and a receiver's losses.
//
// - Bit time: 250 kbit/s, 4 us a bit (or as the caller says). A frame's bits are its fields
// (extended: 67 + 8 * len,
//   from start of frame through the interframe space; standard: 47 + 8 * len) plus the
//   worst-case stuff bits of the stuffed part (start of frame through the CRC: one stuff bit
//   per four bits after the first). An 8-byte extended frame is 160 bits, 640 us.
// - A transmit queue is a controller's FIFO: only its head takes part in arbitration.
// - Loss is decided per receiver and frame: independent (a probability), or in bursts (a burst
//   starts with a probability per frame and then takes the next `burst_frames` frames). Both
//   stand for a receive queue that was full: the frames are gone, the node is told only by the
//   drop counter.
#pragma once

#include <cstdint>

#include <linux/can.h>

#include "tests/fleet_sim/sim_random.h"

inline constexpr std::int64_t BUS_BIT_NS = 4000; // 250 kbit/s
// A vcan, as the test VM's fleets use: no bit rate, a frame's time only that of its copy.
inline constexpr std::int64_t BUS_VCAN_FRAME_US = 5;
// A controller's queue: a CAN device's txqueuelen (10 by default) and its one transmit mailbox.
inline constexpr int BUS_TX_FRAMES = 11;

struct BusTxQueue {
    can_frame frame[BUS_TX_FRAMES];
    std::int64_t queued_us[BUS_TX_FRAMES];
    int head;
    int count;
};

// False (nothing queued) when the queue is full.
bool bus_tx_push(BusTxQueue &queue, const can_frame &frame, std::int64_t now_us);
// The oldest frame; only when count > 0.
const can_frame &bus_tx_head(const BusTxQueue &queue);
std::int64_t bus_tx_head_queued_us(const BusTxQueue &queue);
void bus_tx_pop(BusTxQueue &queue);

// The bits `frame` holds the bus for, stuffing at its worst, and that time in microseconds at
// `bit_ns` a bit (at least 1 us).
int bus_frame_bits(const can_frame &frame);
std::int64_t bus_frame_us(const can_frame &frame, std::int64_t bit_ns);

// Of two frames waiting, the one that wins arbitration: the lower identifier (29 bits of an
// extended frame compared as the bus sees them: base identifier first, a standard frame ahead of
// an extended one with the same base). True when `a` wins over `b`; equal identifiers: neither.
bool bus_wins(canid_t a, canid_t b);

struct BusLoss {
    double independent; // probability that a receiver loses a frame
    double burst_start; // probability per frame and receiver that a burst starts
    int burst_frames;   // frames a burst takes, the first included
};

struct BusLossState {
    int burst_left; // frames the burst under way still takes
};

// True when this receiver loses this frame.
bool bus_loss_draw(const BusLoss &loss, BusLossState &state, SimRandom &random);
