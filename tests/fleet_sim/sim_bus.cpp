#include "tests/fleet_sim/sim_bus.h"

bool bus_tx_push(BusTxQueue &queue, const can_frame &frame, std::int64_t now_us)
{
    if (queue.count == BUS_TX_FRAMES)
        return false;
    const int slot = (queue.head + queue.count) % BUS_TX_FRAMES;
    queue.frame[slot] = frame;
    queue.queued_us[slot] = now_us;
    queue.count++;
    return true;
}

const can_frame &bus_tx_head(const BusTxQueue &queue)
{
    return queue.frame[queue.head];
}

std::int64_t bus_tx_head_queued_us(const BusTxQueue &queue)
{
    return queue.queued_us[queue.head];
}

void bus_tx_pop(BusTxQueue &queue)
{
    queue.head = (queue.head + 1) % BUS_TX_FRAMES;
    queue.count--;
}

int bus_frame_bits(const can_frame &frame)
{
    const int data_bits = 8 * (frame.len > 8 ? 8 : frame.len);
    const bool extended = (frame.can_id & CAN_EFF_FLAG) != 0;
    // SOF, arbitration, control, data and CRC are stuffed; the delimiters, ACK, EOF and IFS not.
    const int stuffed = (extended ? 54 : 34) + data_bits;
    const int fixed = extended ? 67 : 47;
    return fixed + data_bits + (stuffed - 1) / 4;
}

std::int64_t bus_frame_us(const can_frame &frame, std::int64_t bit_ns)
{
    const std::int64_t us = bit_ns * bus_frame_bits(frame) / 1000;
    return us > 0 ? us : 1;
}

namespace {

// The arbitration field as sent, most significant bit first: 11 base bits, SRR/RTR, IDE, then
// the 18 extension bits. A standard frame's dominant IDE beats an extended one of the same base.
std::uint64_t arbitration_bits(canid_t id)
{
    if (id & CAN_EFF_FLAG) {
        const canid_t raw = id & CAN_EFF_MASK;
        const std::uint64_t base = raw >> 18;
        return (base << 20) | (1ULL << 19) | (1ULL << 18) | (raw & 0x3FFFFU);
    }
    const std::uint64_t base = id & CAN_SFF_MASK;
    return (base << 20) | ((id & CAN_RTR_FLAG) ? 1ULL << 19 : 0);
}

} // namespace

bool bus_wins(canid_t a, canid_t b)
{
    return arbitration_bits(a) < arbitration_bits(b);
}

bool bus_loss_draw(const BusLoss &loss, BusLossState &state, SimRandom &random)
{
    if (state.burst_left > 0) {
        state.burst_left--;
        return true;
    }
    if (loss.burst_frames > 0 && sim_random_unit(random) < loss.burst_start) {
        state.burst_left = loss.burst_frames - 1;
        return true;
    }
    return loss.independent > 0 && sim_random_unit(random) < loss.independent;
}
