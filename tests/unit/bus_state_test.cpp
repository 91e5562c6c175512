#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/can/error.h>

#include "can/can_socket.h"
#include "node/node.h"
#include "node/paced_lines.h"
#include "node/periodic_outputs.h"
#include "node/receive.h"
#include "tests/unit/frame_pair.h"
#include "tests/unit/scripted_clock.h"
#include "tests/unit/test_node.h"

namespace {

can_frame error_frame(canid_t error_class, std::uint8_t controller = 0)
{
    can_frame f{};
    f.can_id = CAN_ERR_FLAG | error_class;
    f.len = CAN_ERR_DLC;
    f.data[1] = controller;
    return f;
}

struct ReportCase {
    const char *what;
    can_frame frame;
    bool restarted;
    bool names_state;
    CanBusState state;
};

void PrintTo(const ReportCase &c, std::ostream *os)
{
    *os << c.what;
}

class BusReport : public testing::TestWithParam<ReportCase> {};

TEST_P(BusReport, NamesTheWorstStateOfTheFrame)
{
    const ReportCase c = GetParam();
    const CanBusReport r = can_bus_report(c.frame);
    EXPECT_EQ(r.restarted, c.restarted);
    EXPECT_EQ(r.names_state, c.names_state);
    if (c.names_state) {
        EXPECT_EQ(r.state, c.state);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BusReport,
    testing::Values(
        ReportCase{"bus_off", error_frame(CAN_ERR_BUSOFF), false, true, CAN_BUS_OFF},
        ReportCase{"rx_passive", error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_PASSIVE), false, true,
                   CAN_BUS_ERROR_PASSIVE},
        ReportCase{"tx_passive_and_warning",
                   error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE | CAN_ERR_CRTL_TX_WARNING),
                   false, true, CAN_BUS_ERROR_PASSIVE},
        ReportCase{"tx_warning", error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING), false, true,
                   CAN_BUS_ERROR_WARNING},
        ReportCase{"back_to_active", error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE), false, true,
                   CAN_BUS_ERROR_ACTIVE},
        ReportCase{"restarted", error_frame(CAN_ERR_RESTARTED), true, true, CAN_BUS_ERROR_ACTIVE},
        ReportCase{"overflow_only", error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW), false,
                   false, CAN_BUS_ERROR_ACTIVE},
        ReportCase{"protocol_error", error_frame(CAN_ERR_PROT), false, false,
                   CAN_BUS_ERROR_ACTIVE}),
    [](const auto &info) { return std::string(info.param.what); });

class BusErrors : public NodeCase {
protected:
    // The lines on standard error while the node takes `frames`.
    std::string lines_for(std::initializer_list<can_frame> frames)
    {
        testing::internal::CaptureStderr();
        for (const can_frame &f : frames)
            EXPECT_GO_ON(dispatch_frame(node, f, 0));
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(BusErrors, OneLinePerChangeOfState)
{
    const std::string p = std::string(program_invocation_short_name) + ": CAN ";
    const can_frame warning = error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING);
    const can_frame passive = error_frame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE);
    const can_frame off = error_frame(CAN_ERR_BUSOFF);
    EXPECT_EQ(lines_for({warning, warning, warning, passive, passive, off, off, off}),
              p + "error-warning\n" + p + "error-passive\n" + p + "bus-off\n");
    EXPECT_EQ(lines_for({error_frame(CAN_ERR_RESTARTED)}), p + "controller restarted\n");
    scripted_clock_advance(LINE_INTERVAL_US); // a second after the last error-warning line
    EXPECT_EQ(lines_for({warning}), p + "error-warning\n") << "a restart ends the bus-off";
}

// A script of error frames, each `after_us` after the one before, each followed by a pass as
// in the loop: the lines, and the claims that went out in the pass of each frame.
struct Scripted {
    can_frame frame;
    std::int64_t after_us;
};

class BusStorm : public BusErrors {
protected:
    // Runs `script` from the scripted time of the fixture; returns the lines on standard error
    // and, in `claims_at`, the scripted time of each pass that sent a claim.
    std::string run(const std::vector<Scripted> &script, std::vector<std::int64_t> &claims_at)
    {
        testing::internal::CaptureStderr();
        for (const Scripted &s : script) {
            scripted_clock_advance(s.after_us);
            EXPECT_GO_ON(dispatch_frame(node, s.frame, 0));
            pass(claims_at);
        }
        return testing::internal::GetCapturedStderr();
    }
    // The passes the loop runs for the due times alone, up to `until_us`.
    std::string idle_until(std::int64_t until_us, std::vector<std::int64_t> &claims_at)
    {
        testing::internal::CaptureStderr();
        for (;;) {
            const std::int64_t due = node_next_wake_us(node, scripted_clock_now());
            if (due > until_us)
                break;
            if (due > scripted_clock_now())
                scripted_clock_advance(due - scripted_clock_now());
            pass(claims_at);
        }
        return testing::internal::GetCapturedStderr();
    }
    void pass(std::vector<std::int64_t> &claims_at)
    {
        const std::int64_t now = scripted_clock_now();
        EXPECT_GO_ON(node_periodic_outputs(node, now));
        for (int sent = bus.pending(); sent > 0; sent--)
            claims_at.push_back(now);
    }
    const std::string p = std::string(program_invocation_short_name) + ": CAN ";
};

