#include <cstring>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>
#include <linux/can/error.h>

#include "can/can_socket.h"
#include "node/node.h"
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

class BusErrors : public testing::Test {
protected:
    void SetUp() override
    {
        scripted_clock_set(0);
        node_setup(node, bus.node, NODE_NAME);
    }
    // The lines on standard error while the node takes `frames`.
    std::string lines_for(std::initializer_list<can_frame> frames)
    {
        testing::internal::CaptureStderr();
        for (const can_frame &f : frames)
            dispatch_frame(node, f, 0);
        return testing::internal::GetCapturedStderr();
    }
    TestNode test_node;
    FramePair &bus = test_node.bus;
    Node &node = test_node.node;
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
    EXPECT_EQ(lines_for({warning}), p + "error-warning\n") << "a restart ends the bus-off";
}

TEST_F(BusErrors, ChangeNoLampNorAddressAndSendNothingButTheClaimAfterARestart)
{
    const LightState lamps = node.light_state;
    lines_for({error_frame(CAN_ERR_BUSOFF), error_frame(CAN_ERR_CRTL, 0xFF),
               error_frame(CAN_ERR_MASK & ~CAN_ERR_RESTARTED)});
    EXPECT_EQ(std::memcmp(&lamps, &node.light_state, sizeof lamps), 0);
    EXPECT_EQ(node.source_address, 127);
    EXPECT_EQ(bus.pending(), 0);
    EXPECT_FALSE(node.claim_pending) << "no restart yet";

    lines_for({error_frame(CAN_ERR_RESTARTED)});
    EXPECT_TRUE(node.claim_pending) << "the next pass writes our claim once more";
}

} // namespace
