// The lamps on the real bus: CCVS switches them and starts the flash of LED2 and LED3, OEL
// blinks LED1 and LED4; the LED outputs and Lighting Data show them.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "leds.h"
#include "node_fixture.h"

namespace systest {
namespace {

using Lamps = std::array<bool, 4>;
constexpr Lamps kAllOn = {true, true, true, true};
constexpr Lamps kAllOff = {false, false, false, false};
const std::string kOn = "100";
const std::string kOff = "10";
const std::array<std::string, 4> kDutiesOff = {kOff, kOff, kOff, kOff};

struct LampSample {
    Micros time_us;
    Lamps lamps;
};

std::string describe(const std::vector<LampSample> &samples)
{
    std::ostringstream text;
    for (const LampSample &s : samples) {
        text << "  " << s.time_us / 1000 % 100000 << "ms";
        for (bool on : s.lamps)
            text << (on ? " o" : " x");
        text << "\n";
    }
    return text.str();
}

// Lamp states of the node's Lighting Data frames from bus index `from`, sent after `after_us`
// and before `until_us`.
std::vector<LampSample> lamp_samples(const Bus &bus, std::size_t from, Micros after_us = 0,
                                     Micros until_us = INT64_MAX)
{
    std::vector<LampSample> samples;
    for (const BusFrame &f : bus.frames(from)) {
        if (!is_lighting_data(f) || f.time_us <= after_us || f.time_us >= until_us)
            continue;
        const auto lamps = lamps_of(f);
        if (!lamps) {
            ADD_FAILURE() << "malformed Lighting Data: " << describe(f);
            continue;
        }
        samples.push_back({f.time_us, *lamps});
    }
    return samples;
}

struct Run {
    bool on;
    Micros first_us;
    Micros last_us;
};

std::vector<Run> runs_of(const std::vector<LampSample> &samples, std::size_t lamp)
{
    std::vector<Run> runs;
    for (const LampSample &s : samples) {
        if (runs.empty() || runs.back().on != s.lamps[lamp])
            runs.push_back({s.lamps[lamp], s.time_us, s.time_us});
        else
            runs.back().last_us = s.time_us;
    }
    return runs;
}

// LEDn (1..4) blinks in the samples: it changes at least `min_changes` times; change k lies
// between the last sample before it and the first after it, so two changes m steps apart are
// never closer than m signal intervals; no phase lasts beyond a generous bound.
void expect_blinking(const std::vector<LampSample> &samples, std::size_t led,
                     std::size_t min_changes)
{
    SCOPED_TRACE("LED" + std::to_string(led) + " blinking\n" + describe(samples));
    const std::vector<Run> runs = runs_of(samples, led - 1);
    ASSERT_GE(runs.size(), min_changes + 1);
    for (std::size_t a = 1; a < runs.size(); ++a) {
        for (std::size_t b = a + 1; b < runs.size(); ++b) {
            EXPECT_GT(runs[b].first_us - runs[a - 1].last_us,
                      static_cast<Micros>(b - a) * kSignalIntervalUs)
                << "changes " << a << " and " << b;
        }
    }
    for (std::size_t k = 1; k + 1 < runs.size(); ++k) {
        EXPECT_LT(runs[k].last_us - runs[k].first_us, kGenerousUs) << "phase " << k;
    }
}

void expect_steady(const std::vector<LampSample> &samples, std::size_t led, bool on)
{
    for (const LampSample &s : samples) {
        EXPECT_EQ(s.lamps[led - 1], on) << "LED" << led << " steady " << (on ? "on" : "off") << "\n"
                                        << describe(samples);
        if (s.lamps[led - 1] != on)
            return;
    }
}

// The duty changes of one channel seen since the watch recorded `from` changes.
std::vector<DutyWatch::Change> changes_since(const DutyWatch &watch, int channel, std::size_t from)
{
    const auto all = watch.changes(channel);
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

std::string describe(const std::vector<DutyWatch::Change> &changes)
{
    std::ostringstream text;
    for (const auto &c : changes) {
        text << "  \"" << c.text << "\" between " << c.before_us / 1000 % 100000 << "ms and "
             << c.seen_us / 1000 % 100000 << "ms\n";
    }
    return text.str();
}

std::vector<std::string> texts_of(const std::vector<DutyWatch::Change> &changes)
{
    std::vector<std::string> texts;
    for (const auto &c : changes)
        texts.push_back(c.text);
    return texts;
}

// The node writes a toggle to the duty file shortly after the time reading that decided it,
// in the same pass; this much of a pass is allowed between the two under emulation, where the
// VM's processor is shared with other VMs (5.3 ms seen with two more on two host CPUs); still
// less than the 20 ms by which four intervals of a flash 4 % too fast fall short.
constexpr Micros kPassAllowanceUs = 15'000;

// Flash toggles seen on a duty file, the first of them in the pass that handled the message
// on the bus at `trigger_us`: toggle k is decided more than k - 1 flash intervals after that
// message (exactly: each decision is more than one interval after the previous one); two
// toggles m steps apart are written more than m intervals apart, give or take a pass;
// consecutive ones come within a generous bound.
void expect_flash_timing(const std::vector<DutyWatch::Change> &toggles, Micros trigger_us)
{
    SCOPED_TRACE("flash toggles after the message at " +
                 std::to_string(trigger_us / 1000 % 100000) + "ms\n" + describe(toggles));
    for (std::size_t a = 0; a < toggles.size(); ++a) {
        EXPECT_GT(toggles[a].seen_us - trigger_us, static_cast<Micros>(a) * kFlashIntervalUs)
            << "toggle " << a + 1;
        for (std::size_t b = a + 1; b < toggles.size(); ++b) {
            EXPECT_GT(toggles[b].seen_us - toggles[a].before_us,
                      static_cast<Micros>(b - a) * kFlashIntervalUs - kPassAllowanceUs)
                << "toggles " << a + 1 << " and " << b + 1;
        }
        if (a + 1 < toggles.size()) {
            EXPECT_LT(toggles[a + 1].before_us - toggles[a].seen_us, kGenerousUs)
                << "toggle " << a + 2;
        }
    }
}

class Flash : public NodeTest {
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        start_node();
        wait_running();
        watch = std::make_unique<DutyWatch>();
    }
    void TearDown() override
    {
        watch.reset();
        NodeTest::TearDown();
    }

    std::array<std::size_t, 4> change_counts() const
    {
        return {watch->changes(1).size(), watch->changes(2).size(), watch->changes(3).size(),
                watch->changes(4).size()};
    }

    struct Drive {
        Micros first_us;     // when the first message was on the bus
        std::size_t handled; // the node's answer to a Request sent right after it
    };

    // Sends CCVS with the lights on and a speed every 100 ms, as a vehicle does, until LED2 has
    // made `toggles` changes and then for another 600 ms (at most 4 s in all).
    Drive drive_with_speed(std::size_t from_change, std::size_t toggles)
    {
        const Micros first = send(ccvs_frame(1, 0x1234)).time_us;
        const std::size_t handled = sync();
        const Micros give_up = now_us() + 4 * kGenerousUs;
        Micros settled = 0;
        while (now_us() < give_up && (settled == 0 || now_us() < settled)) {
            pause_ms(100);
            send(ccvs_frame(1, 0x1234));
            if (settled == 0 && changes_since(*watch, 2, from_change).size() >= toggles)
                settled = now_us() + 600'000;
        }
        return {first, handled};
    }

    std::unique_ptr<DutyWatch> watch;
};

TEST_F(Flash, FromOffFiveTogglesThenSteadyAndAgainAfterSwitchingOff)
{
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto before = change_counts();
        const Drive drive = drive_with_speed(before[1], 5);

        // LED1 and LED4 come on at once and stay; LED2 and LED3 toggle together five times.
        for (int n : {1, 4}) {
            const auto c = changes_since(*watch, n, before[static_cast<std::size_t>(n - 1)]);
            ASSERT_EQ(texts_of(c), std::vector<std::string>{kOn}) << "channel " << n << "\n"
                                                                  << describe(c);
            EXPECT_LT(c.front().seen_us - drive.first_us, kGenerousUs);
        }
        const auto toggles = changes_since(*watch, 2, before[1]);
        const std::vector<std::string> five = {kOn, kOff, kOn, kOff, kOn};
        ASSERT_EQ(texts_of(toggles), five) << describe(toggles);
        EXPECT_EQ(texts_of(changes_since(*watch, 3, before[2])), five) << "LED3 follows LED2";
        expect_flash_timing(toggles, drive.first_us);

        // Lighting Data shows the same lamps: outer pair on, middle pair together, then all on.
        const auto samples = lamp_samples(*bus, drive.handled);
        ASSERT_FALSE(samples.empty());
        for (const LampSample &s : samples) {
            EXPECT_TRUE(s.lamps[0] && s.lamps[3]) << describe(samples);
            EXPECT_EQ(s.lamps[1], s.lamps[2]) << describe(samples);
        }
        const auto after = lamp_samples(*bus, drive.handled, toggles.back().seen_us);
        ASSERT_FALSE(after.empty()) << describe(samples);
        for (const LampSample &s : after)
            EXPECT_EQ(s.lamps, kAllOn) << describe(after);
        EXPECT_EQ(duty_texts(), (std::array<std::string, 4>{kOn, kOn, kOn, kOn}));
        const auto lines = status_lines(node.out());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), status_line(kAllOn, 2, 127));

