#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "node/frame_log.h"
#include "node/node.h"
#include "node/receive.h"
#include "tests/unit/frame_pair.h"
#include "tests/unit/light_frames.h"
#include "tests/unit/scripted_clock.h"
#include "tests/unit/test_node.h"

namespace {

enum Effect { NONE, CCVS_SEEN, OEL_SEEN, CLAIM_HANDLED, REQUEST_ANSWERED };

struct RouteCase {
    canid_t id;
    std::uint8_t len;
    Effect effect;
};

void PrintTo(const RouteCase &c, std::ostream *os)
{
    *os << std::hex << "0x" << c.id << std::dec << " length " << int(c.len);
}

class Dispatch : public NodeCase, public testing::WithParamInterface<RouteCase> {};

// Each frame carries data that every handler would act on: the lights switch on, signal code
// 14, a Request for Address Claimed and, read as a NAME, one lower than ours.
TEST_P(Dispatch, RoutesByTheWholePgn)
{
    const RouteCase c = GetParam();
    can_frame f{};
    f.can_id = c.id;
    f.len = c.len;
    const std::uint8_t data[8] = {0x00, 0xEE, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};
    std::memcpy(f.data, data, 8);

    EXPECT_GO_ON(dispatch_frame(node, f, 0));

    EXPECT_EQ(node.lamps.light_state.lights_active, c.effect == CCVS_SEEN ? 1 : 0);
    EXPECT_EQ(node.lamps.light_state.signal_code, c.effect == OEL_SEEN ? 14 : 0);
    EXPECT_EQ(node.claim.source_address, c.effect == CLAIM_HANDLED ? 128 : 127);
    const int sent = bus.pending();
    EXPECT_EQ(sent, (c.effect == CLAIM_HANDLED || c.effect == REQUEST_ANSWERED) ? 1 : 0);
}

constexpr canid_t EFF = CAN_EFF_FLAG;

INSTANTIATE_TEST_SUITE_P(
    Frames, Dispatch,
    testing::Values(RouteCase{EFF | 0x18FEF100, 8, CCVS_SEEN},
                    RouteCase{EFF | 0x0CFEF1AA, 5,
                              CCVS_SEEN}, // any priority, up to the switch byte
                    RouteCase{EFF | 0x18FDCC05, 8, OEL_SEEN},
                    RouteCase{EFF | 0x18FDCC05, 2, OEL_SEEN},
                    RouteCase{EFF | 0x18EEFF7F, 8, CLAIM_HANDLED},    // a claim for our 127
                    RouteCase{EFF | 0x18EE007F, 8, CLAIM_HANDLED},    // whatever its destination
                    RouteCase{EFF | 0x18EAFF21, 3, REQUEST_ANSWERED}, // to all
                    RouteCase{EFF | 0x18EA7F21, 3, REQUEST_ANSWERED}, // to us
                    RouteCase{EFF | 0x18EA8021, 3, NONE},             // to someone else
                    RouteCase{EFF | 0x19FEF100, 8, NONE},             // DP set
                    RouteCase{EFF | 0x1AFDCC00, 8, NONE},             // EDP set
                    RouteCase{EFF | 0x1CFE4080, 8, NONE},             // Lighting Data is not routed
                    RouteCase{EFF | 0x18EFFF00, 8, NONE},             // PF 239
                    RouteCase{EFF | 0x18F00000, 8, NONE},             // PF 240
                    RouteCase{0x000007FF, 8, NONE},                   // an 11-bit identifier
                    RouteCase{0x00000000, 8, NONE},
                    // Without the extended-format flag, whatever bits a raw writer put above
                    // the 11: not J1939.
                    RouteCase{0x18FEF100, 8, NONE}, RouteCase{0x18FDCC05, 8, NONE},
                    RouteCase{0x18EEFF7F, 8, NONE}, RouteCase{0x18EE007F, 8, NONE},
                    RouteCase{0x18EAFF21, 3, NONE}, RouteCase{0x18EA7F21, 3, NONE},
                    // Too short for the fields the node reads: not acted on.
                    RouteCase{EFF | 0x0CFEF1AA, 4, NONE}, RouteCase{EFF | 0x18FEF100, 0, NONE},
                    RouteCase{EFF | 0x18FDCC05, 1, NONE}, RouteCase{EFF | 0x18FDCC05, 0, NONE},
                    RouteCase{EFF | 0x18EEFF7F, 7, NONE}, RouteCase{EFF | 0x18EEFF7F, 0, NONE},
                    RouteCase{EFF | 0x18EAFF21, 2, NONE},
                    // Remote frames carry no data, whatever their length code.
                    RouteCase{0x18FEF100 | CAN_EFF_FLAG | CAN_RTR_FLAG, 8, NONE},
                    RouteCase{0x18FDCC05 | CAN_EFF_FLAG | CAN_RTR_FLAG, 8, NONE},
                    RouteCase{0x18EEFF7F | CAN_EFF_FLAG | CAN_RTR_FLAG, 8, NONE},
                    RouteCase{0x18EAFF21 | CAN_EFF_FLAG | CAN_RTR_FLAG, 3, NONE}));

// A frame without the flag is still logged, as a frame with it: by its identifier bits.
TEST_F(Dispatch, LogsAStandardFrameAsItLogsAnExtendedOne)
{
    char templ[] = "/tmp/lightnode-dispatch-XXXXXX";
    const std::string dir = mkdtemp(templ);
    const std::string path = dir + "/program_c.txt";
    setenv("TZ", "UTC", 1);
    tzset();
    node.io.frame_log = frame_log_open(path.c_str());
    can_frame f{};
    f.len = 8;
    std::string expected;
    for (const canid_t id : {0x18EEFF7Fu, 0x18EEFF7Fu | CAN_EFF_FLAG, 0x7FFu}) {
        f.can_id = id;
        EXPECT_GO_ON(dispatch_frame(node, f, 0));
        can_frame as_logged = f;
        as_logged.can_id = id & CAN_EFF_MASK;
        char entry[FRAME_LOG_ENTRY_MAX];
        expected.append(entry, static_cast<std::size_t>(frame_log_format(
                                   entry, "Thu Jan  1 00:00:00 1970\n", as_logged)));
    }
    frame_log_close(node.io.frame_log);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
    std::filesystem::remove_all(dir);
}

} // namespace
