#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "lights/light_clock.h"
#include "lights/light_rules.h"
#include "tests/unit/light_frames.h"
#include "tests/unit/scripted_clock.h"

namespace {

constexpr std::int64_t START_US = 1000000;

// Drives the rules the way the loop does: inputs, then the two rule calls, at scripted times.
class LightRules : public testing::Test {
protected:
    void SetUp() override
    {
        // The clock comes first because `lights_init` reads it for both timers; they then start at
        // `START_US`, offset 0 in the cases below.
        scripted_clock_set(START_US);
        lights_init(s);
    }

    // Replaces the whole clock script, so a step set by an earlier `scripted_clock_set` ends here.
    // The offset counts from the start, not from the previous call.
    void at(std::int64_t us_since_start) { scripted_clock_set(START_US + us_since_start); }
    void ccvs_in(std::uint8_t lights_switch, std::uint16_t speed)
    {
        lights_on_ccvs(s, lights_switch, speed);
    }
    void oel_in(std::uint8_t code) { lights_on_oel(s, code); }
    // One reading for the pass, as the node takes it.
    void pass()
    {
        const std::int64_t now = monotonic_us();
        lights_update_signals(s, now);
        lights_update(s, now);
    }
    // The lamps as the outputs show them: "1001" is LED1 and LED4 on.
    std::string lamps() const
    {
        std::string out;
        for (auto led : s.led)
            out += led ? '1' : '0';
        return out;
    }
    // Runs one pass at each multiple of `step_us` after `from_us`, up to `to_us`, and records
    // the lamps after every pass that changed them.
    std::string run(std::int64_t from_us, std::int64_t to_us, std::int64_t step_us)
    {
        std::string seen;
        // Starting from the present lamps keeps the state before the run out of the result; an
        // empty string means that no pass changed a lamp.
        std::string last = lamps();
        // The first pass is at `from_us` itself. Lamps are compared between whole passes, so a
        // lamp that goes off and on again within one pass leaves no entry.
        for (std::int64_t t = from_us; t <= to_us; t += step_us) {
            at(t);
            pass();
            if (lamps() != last) {
                last = lamps();
                seen += (seen.empty() ? "" : " ") + last;
            }
        }
        return seen;
    }

