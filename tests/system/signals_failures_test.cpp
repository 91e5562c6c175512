// How the node ends and how it copes with its interface: signals, the usage line, an
// interface that appears late, one that goes away.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "frame_log.h"
#include "leds.h"
#include "node_fixture.h"

namespace systest {
namespace {

class StopSignal : public NodeTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, EndsWithStatus0AndEveryEntryInTheLog)
{
    start_node();
    wait_running();
    send(ccvs_frame(1, 0));
    for (unsigned i = 0; i < 40; ++i) {
        send(make_frame(CAN_EFF_FLAG | (0x18FF1000U + i), {static_cast<std::uint8_t>(i), 0x55}, 8,
                        0xAA));
    }
    sync();
    const Micros stopping = now_us();
    EXPECT_EQ(stop_node(GetParam()), 0);
    EXPECT_LT(now_us() - stopping, 2 * kGenerousUs) << "a signal ends the wait at once";
    expect_frame_log(sent_frames(), now_us());
    EXPECT_EQ(node.err(), "");
    // Nothing is undone at the stop: the outputs keep their last duty.
    EXPECT_EQ(duty_texts(), (std::array<std::string, 4>{"100", "100", "100", "100"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

struct RefusedArguments {
    const char *name;
    std::vector<std::string> args;
    std::string reason; // on standard error, after the usage line on standard output
};

void PrintTo(const RefusedArguments &c, std::ostream *os)
{
    *os << c.name;
}

class Usage : public ::testing::TestWithParam<RefusedArguments> {};

TEST_P(Usage, PrintsUsageAndEndsWithStatus1WithoutTouchingTheLog)
{
    write_file(kFrameLog, "kept\n");
    NodeProcess node;
    node.start(GetParam().args);
    const auto status = node.wait_exit(kLongWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
    EXPECT_EQ(node.out(), "Usage " + lightnode_path() + " [can_interface]\n");
    EXPECT_EQ(node.err(), GetParam().reason);
    EXPECT_EQ(read_file(kFrameLog), "kept\n") << "the log is not opened";
    std::filesystem::remove(kFrameLog);
}

const std::string kTooLong = "lightnode: interface name longer than 15 characters\n";
const std::string kOneName = "lightnode: one interface name only\n";
const std::string kUnknownX = "lightnode: unknown option -x\n";

INSTANTIATE_TEST_SUITE_P(
    Arguments, Usage,
    ::testing::Values(
        RefusedArguments{"NoInterfaceName", {}, ""},
        RefusedArguments{"SixteenCharacters", {"vcan0vcan0vcan0v"}, kTooLong},
        RefusedArguments{"FarTooLong", {std::string(300, 'v')}, kTooLong},
        RefusedArguments{"TwoNames", {"vcan0", "vcan0"}, kOneName},
        RefusedArguments{"TwoNamesTheFirstTooLong", {"vcan0vcan0vcan0v", "vcan0"}, kOneName},
        RefusedArguments{"AnEmptySecondArgument", {"vcan0", ""}, kOneName},
        RefusedArguments{"UnknownOption", {"-x"}, kUnknownX},
        RefusedArguments{"UnknownOptionBeforeAName", {"-x", "vcan0"}, kUnknownX},
        RefusedArguments{
            "UnknownLongOption", {"--verbose"}, "lightnode: unknown option --verbose\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Tests that create and remove CAN interfaces of their own, leaving vcan0 alone.
class InterfaceChanges : public NodeTest {
protected:
    void SetUp() override
    {
        remove_interfaces();
        NodeTest::SetUp();
    }
    void TearDown() override
    {
        NodeTest::TearDown();
        remove_interfaces();
    }
    static void remove_interfaces()
    {
        for (const char *name : {"vcan1", "vcanbody1", "vcanbody12", "vcanbody1234567"}) {
            if (std::filesystem::exists(std::string("/sys/class/net/") + name)) {
                shell(std::string("ip link del dev ") + name);
            }
        }
    }
    // Creates the interface already up: a node that binds while it is down would fail its read.
    void add_interface(const std::string &name)
    {
        shell("ip link add dev " + name + " up type vcan");
        bus = std::make_unique<Bus>(name);
    }
};

TEST_F(InterfaceChanges, MissingInterfaceIsRetriedAfter3SecondsAndJoinedWhenItAppears)
{
    write_file(kFrameLog, "an old entry\n");
    started_us = now_us();
    node.start({"vcan1"});
    // The log is emptied before the first bind, so once it is empty the node is at its first
    // attempt; give that attempt time to fail. The old entry moves to the kept log before the
    // new log is made, so for a moment there is no file.
    bool emptied = false;
    for (int i = 0; i < 800 && !emptied; ++i) {
        std::error_code missing;
        emptied = std::filesystem::file_size(kFrameLog, missing) == 0 && !missing;
        if (!emptied)
            pause_ms(10);
    }
    ASSERT_TRUE(emptied) << "the log was not emptied while the interface is missing";
    pause_ms(1000);
    ASSERT_FALSE(node.wait_exit(std::chrono::milliseconds(0)).has_value()) << "the node waits";

    add_interface("vcan1");
    const Micros appeared = now_us();
    const std::size_t claim = expect_frame(0, is_node_claim, "first claim once vcan1 is there");
    const BusFrame first = bus->at(claim);
    EXPECT_EQ(first.frame.can_id, CAN_EFF_FLAG | 0x18EEFF7FU);
    EXPECT_GE(first.time_us - started_us, 3'000'000)
        << "the second attempt comes 3 s after the first";
    EXPECT_LT(first.time_us - appeared, 3'000'000 + 2 * kGenerousUs)
        << "and joins within a few seconds";
    first_claim = claim;
    const std::size_t lighting = wait_running();
    EXPECT_EQ(bus->at(lighting).frame.can_id, CAN_EFF_FLAG | 0x1CFE407FU);

    const std::string out = node.out();
    const std::size_t failed = out.find("Failed to create socket\n");
    const std::size_t created = out.find("Socket created\n");
    ASSERT_NE(failed, std::string::npos) << out;
    ASSERT_NE(created, std::string::npos) << out;
    EXPECT_EQ(failed, 0U) << out;
    EXPECT_LT(failed, created);
    EXPECT_EQ(node.err(), "lightnode: bind vcan1: No such device\n")
        << "the reason once, not at every attempt";
    EXPECT_EQ(stop_node(SIGTERM), 0);
}

// The node's interface is there but down when the node starts (on the controllers: can0 set
// down, as before networkd brings it up): one line, no claim, no end; once it is up the node
// claims, within a retry.
class LinkDown : public NodeTest {
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        shell("ip link set dev " + node_interface() + " down");
    }
    void TearDown() override
    {
        NodeTest::TearDown();
        shell_status("ip link set dev " + node_interface() + " up");
    }
    std::string waiting_line() const
    {
        return "lightnode: " + node_interface() + " is down; waiting for it to come up\n";
    }
};

TEST_F(LinkDown, OneLineThenTheClaimOnceTheLinkIsUp)
{
    node.start({node_interface()});
    ASSERT_TRUE(node.wait_stderr_contains(waiting_line(), kLongWait)) << "stderr: " << node.err();
    // Two more tries at least (3 s apart) without a second line, a claim or an end.
    pause_ms(6500);
    ASSERT_TRUE(node.running()) << describe_status(*node.wait_exit(std::chrono::milliseconds(0)))
                                << "; stderr: " << node.err();
    EXPECT_EQ(bus->size(), 0U) << "nothing from the node while its link is down\n"
                               << describe(bus->frames());

    shell("ip link set dev " + node_interface() + " up");
    const Micros up = now_us();
    first_claim = expect_frame(0, is_node_claim, "first claim once the link is up");
    EXPECT_EQ(bus->at(first_claim).frame.can_id, CAN_EFF_FLAG | 0x18EEFF7FU);
    EXPECT_LT(bus->at(first_claim).time_us - up, 3'000'000 + 2 * kGenerousUs)
        << "within a retry of the link coming up";
    // Its claim and Lighting Data went out: the socket kept no error from its time down. (On
    // vcan the test's own socket keeps one, so no Request here.)
    wait_running();
    EXPECT_EQ(node.err(), waiting_line()) << "one line for the whole wait";
    const std::string out = node.out();
    EXPECT_EQ(out.rfind("Socket created\n", 0), 0U) << "the socket was there all along: " << out;
    EXPECT_EQ(stop_node(SIGTERM), 0);
}

// A stop while the node waits for CAN support, for its interface or for the link: status 0,
// nothing more said, the log opened and closed in order.
struct StopInAWait {
    const char *name;
    int signal;
};

void PrintTo(const StopInAWait &c, std::ostream *os)
{
    *os << c.name;
}

const auto kStopSignals = ::testing::Values(
    StopInAWait{"SIGTERM", SIGTERM}, StopInAWait{"SIGINT", SIGINT}, StopInAWait{"SIGHUP", SIGHUP});
const auto kStopName = [](const auto &info) { return std::string(info.param.name); };

// Starts the node on `iface`, waits for `line` on its standard error and sends the signal:
// status 0, no other line, an empty log.
void expect_stop_in_wait(NodeProcess &node, const std::string &iface, const std::string &line,
                         int signal)
{
    write_file(kFrameLog, "an old entry\n");
    node.start({iface});
    ASSERT_TRUE(node.wait_stderr_contains(line, kLongWait)) << "stderr: " << node.err();
    pause_ms(200); // into the wait between tries
    node.signal(signal);
    const auto status = node.wait_exit(kLongWait);
    ASSERT_TRUE(status.has_value()) << "the node did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    EXPECT_EQ(node.err(), line);
    EXPECT_EQ(node.out().find("Socket created"), std::string::npos) << node.out();
    EXPECT_EQ(read_file(kFrameLog), "") << "the log made at start-up, nothing in it";
}

class StopWaitingForTheInterface : public NodeTest,
                                   public ::testing::WithParamInterface<StopInAWait> {};

TEST_P(StopWaitingForTheInterface, EndsWithStatus0)
{
    expect_stop_in_wait(node, "vcan9", "lightnode: bind vcan9: No such device\n",
                        GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWaitingForTheInterface, kStopSignals, kStopName);

class StopWaitingForTheLink : public LinkDown, public ::testing::WithParamInterface<StopInAWait> {};

TEST_P(StopWaitingForTheLink, EndsWithStatus0)
{
    expect_stop_in_wait(node, node_interface(), waiting_line(), GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWaitingForTheLink, kStopSignals, kStopName);

// Standard error as journald's stream, named by JOURNAL_STREAM as systemd does (a shell sets it
// to the device and inode of its own standard error, the node's pipe, and becomes the node):
// each line begins with its priority. Another value leaves the lines as they are.
struct JournalCase {
    const char *name;
    std::string args;       // for the shell
    bool named;             // JOURNAL_STREAM names standard error; otherwise another file
    std::string first_line; // the node's first line on standard error
    bool ends;              // ends by itself with status 1; otherwise stopped with SIGTERM
};

void PrintTo(const JournalCase &c, std::ostream *os)
{
    *os << c.name;
}

class JournalStream : public NodeTest, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(JournalStream, PrefixesThePriorityOnlyWhenStandardErrorIsTheJournal)
{
    const JournalCase &c = GetParam();
    const std::string stream =
        c.named ? "$(stat -L -c %d:%i /proc/self/fd/2)" : "$(stat -L -c %d:%i /proc/self/fd/0)";
    node.start_program("sh", {"-c", "JOURNAL_STREAM=" + stream + " exec " + lightnode_path() + " " +
                                        c.args + " </dev/null"});
    if (c.ends) {
        const auto status = node.wait_exit(kLongWait);
        ASSERT_TRUE(status.has_value()) << "the node did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
        EXPECT_EQ(node.err(), c.first_line);
        return;
    }
    ASSERT_TRUE(node.wait_stderr_contains(c.first_line, kLongWait)) << "stderr: " << node.err();
    EXPECT_EQ(stop_node(SIGTERM), 0);
    EXPECT_EQ(node.err(), c.first_line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, JournalStream,
    ::testing::Values(
        JournalCase{"WarningOnTheJournal", "vcan9", true,
                    "<4>lightnode: bind vcan9: No such device\n", false},
        JournalCase{"WarningElsewhere", "vcan9", false, "lightnode: bind vcan9: No such device\n",
                    false},
        JournalCase{"ErrorOnTheJournal", "-x", true, "<3>lightnode: unknown option -x\n", true},
        JournalCase{"ErrorElsewhere", "-x", false, "lightnode: unknown option -x\n", true}),
    [](const auto &info) { return std::string(info.param.name); });

// Interfaces whose names begin alike: a node that cut the name it was given would join another
// bus than the one it was given.
struct NameCase {
    const char *name;
    std::string interface; // the node's argument
    bool joins;            // false: refused as too long
};

void PrintTo(const NameCase &c, std::ostream *os)
{
    *os << c.name;
}

class InterfaceNames : public InterfaceChanges, public ::testing::WithParamInterface<NameCase> {};

TEST_P(InterfaceNames, TheWholeNameUpTo15CharactersIsUsedAndALongerOneRefused)
{
    const NameCase &c = GetParam();
    const std::vector<std::string> present = {"vcanbody1", "vcanbody12", "vcanbody1234567"};
    std::vector<std::unique_ptr<Bus>> listeners;
    for (const std::string &name : present) {
        shell("ip link add dev " + name + " up type vcan");
        listeners.push_back(std::make_unique<Bus>(name));
    }
    write_file(kFrameLog, "kept\n");
    node.start({c.interface});

    if (c.joins) {
        const auto joined = std::find(present.begin(), present.end(), c.interface);
        ASSERT_NE(joined, present.end());
        const Bus &own = *listeners[static_cast<std::size_t>(joined - present.begin())];
        const auto claim = own.wait_for(0, is_node_claim, kLongWait);
        ASSERT_TRUE(claim) << "no claim on " << c.interface << "; stderr: " << node.err();
        EXPECT_EQ(own.at(*claim).frame.can_id, CAN_EFF_FLAG | 0x18EEFF7FU);
        ASSERT_TRUE(own.wait_for(*claim, is_lighting_data, kLongWait)) << "no Lighting Data";
        pause_ms(300);
        EXPECT_EQ(stop_node(SIGTERM), 0);
        EXPECT_EQ(node.err(), "");
    } else {
        const auto status = node.wait_exit(kLongWait);
        ASSERT_TRUE(status.has_value()) << "the node did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
        EXPECT_EQ(node.out(), "Usage " + lightnode_path() + " [can_interface]\n");
        EXPECT_EQ(node.err(), kTooLong);
        EXPECT_EQ(read_file(kFrameLog), "kept\n") << "the log is not opened";
        pause_ms(300);
    }
    for (std::size_t i = 0; i < present.size(); ++i) {
        if (c.joins && present[i] == c.interface)
            continue;
        EXPECT_EQ(listeners[i]->size(), 0U) << "frames on " << present[i] << "\n"
                                            << describe(listeners[i]->frames());
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, InterfaceNames,
                         ::testing::Values(NameCase{"Nine", "vcanbody1", true},
                                           NameCase{"Ten", "vcanbody12", true},
                                           NameCase{"Fifteen", "vcanbody1234567", true},
                                           NameCase{"Sixteen", "vcanbody12345678", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Interfaces the node cannot bind: it keeps trying every 3 s and says why once.
struct Unbindable {
    const char *name;
    std::string interface;
    std::string reason;
};

void PrintTo(const Unbindable &c, std::ostream *os)
{
    *os << c.name;
}

class BindRefused : public NodeTest, public ::testing::WithParamInterface<Unbindable> {};

TEST_P(BindRefused, KeepsTryingAndGivesTheReasonOnce)
{
    node.start({GetParam().interface});
    ASSERT_TRUE(node.wait_output(
        [](const std::string &out, const std::string &) {
            return count_of(out, "Failed to create socket\n") >= 2;
        },
        kLongWait))
        << "stdout: " << node.out();
    ASSERT_TRUE(node.running()) << node.err();
    EXPECT_EQ(node.err(),
              "lightnode: bind " + GetParam().interface + ": " + GetParam().reason + "\n");
    EXPECT_EQ(node.out().find("Socket created"), std::string::npos) << node.out();
    EXPECT_EQ(bus->size(), 0U) << "nothing on vcan0\n" << describe(bus->frames());
    // Stopped by the fixture (SIGTERM in the wait: status 0).
}

INSTANTIATE_TEST_SUITE_P(Interfaces, BindRefused,
                         ::testing::Values(Unbindable{"Loopback", "lo", std::strerror(ENODEV)},
                                           Unbindable{"Missing", "vcan9", std::strerror(ENODEV)},
                                           Unbindable{"Empty", "", std::strerror(ENODEV)}),
                         [](const auto &info) { return std::string(info.param.name); });

// CAN support is not in the kernel yet when the node starts, as on a board whose CAN modules
// load late: the VM unloads them and loads them again from its module directory. The
// controllers' drivers need only can-dev, which stays, and so can0 and can1 stay too.
class CanSupportLate : public NodeTest {
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        bus.reset(); // no CAN socket of ours may hold the modules
        shell("ip link del dev vcan0 && rmmod can_j1939 can_raw vcan can");
    }
    void TearDown() override
    {
        if (!bus) {
            // Failed on the way: the VM's other tests need CAN support and vcan0 back.
            shell_status(kLoadCanSupport);
            bus = std::make_unique<Bus>(interface_);
        }
        NodeTest::TearDown();
    }

    // Loads in the VM's order every module that is missing, and brings vcan0 up.
    static constexpr const char *kLoadCanSupport =
        "set -e; dir=/usr/lib/lightnode-vm/modules; while read -r m; do "
        "grep -q \"^$(echo $m | tr - _) \" /proc/modules || insmod $dir/$m.ko; done <$dir/order; "
        "[ -e /sys/class/net/vcan0 ] || ip link add dev vcan0 up type vcan";
};

TEST_F(CanSupportLate, NodeStartedWithoutCanSupportJoinsOnceItIsLoaded)
{
    write_file(kFrameLog, "an old entry\n");
    node.start({node_interface()});
    const std::string reason = "lightnode: CAN socket: " + std::string(std::strerror(EAFNOSUPPORT));
    ASSERT_TRUE(node.wait_stderr_contains(reason, kLongWait)) << "stderr: " << node.err();
    // Load right after a failed attempt: the next one comes 3 s later and finds everything.
    const auto failures = [&](int n) {
        return node.wait_output(
            [n](const std::string &out, const std::string &) {
                return count_of(out, "Failed to create socket\n") >= n;
            },
            kLongWait);
    };
    ASSERT_TRUE(failures(2)) << "stdout: " << node.out();
    ASSERT_TRUE(node.running()) << "the node waits for CAN support";
    shell(kLoadCanSupport);
    const Micros loaded = now_us();
    bus = std::make_unique<Bus>(interface_);

    const std::size_t claim = expect_frame(0, is_node_claim, "first claim once CAN is loaded");
    EXPECT_EQ(bus->at(claim).frame.can_id, CAN_EFF_FLAG | 0x18EEFF7FU);
    EXPECT_LT(bus->at(claim).time_us - loaded, 6'000'000) << "joined within 6 s";
    first_claim = claim;
    wait_running();
    EXPECT_EQ(node.err(), reason + "\n") << "the reason once, not at every attempt";
    const std::string out = node.out();
    const std::size_t created = out.find("Socket created\n");
    ASSERT_NE(created, std::string::npos) << out;
    EXPECT_GE(count_of(out.substr(0, created), "Failed to create socket\n"), 2) << out;
    EXPECT_EQ(out.rfind("Failed to create socket\n", 0), 0U) << out;
    EXPECT_EQ(stop_node(SIGTERM), 0);
}

TEST_F(CanSupportLate, ASignalInTheWaitForCanSupportEndsTheNodeWithStatus0)
{
    const std::string reason =
        "lightnode: CAN socket: " + std::string(std::strerror(EAFNOSUPPORT)) + "\n";
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        NodeProcess waiting;
        expect_stop_in_wait(waiting, node_interface(), reason, signal);
    }
    shell(kLoadCanSupport);
    bus = std::make_unique<Bus>(interface_);
}

struct LostInterface {
    const char *name;
    const char *command;
    std::vector<int> errors; // what the read may report: a deleted interface goes down first
};

void PrintTo(const LostInterface &c, std::ostream *os)
{
    *os << c.name;
}

class InterfaceLost : public InterfaceChanges,
                      public ::testing::WithParamInterface<LostInterface> {};

TEST_P(InterfaceLost, FailedReadReportsCanReadAndEndsWithStatus1)
{
    add_interface("vcan1");
    start_node({"vcan1"});
    wait_running();
    for (std::uint8_t i = 0; i < 3; ++i)
        send(make_frame(0x100U + i, {i, i, i}, 3));
    sync();
    const std::vector<BusFrame> sent = sent_frames();
    shell(GetParam().command);
    const auto status = node.wait_exit(kLongWait);
    ASSERT_TRUE(status.has_value()) << "the node did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
    // Mostly the read finds the interface gone; when a Lighting Data falls due between the
    // interface going down and the node's wake-up, its write fails first, and that ends the
    // node as a failed send does.
    std::vector<std::string> reports;
    for (int error : GetParam().errors) {
        reports.push_back(std::string("CAN read: ") + std::strerror(error) + "\n");
        reports.push_back(std::string("lightnode: could not sent initial request: ") +
                          std::strerror(error) + "\n");
    }
    EXPECT_NE(std::find(reports.begin(), reports.end(), node.err()), reports.end()) << node.err();
    expect_frame_log(sent, now_us());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, InterfaceLost,
    ::testing::Values(LostInterface{"Deleted", "ip link del dev vcan1", {ENETDOWN, ENODEV}},
                      LostInterface{"SetDown", "ip link set dev vcan1 down", {ENETDOWN}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace systest
