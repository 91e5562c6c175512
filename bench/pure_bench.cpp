// The per-frame path of the pure code, to watch between changes:
//   build/bench/lightnode_bench [--benchmark_filter=REGEX]
//
// decode, dispatch of each routed message (and of one without a route), the lamp rules of a
// pass, the frame-log entry and the status line. Dispatches that answer with a claim write to a
// socketpair that the benchmark drains. Linked with the node's real monotonic clock, so the
// rule passes include their clock readings.
#include <array>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <linux/can.h>

#include "j1939/address_claim.h"
#include "j1939/identifier.h"
#include "j1939/messages.h"
#include "lights/light_clock.h"
#include "lights/light_rules.h"
#include "lights/light_state.h"
#include "node/frame_log.h"
#include "node/node.h"
#include "node/periodic_outputs.h"
#include "node/receive.h"

namespace {

// A received frame, as the loop hands it over (flags included).
can_frame frame(const J1939Id &id, std::array<std::uint8_t, 8> data)
{
    can_frame f{};
    f.can_id = encode_identifier(id);
    f.len = J1939_DLC;
    for (int i = 0; i < 8; i++)
        f.data[i] = data[static_cast<std::size_t>(i)];
    return f;
}

// A fresh node just past start-up: NAME set, address 127, table fresh, lamps off.
struct BenchNode {
    int node_fd = -1, bus_fd = -1;
    Node node;

    BenchNode()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) == 0) {
            node_fd = fds[0];
            bus_fd = fds[1];
        }
        node_setup(node, node_fd, NODE_NAME);
    }
    ~BenchNode()
    {
        close(node_fd);
        close(bus_fd);
    }
    void drain()
    {
        can_frame f{};
        while (recv(bus_fd, &f, sizeof f, MSG_DONTWAIT) > 0) {
        }
    }
};

void BM_decode_identifier(benchmark::State &state)
{
    const std::array<std::uint32_t, 8> ids = {0x18FEF121, 0x18FDCC21, 0x18EEFF80, 0x18EA7F21,
                                              0x0CF00400, 0x00000123, 0x19FEF100, 0x18EFFF00};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_identifier(ids[i++ & 7]));
    }
}
BENCHMARK(BM_decode_identifier);

// One routed or unrouted frame through dispatch_frame; `drains` when it makes the node write.
void dispatch_case(benchmark::State &state, const can_frame &f, bool drains)
{
    BenchNode bench;
    for (auto _ : state) {
        if (const PassStatus status = dispatch_frame(bench.node, f, 0); status.failure) {
            state.SkipWithError(status.failure);
            break;
        }
        if (drains)
            bench.drain();
        benchmark::ClobberMemory();
    }
}

void BM_dispatch_ccvs(benchmark::State &state)
{
    dispatch_case(
        state, frame({6, PGN_CCVS, J1939_GLOBAL_ADDRESS, 0x21}, {0, 0, 0x10, 0x27, 0x04, 0, 0, 0}),
        false);
}
BENCHMARK(BM_dispatch_ccvs);

void BM_dispatch_oel(benchmark::State &state)
{
    dispatch_case(
        state, frame({6, PGN_OEL, J1939_GLOBAL_ADDRESS, 0x21}, {0, 0xE0, 0, 0, 0, 0, 0, 0}), false);
}
BENCHMARK(BM_dispatch_oel);

// A claim for another address by a higher NAME: table lookup, nothing sent.
void BM_dispatch_claim_other(benchmark::State &state)
{
    dispatch_case(
        state,
        frame({6, PGN_ADDRESS_CLAIMED, J1939_GLOBAL_ADDRESS, 0xC8}, {0xFF, 0, 0, 0, 0, 0, 0, 0}),
        false);
}
BENCHMARK(BM_dispatch_claim_other);

// A claim for our address by a higher NAME: we keep it and answer with our claim (one write).
void BM_dispatch_claim_defend(benchmark::State &state)
{
    dispatch_case(state,
                  frame({6, PGN_ADDRESS_CLAIMED, J1939_GLOBAL_ADDRESS, 0x7F},
                        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
                  true);
}
BENCHMARK(BM_dispatch_claim_defend);

void BM_dispatch_request_to_all(benchmark::State &state)
{
    dispatch_case(
        state,
        frame({6, PGN_REQUEST, J1939_GLOBAL_ADDRESS, 0x21}, {0x00, 0xEE, 0x00, 0, 0, 0, 0, 0}),
        true);
}
BENCHMARK(BM_dispatch_request_to_all);

// What most of a busy bus is: a PGN that has no route here.
void BM_dispatch_unrouted(benchmark::State &state)
{
    dispatch_case(state, frame({3, 0xF004, J1939_GLOBAL_ADDRESS, 0x00}, {1, 2, 3, 4, 5, 6, 7, 8}),
                  false);
}
BENCHMARK(BM_dispatch_unrouted);

// The lamp rules of one pass with hazard blinking and lamps on: mostly no rule is due.
void BM_lamp_rules_pass(benchmark::State &state)
{
    BenchNode bench;
    const can_frame ccvs =
        frame({6, PGN_CCVS, J1939_GLOBAL_ADDRESS, 0x21}, {0, 0, 1, 0, 0x04, 0, 0, 0});
    const can_frame oel =
        frame({6, PGN_OEL, J1939_GLOBAL_ADDRESS, 0x21}, {0, 0xE0, 0, 0, 0, 0, 0, 0});
    if (dispatch_frame(bench.node, ccvs, 0).failure || dispatch_frame(bench.node, oel, 0).failure)
        state.SkipWithError("a lamp input failed");
    for (auto _ : state) {
        const std::int64_t now = monotonic_us();
        lights_update_signals(bench.node.lamps.light_state, now);
        lights_update(bench.node.lamps.light_state, now);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_lamp_rules_pass);

void BM_frame_log_format(benchmark::State &state)
{
    const can_frame f = frame({6, PGN_CCVS, J1939_GLOBAL_ADDRESS, 0x21}, {1, 2, 3, 4, 5, 6, 7, 8});
    char out[FRAME_LOG_ENTRY_MAX];
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame_log_format(out, "Tue Mar  5 09:41:07 2024\n", f));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_frame_log_format);

// The whole entry as the loop writes it, ctime cache included, flushed to /dev/null when the
// buffer fills.
void BM_frame_log_write(benchmark::State &state)
{
    FrameLog log = FRAME_LOG_CLOSED;
    log.bound_bytes = UINT64_MAX; // /dev/null never turns
    log.file.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const can_frame f = frame({6, PGN_CCVS, J1939_GLOBAL_ADDRESS, 0x21}, {1, 2, 3, 4, 5, 6, 7, 8});
    const std::time_t now = std::time(nullptr);
    for (auto _ : state)
        frame_log_write(log, now, f);
    frame_log_close(log);
}
BENCHMARK(BM_frame_log_write);

void BM_node_format_status(benchmark::State &state)
{
    const std::uint8_t led[4] = {1, 0, 0, 1};
    char out[STATUS_LINE_MAX];
    for (auto _ : state) {
        benchmark::DoNotOptimize(node_format_status(out, led, NODE_RUNNING, 127));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_node_format_status);

} // namespace

BENCHMARK_MAIN();