        // Lights switch 0: every lamp goes off, whatever the speed.
        settle();
        const auto lit = change_counts();
        send(ccvs_frame(0, 0x1234));
        const std::size_t off = sync();
        pause_ms(400); // time for a change too many
        EXPECT_TRUE(wait_until([&] { return duty_texts() == kDutiesOff; })) << "all off";
        for (int n = 1; n <= 4; ++n) {
            EXPECT_EQ(texts_of(changes_since(*watch, n, lit[static_cast<std::size_t>(n - 1)])),
                      std::vector<std::string>{kOff})
                << "channel " << n;
        }
        expect_frames(off, is_lighting_data, 2, "Lighting Data after switching off");
        const auto dark = lamp_samples(*bus, off);
        for (const LampSample &s : dark)
            EXPECT_EQ(s.lamps, kAllOff) << describe(dark);
        EXPECT_EQ(status_lines(node.out()).back(), status_line(kAllOff, 2, 127));
    }
}

TEST_F(Flash, FromSteadyLampsOnlyOnceASpeedComesAndCutShortBySwitchingOff)
{
    // Lamps on without a speed: all four steady, no flash.
    const auto before = change_counts();
    send(ccvs_frame(1, 0));
    const std::size_t on = sync();
    settle();
    pause_ms(500); // time for a flash that must not start
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(texts_of(changes_since(*watch, n, before[static_cast<std::size_t>(n - 1)])),
                  std::vector<std::string>{kOn})
            << "channel " << n;
    }
    expect_frames(on, is_lighting_data, 2, "Lighting Data with the lamps on");
    const auto steady = lamp_samples(*bus, on);
    for (const LampSample &s : steady)
        EXPECT_EQ(s.lamps, kAllOn) << describe(steady);

    // Then a speed: the pair shows two dark periods and stays on.
    settle();
    const auto lit = change_counts();
    const Drive drive = drive_with_speed(lit[1], 4);
    const auto toggles = changes_since(*watch, 2, lit[1]);
    const std::vector<std::string> four = {kOff, kOn, kOff, kOn};
    ASSERT_EQ(texts_of(toggles), four) << describe(toggles);
    EXPECT_EQ(texts_of(changes_since(*watch, 3, lit[2])), four) << "LED3 follows LED2";
    expect_flash_timing(toggles, drive.first_us);
    EXPECT_EQ(changes_since(*watch, 1, lit[0]).size(), 0U);
    EXPECT_EQ(changes_since(*watch, 4, lit[3]).size(), 0U);

    // The sequence is over: more speed messages start none until the lamps are switched off.
    settle();
    const auto done = change_counts();
    for (int i = 0; i < 4; ++i) {
        send(ccvs_frame(1, 0x0100));
        pause_ms(100);
    }
    EXPECT_EQ(changes_since(*watch, 2, done[1]).size(), 0U);

    // Off and on again with a speed: a new sequence starts; switching off in the middle of it
    // puts the pair out at once and ends it, and the next speed starts a complete one.
    send(ccvs_frame(0, 0));
    settle();
    const auto relit = change_counts();
    send(ccvs_frame(1, 0xFFFF));
    bool three_seen = false;
    for (int i = 0; i < 800 && !three_seen; ++i) {
        three_seen = changes_since(*watch, 2, relit[1]).size() >= 3;
        if (!three_seen)
            pause_ms(2);
    }
    ASSERT_TRUE(three_seen) << describe(changes_since(*watch, 2, relit[1]));
    send(ccvs_frame(0, 0xFFFF));
    const std::size_t off = sync();
    pause_ms(500); // time for a toggle after the cut, which must not come
    EXPECT_TRUE(wait_until([&] { return duty_texts() == kDutiesOff; })) << "all off";
    const auto cut = changes_since(*watch, 2, relit[1]);
    EXPECT_EQ(texts_of(cut), (std::vector<std::string>{kOn, kOff, kOn, kOff})) << describe(cut);
    expect_frame(off, is_lighting_data, "Lighting Data after switching off");
    const auto dark = lamp_samples(*bus, off);
    for (const LampSample &s : dark)
        EXPECT_EQ(s.lamps, kAllOff) << describe(dark);

    settle();
    const auto again = change_counts();
    const Drive full_drive = drive_with_speed(again[1], 5);
    const auto full = changes_since(*watch, 2, again[1]);
    EXPECT_EQ(texts_of(full), (std::vector<std::string>{kOn, kOff, kOn, kOff, kOn}))
        << describe(full);
    expect_flash_timing(full, full_drive.first_us);
}

