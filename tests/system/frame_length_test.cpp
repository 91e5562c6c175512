// Frames too short for the fields the node reads, and remote frames, of every message it
// reads: each is logged, none moves the node, answers or changes a lamp.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "leds.h"
#include "node_fixture.h"

namespace systest {
namespace {

using Lamps = std::array<bool, 4>;

struct Cut {
    std::string what;
    can_frame frame;
};

// `whole` with each length code below `needed`, and as a remote frame. The bytes of `whole`
// stay beyond the length code, where a node that read them on vcan would act on them. On the
// controllers the receiver finds zeros there instead, on which such a node acts as well (a
// claim with a lower NAME, a Request for Address Claimed, a CCVS with the lights off).
std::vector<Cut> cut_short(const std::string &what, const can_frame &whole, std::uint8_t needed)
{
    std::vector<Cut> cuts;
    for (std::uint8_t len = 0; len < needed; ++len) {
        can_frame frame = whole;
        frame.can_dlc = len;
        cuts.push_back({what + ", " + std::to_string(len) + " bytes", frame});
    }
    can_frame remote = whole;
    remote.can_id |= CAN_RTR_FLAG;
    if (on_controllers()) {
        std::printf("%s, remote: length code 0, not %u: qemu's SJA1000 model misreads a remote "
                    "frame with a length, and every later frame on that controller\n",
                    what.c_str(), remote.can_dlc);
        remote.can_dlc = 0;
    }
    cuts.push_back({what + ", remote", remote});
    return cuts;
}

class FrameLength : public NodeTest {
protected:
    // Sends every cut and checks that each reached the bus with all its bytes, then waits until
    // the node has handled them. Returns the index of the node's answer to that last Request.
    std::size_t send_all(const std::vector<Cut> &cuts)
    {
        for (const Cut &c : cuts) {
            const BusFrame echo = send(c.frame);
            EXPECT_EQ(echo.frame.can_id, c.frame.can_id) << c.what;
            EXPECT_EQ(echo.frame.can_dlc, c.frame.can_dlc) << c.what;
            // A controller's bus carries only the bytes of the length code.
            if (!on_controllers()) {
                EXPECT_EQ(std::memcmp(echo.frame.data, c.frame.data, 8), 0)
                    << c.what << ": the bytes beyond the length code reach the node\n"
                    << describe(echo);
            }
        }
        return sync();
    }

    // Every Lighting Data from `from` on comes from 127 and shows `lamps`; there are at least
    // `at_least` of them (waited for, however slow the VM is).
    void expect_lighting(std::size_t from, const Lamps &lamps, std::size_t at_least)
    {
        expect_frames(from, is_lighting_data, at_least, "Lighting Data");
        const auto lighting = node_frames(from, is_lighting_data);
        for (const BusFrame &f : lighting) {
            EXPECT_EQ(source_of(f), kStartAddress) << describe(f);
            EXPECT_EQ(lamps_of(f), std::optional<Lamps>(lamps)) << describe(f);
        }
    }
};

TEST_F(FrameLength, ShortAndRemoteFramesAreLoggedAndNotActedOn)
{
    start_node();
    wait_running();
    const Lamps off = {false, false, false, false};
    const Lamps on = {true, true, true, true};

    {
        SCOPED_TRACE("Address Claimed for 127 with a lower NAME: the node would move");
        const std::size_t from = bus->size();
        const std::size_t answer = send_all(cut_short("claim", claim_frame(127, kNodeName - 1), 8));
        pause_ms(400);
        const auto claims = node_frames(from, is_node_claim);
        ASSERT_EQ(claims.size(), 1U) << "only the answer to the Request\n" << describe(claims);
        EXPECT_EQ(source_of(claims.front()), kStartAddress);
        expect_lighting(answer, off, 2);
    }
    {
        SCOPED_TRACE("Requests to all and to 127: the node would answer");
        const std::size_t from = bus->size();
        auto cuts = cut_short("Request to all", request_frame(kGlobal), 3);
        const auto to_us = cut_short("Request to 127", request_frame(kStartAddress), 3);
        cuts.insert(cuts.end(), to_us.begin(), to_us.end());
        send_all(cuts);
        pause_ms(400);
        const auto claims = node_frames(from, is_node_claim);
        ASSERT_EQ(claims.size(), 1U) << "only the answer to the Request\n" << describe(claims);
    }
    {
        SCOPED_TRACE("CCVS with the lights switch off, lamps on: they would go off");
        send(ccvs_frame(1, 0));
        settle();
        ASSERT_EQ(duty_texts(), (std::array<std::string, 4>{"100", "100", "100", "100"}));
        const std::size_t answer = send_all(cut_short("CCVS", ccvs_frame(0, 0x1234), 5));
        pause_ms(400);
        expect_lighting(answer, on, 2);
        EXPECT_EQ(duty_texts(), (std::array<std::string, 4>{"100", "100", "100", "100"}));
    }
    {
        SCOPED_TRACE("OEL with signal code 1, lamps on: LED1 would blink");
        const std::size_t answer = send_all(cut_short("OEL", oel_frame(1), 2));
        // Past the next signal evaluation and two more: a blinking LED1 would have gone dark.
        pause_ms(1200);
        expect_lighting(answer, on, 6);
        EXPECT_EQ(duty_texts(), (std::array<std::string, 4>{"100", "100", "100", "100"}));
    }
    EXPECT_EQ(status_lines(node.out()).back(), status_line(on, 2, 127));
    EXPECT_EQ(node.err(), "");
    ASSERT_EQ(stop_node(SIGTERM), 0);
    expect_frame_log(sent_frames(), now_us());
}

} // namespace
} // namespace systest