    LightState s{};
};

// One point on either side of an interval. `rule` picks the branch in the test: "signal" runs the
// blink evaluation, and other text runs the flash step.
struct Boundary {
    const char *rule;
    std::int64_t elapsed_us;
    bool acts;
};

void PrintTo(const Boundary &b, std::ostream *os)
{
    *os << b.rule << " " << b.elapsed_us;
}

// The fixture already derives from `testing::Test`, so the parameter comes from
// `WithParamInterface`; `TestWithParam` would bring in a second `Test` base.
class IntervalBoundary : public LightRules, public testing::WithParamInterface<Boundary> {};

TEST_P(IntervalBoundary, ActsOnlyStrictlyAfterTheInterval)
{
    const Boundary b = GetParam();
    if (std::string(b.rule) == "signal") {
        oel_in(SIGNAL_LEFT);
        at(b.elapsed_us);
        lights_update_signals(s, monotonic_us());
        EXPECT_EQ(s.left_signal, b.acts ? 1 : 0);
        EXPECT_EQ(s.led[0], b.acts ? 1 : 0);
    } else {
        // The flash step needs a pending flash, which takes both lights on and a non-zero speed.
        // It is called without the rest of the pass, so LED2 shows the toggle alone.
        ccvs_in(1, 100);
        at(b.elapsed_us);
        lights_flash_step(s, monotonic_us());
        EXPECT_EQ(s.flash_count, b.acts ? 1 : 0);
        EXPECT_EQ(s.led[1], b.acts ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Timers, IntervalBoundary,
                         testing::Values(Boundary{"signal", 250000, false},
                                         Boundary{"signal", 250001, true},
                                         Boundary{"flash", 125000, false},
                                         Boundary{"flash", 125001, true}));

struct CadenceCase {
    const char *rule;
    std::size_t led;      // the lamp the rule changes: LED2 (1) for the flash, LED1 (0) to blink
    std::int64_t slow_us; // the late pass, after 140 ms without one, whose work takes 40 ms
    std::int64_t to_us;
    const char *changes; // the passes that changed the lamp
};

void PrintTo(const CadenceCase &c, std::ostream *os)
{
    *os << c.rule;
}

class Cadence : public LightRules, public testing::WithParamInterface<CadenceCase> {};

// Passes every 10 ms but for a gap before a slow pass. The first change comes at the first pass
// more than one interval after start-up; after the slow pass the next one comes at the first
// pass more than one interval after that pass's work: not at once to catch up, nor one
// interval after the slow pass began.
TEST_P(Cadence, FirstChangeAfterMoreThanAnIntervalAndNoCatchUpAfterASlowPass)
{
    constexpr std::int64_t kWorkUs = 40000;
    const CadenceCase c = GetParam();
    if (c.led == 1)
        ccvs_in(1, 100);
    else
        oel_in(SIGNAL_LEFT);
    std::string changes;
    std::uint8_t last = s.led[c.led];
    for (std::int64_t t = 10000; t <= c.to_us; t += 10000) {
        if (t > c.slow_us - 140000 && t < c.slow_us)
            continue;
        const bool slow = t == c.slow_us;
        scripted_clock_set(START_US + t, slow ? kWorkUs : 0);
        pass();
        if (s.led[c.led] != last) {
            last = s.led[c.led];
            changes += std::to_string(t) + " ";
        }
        if (slow)
            t += kWorkUs;
    }
    EXPECT_EQ(changes, c.changes);
}

INSTANTIATE_TEST_SUITE_P(
    Timers, Cadence,
    // The flash: 125 ms. A rule that caught up (timer += interval) would toggle at 450000 after
    // the slow pass, one that took the slow pass's first reading at 530000.
    testing::Values(CadenceCase{"flash", 1, 400000, 1000000, "130000 260000 400000 570000 700000 "},
                    // The signal evaluation: 250 ms; catching up would give 850000, the slow
                    // pass's first reading 1060000.
                    CadenceCase{"signal", 0, 800000, 1400000,
                                "260000 520000 800000 1100000 1360000 "}),
    [](const auto &info) { return std::string(info.param.rule); });

TEST_F(LightRules, FifthToggleEndsTheSequence)
{
    ccvs_in(1, 100);
    for (int toggle = 1; toggle <= 4; toggle++) {
        at(toggle * 200000);
        lights_flash_step(s, monotonic_us());
        EXPECT_EQ(s.flash_count, toggle);
    }
    scripted_clock_set(START_US + 1000000, 5);
    lights_flash_step(s, monotonic_us());
    EXPECT_EQ(s.flash_pending, 0);
    EXPECT_EQ(s.flash_count, 0);
    EXPECT_EQ(s.flash_done, 1);
    EXPECT_EQ(s.flash_timer, START_US + 1000005) << "from after the toggle";
}

TEST_F(LightRules, IdleLampsStayOffAndEvaluationsKeepTheirCadence)
{
    // Passes every 10 ms: each evaluation comes at the first pass more than 250 ms after the
    // one before, so they fall on 260000, 520000, ...: a rule that caught up on the late
    // passes (timer += interval) would evaluate at 260000, 510000, 760000, ...
    std::string evaluations;
    // An evaluation is recognised by its renewed timer, since with no code and the lights off it
    // changes no lamp. After the one at 260000, the pass at 510000 is exactly 250000 us later and
    // does not act; the pass at 520000 does.
    std::int64_t last = s.signal_timer;
    for (std::int64_t t = 0; t <= 1850000; t += 10000) {
        at(t);
        pass();
        if (s.signal_timer != last) {
            last = s.signal_timer;
            evaluations += std::to_string(last - START_US) + " ";
        }
        ASSERT_EQ(lamps(), "0000") << "at " << t;
    }
    EXPECT_EQ(evaluations, "260000 520000 780000 1040000 1300000 1560000 1820000 ");
}

TEST_F(LightRules, LampsOnWithSpeedFlashFiveTimesThenStayOn)
{
    at(200000); // more than a flash interval after start-up: the first toggle comes at once
    ccvs_in(1, 100);
    pass();
    EXPECT_EQ(lamps(), "1111");
    EXPECT_EQ(s.flash_count, 1);
    // Toggles at 325001, 450002, 575003, 700004 (passes every 1 ms).
    EXPECT_EQ(run(201000, 1500000, 1000), "1001 1111 1001 1111");
    EXPECT_EQ(s.flash_done, 1);
    EXPECT_EQ(s.flash_pending, 0);
    // Speed is still non-zero and the lights are still on, so `flash_done` is what holds back
    // another sequence.
    ccvs_in(1, 200);
    EXPECT_EQ(run(1501000, 2500000, 1000), "") << "no second sequence without a switch-off";
}

TEST_F(LightRules, FlashWaitsForOneIntervalAfterStartUp)
{
    at(50000);
    ccvs_in(1, 100);
    pass();
    EXPECT_EQ(lamps(), "1001") << "LED2 and LED3 stay off until the first toggle";
    at(125000);
    pass();
    EXPECT_EQ(lamps(), "1001");
    at(125001);
    pass();
    EXPECT_EQ(lamps(), "1111");
}

// The pair is already on, so the first toggle turns it off. Passes at 626000, 752000 and 878000
// show on, off, on. The fifth toggle, at 1004000, turns it off, but the same pass brings back the
// steady lamps, so no entry appears.
TEST_F(LightRules, FlashFromSteadyOnShowsTwoDarkPeriods)
{
    at(10000);
    ccvs_in(1, 0);
    pass();
    EXPECT_EQ(lamps(), "1111");
    at(500000);
    ccvs_in(1, 40);
    pass();
    EXPECT_EQ(lamps(), "1001");
    // Toggles 2..5; the fifth turns the pair off and the steady rule on again.
    EXPECT_EQ(run(501000, 1500000, 1000), "1111 1001 1111");
    EXPECT_EQ(s.flash_done, 1);
}

TEST_F(LightRules, SwitchOffDuringFlashEndsItAndANewOneIsComplete)
{
    at(200000);
    ccvs_in(1, 100);
    pass();
    at(330000);
    pass();
    EXPECT_EQ(s.flash_count, 2);
    ccvs_in(0, 100);
    pass();
    EXPECT_EQ(lamps(), "0000");
    EXPECT_EQ(s.flash_count, 0);
    at(400000);
    // The last toggle was at 330000, so the new sequence cannot toggle until after 455000. From
    // the dark pair its five toggles then show as on, off, on, off, on, with none left out because
    // of the two already made.
    ccvs_in(1, 100);
    pass();
    EXPECT_EQ(lamps(), "1001") << "not yet an interval since the last toggle";
    EXPECT_EQ(run(401000, 2000000, 1000), "1111 1001 1111 1001 1111");
}

TEST_F(LightRules, VeryOldFlashTimerStillTogglesAtOnce)
{
    // The low 32 bits of this value are all zero, so an elapsed time cut to 32 bits would look
    // like no time at all and the flash would not start.
    const std::int64_t long_ago = std::int64_t{1} << 32; // more than 2^31 us: 71 minutes
    at(long_ago);
    ccvs_in(1, 100);
    pass();
    EXPECT_EQ(s.flash_count, 1);
    EXPECT_EQ(lamps(), "1111");
}

// `lamps` has one entry per evaluation up to `to_us`: with passes every 1 ms they fall on 251000,
// 502000, 753000 and 1004000, so a run to 1100000 shows four and one to 800000 shows three.
struct BlinkCase {
    const char *what;
    bool lamps_on; // lights switched on (speed 0, no flash) before the code comes
    std::uint8_t code;
    std::int64_t to_us;
    const char *lamps; // the lamps after each pass that changed them
    bool left, right;  // the blink flags at the end
};

void PrintTo(const BlinkCase &c, std::ostream *os)
{
    *os << c.what;
}

class Blink : public LightRules, public testing::WithParamInterface<BlinkCase> {};

// Evaluations at 250001 and every > 250 ms after: each inverts the lamps under blink control,
// starting from their steady value.
TEST_P(Blink, StartsByInvertingTheSteadyLampsAndKeepsTheCadence)
{
    const BlinkCase c = GetParam();
    at(10000);
    if (c.lamps_on)
        ccvs_in(1, 0);
    pass();
    oel_in(c.code);
    EXPECT_EQ(run(20000, c.to_us, 1000), c.lamps);
    EXPECT_EQ(s.left_signal, c.left);
    EXPECT_EQ(s.right_signal, c.right);
}

INSTANTIATE_TEST_SUITE_P(Signals, Blink,
                         testing::Values(BlinkCase{"left_with_lamps_on", true, SIGNAL_LEFT, 1100000,
                                                   "0111 1111 0111 1111", true, false},
                                         BlinkCase{"right_with_lamps_off", false, SIGNAL_RIGHT,
                                                   1100000, "0001 0000 0001 0000", false, true},
                                         BlinkCase{"hazard_in_step", false, SIGNAL_HAZARD, 800000,
                                                   "1001 0000 1001", true, true}),
                         [](const auto &info) { return std::string(info.param.what); });

// LED4 takes the new value of LED1 when it joins. Inverting its own steady off would give "0001"
// at 502000 and leave the two sides blinking in opposition.
TEST_F(LightRules, HazardAfterLeftJoinsWithTheInverseOfLed1)
{
    oel_in(SIGNAL_LEFT);
    at(251000);
    pass();
    EXPECT_EQ(lamps(), "1000");
    oel_in(SIGNAL_HAZARD);
    at(502000);
    pass();
    EXPECT_EQ(lamps(), "0000");
    at(753000);
    pass();
    EXPECT_EQ(lamps(), "1001");
}

TEST_F(LightRules, LeftThenRightHandsOver)
{
    ccvs_in(1, 0);
    pass();
    oel_in(SIGNAL_LEFT);
    at(251000);
    pass();
    EXPECT_EQ(lamps(), "0111");
    oel_in(SIGNAL_RIGHT);
    at(502000);
    pass();
    EXPECT_EQ(lamps(), "1110") << "LED1 back to steady, LED4 starts by going off";
}

// A lamp whose blink flag is set takes no steady value from the switch. Switching on shows "1111"
// because LED1 was held lit; switching off then shows which lamp is held.
TEST_F(LightRules, HoldCodeFreezesBlinkingLampsEvenAcrossTheSwitch)
{
    oel_in(SIGNAL_LEFT);
    at(251000);
    pass();
    ASSERT_EQ(lamps(), "1000");
    oel_in(SIGNAL_HOLD);
    EXPECT_EQ(run(252000, 1500000, 1000), "");
    ccvs_in(1, 0);
    pass();
    EXPECT_EQ(lamps(), "1111");
    ccvs_in(0, 0);
    pass();
    EXPECT_EQ(lamps(), "1000") << "LED1 holds; the others follow the switch";
    EXPECT_EQ(s.left_signal, 1);
}

TEST_F(LightRules, HoldCodeWithNothingBlinkingChangesNothing)
{
    ccvs_in(1, 0);
    oel_in(SIGNAL_HOLD);
    EXPECT_EQ(run(1000, 1000000, 1000), "1111");
    EXPECT_EQ(s.left_signal, 0);
    EXPECT_EQ(s.right_signal, 0);
}

TEST_F(LightRules, OtherCodesEndBlinkingInTheSamePass)
{
    for (std::uint8_t code :
         {std::uint8_t{0}, std::uint8_t{3}, std::uint8_t{7}, std::uint8_t{13}}) {
        // Starts each code from a fresh state with the clock back at the start; otherwise the
        // timers and flags of the previous code would carry over.
        SetUp();
        ccvs_in(1, 0);
        pass();
        oel_in(SIGNAL_HAZARD);
        at(251000);
        pass();
        ASSERT_EQ(lamps(), "0110");
        oel_in(code);
        at(502000);
        pass();
        EXPECT_EQ(lamps(), "1111") << "code " << int(code);
        EXPECT_EQ(s.left_signal + s.right_signal, 0) << "code " << int(code);
    }
}

// LED1 is in its dark half when the lights go off, so all four lamps are dark. The next evaluation
// inverts LED1 from there and it lights alone.
TEST_F(LightRules, SwitchOffWhileBlinkingLeavesTheBlinkerBlinking)
{
    ccvs_in(1, 0);
    pass();
    oel_in(SIGNAL_LEFT);
    at(251000);
    pass();
    ASSERT_EQ(lamps(), "0111");
    ccvs_in(0, 0);
    pass();
    EXPECT_EQ(lamps(), "0000");
    at(502000);
    pass();
    EXPECT_EQ(lamps(), "1000");
}

// LED4 follows the blink and the pair the flash, each on its own timer: 251000 darkens LED4,
// 326000 the pair, 452000 relights the pair and 502000 LED4. At 704000 the fifth toggle and the
// steady rule leave the pair on.
TEST_F(LightRules, BlinkingAndFlashRunSideBySide)
{
    at(200000);
    ccvs_in(1, 100);
    oel_in(SIGNAL_RIGHT);
    pass();
    // Right blink at 251000, 502000, 753000, 1004000; flash toggles 2..5 at 326000, 452000,
    // 578000 and 704000 (passes every 1 ms).
    EXPECT_EQ(run(201000, 1200000, 1000), "1110 1000 1110 1111 1001 1111 1110 1111");
    EXPECT_EQ(s.flash_done, 1);
}

// The pass at 300000 is past both intervals, so the record has a flash under way and LED1 blinking
// when `lights_apply` runs once more; it must not invert or count anything again.
TEST_F(LightRules, ApplyIsIdempotent)
{
    ccvs_in(1, 100);
    oel_in(SIGNAL_LEFT);
    at(300000);
    pass();
    const LightState once = s;
    lights_apply(s);
    EXPECT_EQ(std::memcmp(&once, &s, sizeof s), 0);
}

// The extra 1 us is there because the rules act strictly after their interval; waking at 250000
// would find nothing to do. The flash timer counts only while a flash is pending.
TEST_F(LightRules, NextDueIsTheEarlierOfSignalAndRunningFlash)
{
    EXPECT_EQ(lights_next_due_us(s), s.signal_timer + 250001);
    ccvs_in(1, 100);
    EXPECT_EQ(lights_next_due_us(s), s.flash_timer + 125001);
    // Puts the signal due time at `flash_timer` + 50001, ahead of the flash at + 125001, so the
    // other side of the comparison is taken.
    s.signal_timer = s.flash_timer - 200000;
    EXPECT_EQ(lights_next_due_us(s), s.signal_timer + 250001);
}

// Random inputs at random times: the record's invariants hold after every pass.
TEST_F(LightRules, InvariantsHoldUnderRandomInputs)
{
    // The fixed seed makes a failing sequence repeat on the next run.
    std::mt19937 rng(1939);
    std::int64_t t = 0;
    for (int i = 0; i < 20000; i++) {
        // Gaps of 0 to 150000 us fall on both sides of the flash interval, and several add up to a
        // signal interval.
        t += std::uniform_int_distribution<int>(0, 150000)(rng);
        at(t);
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
        case 0:
            // A speed of 0 or 1 makes standing still as likely as moving; a full 16-bit value
            // would hardly ever be zero.
            ccvs_in(static_cast<std::uint8_t>(rng() & 3), static_cast<std::uint16_t>(rng() & 1));
            break;
        case 1:
            oel_in(static_cast<std::uint8_t>(rng() & 15));
            break;
        default:
            break;
        }
        pass();
        for (auto led : s.led)
            ASSERT_LE(led, 1);
        ASSERT_TRUE(!s.flash_pending || s.lights_active);
        ASSERT_FALSE(s.flash_done && s.flash_pending);
        ASSERT_TRUE(s.flash_pending || s.flash_count == 0);
        // The fifth toggle resets the count within its own call, so 5 is not seen after a pass.
        ASSERT_LE(s.flash_count, 4);
        ASSERT_LE(s.signal_code, 15);
        ASSERT_EQ(s.led[1], s.led[2]) << "the pair always moves together";
    }
}

} // namespace