struct BlinkCase {
    const char *name;
    bool lamps_on;
    unsigned code;
    bool led1_blinks;
    bool led4_blinks;
};

void PrintTo(const BlinkCase &c, std::ostream *os)
{
    *os << c.name;
}

class Blink : public NodeTest, public ::testing::WithParamInterface<BlinkCase> {};

TEST_P(Blink, SignalCodeBlinksTheOuterLampsInLightingData)
{
    const BlinkCase &c = GetParam();
    start_node();
    wait_running();
    if (c.lamps_on)
        send(ccvs_frame(1, 0)); // no speed: no flash
    send(oel_frame(c.code));
    const std::size_t handled = sync();
    // The code takes effect at the next signal evaluation, at most one interval away.
    const Micros settled = bus->at(handled).time_us + 450'000;
    pause_ms(1700); // the steady lamps stay as they are all this while
    // Six samples at least, and three changes of each blinking lamp, however slow the VM is.
    const auto enough = [&] {
        const auto s = lamp_samples(*bus, handled, settled);
        return s.size() >= 6 && (!c.led1_blinks || runs_of(s, 0).size() >= 4) &&
               (!c.led4_blinks || runs_of(s, 3).size() >= 4);
    };
    ASSERT_TRUE(wait_until(enough)) << describe(lamp_samples(*bus, handled, settled));
    const auto samples = lamp_samples(*bus, handled, settled);

    if (c.led1_blinks)
        expect_blinking(samples, 1, 3);
    else
        expect_steady(samples, 1, c.lamps_on);
    if (c.led4_blinks)
        expect_blinking(samples, 4, 3);
    else
        expect_steady(samples, 4, c.lamps_on);
    expect_steady(samples, 2, c.lamps_on);
    expect_steady(samples, 3, c.lamps_on);
    if (c.led1_blinks && c.led4_blinks) {
        for (const LampSample &s : samples)
            EXPECT_EQ(s.lamps[0], s.lamps[3]) << "in step\n" << describe(samples);
    }
    // The middle pair's outputs show the steady lamps too.
    const auto duties = duty_texts();
    for (std::size_t i : {1U, 2U})
        EXPECT_EQ(duties[i], c.lamps_on ? kOn : kOff) << "LED" << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Codes, Blink,
                         ::testing::Values(BlinkCase{"LeftWithLampsOn", true, 1, true, false},
                                           BlinkCase{"LeftWithLampsOff", false, 1, true, false},
                                           BlinkCase{"RightWithLampsOn", true, 2, false, true},
                                           BlinkCase{"HazardWithLampsOn", true, 14, true, true},
                                           BlinkCase{"HazardWithLampsOff", false, 14, true, true},
                                           BlinkCase{"NoSignalCode7", true, 7, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

using SignalChanges = NodeTest;

TEST_F(SignalChanges, Code15HoldsCode0EndsAndSwitchingOffLeavesBlinkingAlone)
{
    start_node();
    wait_running();
    // Lamp samples of the window that begins `settle_ms` after the node handled the last input
    // and lasts `length_ms` or until there is one sample at least and LED `blinking` (1..4; 0:
    // none) has changed `changes` times, whichever is later.
    const auto window = [&](int settle_ms, int length_ms, std::size_t blinking = 0,
                            std::size_t changes = 0) {
        const std::size_t handled = sync();
        const Micros from = bus->at(handled).time_us + settle_ms * 1000;
        pause_ms(settle_ms + length_ms);
        wait_until([&] {
            const auto s = lamp_samples(*bus, handled, from);
            return !s.empty() && (blinking == 0 || runs_of(s, blinking - 1).size() > changes);
        });
        return lamp_samples(*bus, handled, from);
    };

    send(ccvs_frame(1, 0));
    send(oel_frame(1));
    auto samples = window(450, 900, 1, 2);
    {
        SCOPED_TRACE("left, lamps on");
        expect_blinking(samples, 1, 2);
        for (std::size_t led : {2U, 3U, 4U})
            expect_steady(samples, led, true);
    }

    send(oel_frame(15));
    samples = window(450, 800);
    ASSERT_FALSE(samples.empty());
    const bool held = samples.front().lamps[0];
    {
        SCOPED_TRACE("code 15: LED1 holds the state of its last inversion");
        expect_steady(samples, 1, held);
        for (std::size_t led : {2U, 3U, 4U})
            expect_steady(samples, led, true);
    }

    send(ccvs_frame(0, 0));
    samples = window(0, 600);
    {
        SCOPED_TRACE("code 15, lamps switched off: LED1 still holds");
        expect_steady(samples, 1, held);
        for (std::size_t led : {2U, 3U, 4U})
            expect_steady(samples, led, false);
    }

    send(oel_frame(0));
    samples = window(450, 600);
    {
        SCOPED_TRACE("code 0: LED1 takes its steady value");
        for (std::size_t led : {1U, 2U, 3U, 4U})
            expect_steady(samples, led, false);
    }

    send(ccvs_frame(1, 0));
    send(oel_frame(2));
    samples = window(450, 900, 4, 2);
    {
        SCOPED_TRACE("right, lamps on");
        expect_blinking(samples, 4, 2);
        for (std::size_t led : {1U, 2U, 3U})
            expect_steady(samples, led, true);
    }

    send(ccvs_frame(0, 0));
    samples = window(0, 1250, 4, 3);
    {
        SCOPED_TRACE("right, lamps switched off: LED4 blinks on, the others go off");
        expect_blinking(samples, 4, 3);
        for (std::size_t led : {1U, 2U, 3U})
            expect_steady(samples, led, false);
    }
}

} // namespace
} // namespace systest