// 20,000 alternating bus-off and restarted frames in 2 s: a line a second of each, with the
// count of the others, the last one said when its second is up; a claim per 100 ms.
TEST_F(BusStorm, LinesASecondOfEachKindAndAClaimPer100ms)
{
    const can_frame off = error_frame(CAN_ERR_BUSOFF);
    const can_frame restarted = error_frame(CAN_ERR_RESTARTED);
    std::vector<Scripted> script;
    for (int n = 0; n < 20000; n++)
        script.push_back({n % 2 ? restarted : off, 100});
    std::vector<std::int64_t> claims_at;
    const std::string storm = run(script, claims_at);
    // Times of frame n: 100 * (n + 1) us. Lines at the bus-off of 100 us and of 1.0001 s, at
    // the restarts of 200 us and 1.0002 s.
    EXPECT_EQ(storm, p + "bus-off\n" + p + "controller restarted\n" + p +
                         "bus-off (4999 more since the last line)\n" + p +
                         "controller restarted (4999 more since the last line)\n");
    ASSERT_EQ(claims_at.size(), 20u);
    for (std::size_t n = 0; n < claims_at.size(); n++)
        EXPECT_EQ(claims_at[n], 200 + static_cast<std::int64_t>(n) * RESTART_CLAIM_INTERVAL_US)
            << "claim " << n;

    // After the storm: the restarts held since the last claim get theirs, and the last kind
    // (a restart) its line, when their time comes; the held bus-offs wait for the next one.
    const std::string after = idle_until(4 * LINE_INTERVAL_US, claims_at);
    EXPECT_EQ(after, p + "controller restarted (4998 more since the last line)\n");
    ASSERT_EQ(claims_at.size(), 21u);
    EXPECT_EQ(claims_at[20], 200 + 20 * RESTART_CLAIM_INTERVAL_US);
    EXPECT_EQ(node_next_wake_us(node, scripted_clock_now()) > 4 * LINE_INTERVAL_US, true);

    scripted_clock_advance(LINE_INTERVAL_US);
    EXPECT_EQ(run({{off, 0}}, claims_at), p + "bus-off (4999 more since the last line)\n");
}

// A controller that really flaps (restart-ms 100: bus-off, a restart 100 ms later, bus-off
// again a few ms after it): every restart is followed by our claim in its own pass.
TEST_F(BusStorm, AFlappingControllerGetsAClaimPerRestart)
{
    std::vector<Scripted> script;
    for (int n = 0; n < 30; n++) {
        script.push_back({error_frame(CAN_ERR_BUSOFF), 5000});
        script.push_back({error_frame(CAN_ERR_RESTARTED), RESTART_CLAIM_INTERVAL_US});
    }
    std::vector<std::int64_t> claims_at;
    const std::string lines = run(script, claims_at);
    ASSERT_EQ(claims_at.size(), 30u);
    for (std::size_t n = 0; n < claims_at.size(); n++)
        EXPECT_EQ(claims_at[n],
                  static_cast<std::int64_t>(n + 1) * (5000 + RESTART_CLAIM_INTERVAL_US))
            << "claim " << n << ": in the pass of its restart";
    // 3.15 s, a cycle every 105 ms: a line of each kind at its 1st, 11th and 21st frame.
    EXPECT_EQ(lines, p + "bus-off\n" + p + "controller restarted\n" + p +
                         "bus-off (9 more since the last line)\n" + p +
                         "controller restarted (9 more since the last line)\n" + p +
                         "bus-off (9 more since the last line)\n" + p +
                         "controller restarted (9 more since the last line)\n");
}

TEST_F(BusErrors, ChangeNoLampNorAddressAndSendNothingButTheClaimAfterARestart)
{
    const LightState lamps = node.lamps.light_state;
    lines_for({error_frame(CAN_ERR_BUSOFF), error_frame(CAN_ERR_CRTL, 0xFF),
               error_frame(CAN_ERR_MASK & ~CAN_ERR_RESTARTED)});
    EXPECT_EQ(std::memcmp(&lamps, &node.lamps.light_state, sizeof lamps), 0);
    EXPECT_EQ(node.claim.source_address, 127);
    EXPECT_EQ(bus.pending(), 0);
    EXPECT_FALSE(node.claim.claim_pending) << "no restart yet";

    lines_for({error_frame(CAN_ERR_RESTARTED)});
    EXPECT_TRUE(node.claim.claim_pending) << "the next pass writes our claim once more";
}

} // namespace
