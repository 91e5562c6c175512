// Output faults: the real node on vcan0 inside the VM while its standard output does not drain,
// its log's disk fills, it is restarted, and its log grows past its bound.
//
// Run as root inside tools/vm/run-in-vm, with lightnode and lightnode_small_log (the node built
// with a 64 KiB log bound) on PATH.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "frame_log.h"
#include "j1939_peer.h"
#include "leds.h"
#include "node_fixture.h"
#include "node_process.h"

namespace faults {
namespace {

using namespace systest;
using namespace std::chrono_literals;

// The Restart fixture deletes this path before and after each of its tests, so a kept log never
// leaks from one test into the next.
const std::string kKeptLog = kFrameLog + ".1";

// Gives the first match in PATH order and throws when there is none, so a missing program stops
// the test's setup with its name in the message.
std::string program_on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        // An empty PATH entry is passed over; otherwise the candidate would become "/" plus the
        // name, a file in the root directory.
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    throw std::runtime_error(name + " not found on PATH");
}

// The node as a child whose standard output and error go where the test says, not to a pipe
// that the support library drains.
class ChildNode {
public:
    ChildNode() = default;
    ChildNode(const ChildNode &) = delete;
    ChildNode &operator=(const ChildNode &) = delete;
    // Kills and reaps a child that a failed assertion left running. Once status_ is set the child
    // has been reaped and the system may give its pid to another process, so no signal is sent
    // then.
    ~ChildNode()
    {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait_exit(5s);
        }
    }

    void start(int out_fd, int err_fd)
    {
        // Looked up before the fork, so that the child does nothing but system calls until the
        // exec. If another thread held the heap lock at the fork, an allocation in the child could
        // hang.
        const std::string binary = lightnode_path();
        const pid_t pid = fork();
        if (pid < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            const int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            // dup2 leaves the copies without the close-on-exec flag. Descriptors opened with
            // O_CLOEXEC therefore vanish at the exec while 0, 1 and 2 stay, and the node never
            // holds the reading end of its own pipe.
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            // The signal mask survives both fork and exec. Emptying it makes sure that a signal
            // blocked in the test process still reaches the node.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execl(binary.c_str(), binary.c_str(), "vcan0", static_cast<char *>(nullptr));
            // _exit skips the exit handlers and buffered output inherited from the test process. A
            // failed exec shows up as exit status 127.
            _exit(127);
        }
        pid_ = pid;
    }
    // Needs a started child: kill takes a pid of -1 as every process the caller may signal.
    void signal(int signal_number) const { ::kill(pid_, signal_number); }
    // Not const, because the look itself may reap the child and store its status.
    bool running() { return !wait_exit(0ms); }
    // Wait status once the child has ended, polling up to `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        // The status is kept because a child can be reaped only once, and later calls return the
        // stored value. waitpid comes before the deadline check, so a timeout of 0 ms still looks
        // once. An empty result means the child was still running at the deadline.
        while (!status_) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = status;
            else if (std::chrono::steady_clock::now() >= end)
                break;
            else
                std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Reads what `fd` has now, waiting at most `timeout` for the first byte.
std::string read_available(int fd, std::chrono::milliseconds timeout)
{
    std::string text;
    pollfd ready{fd, POLLIN, 0};
    int wait_ms = static_cast<int>(timeout.count());
    // A closed far end with nothing left to read reports POLLHUP without POLLIN and ends the loop,
    // as a timeout does. In both cases the text read so far is returned, which may be empty.
    while (poll(&ready, 1, wait_ms) == 1 && (ready.revents & POLLIN)) {
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
        // Only the first poll waits; later ones take what is already there, so a steady writer is
        // not waited for between chunks.
        wait_ms = 0;
    }
    return text;
}

// The log holds an entry for each of `frames`, in order, none torn, and nothing else.
void expect_entries_for(const std::string &content, const std::vector<BusFrame> &frames)
{
    std::string rest;
    const std::vector<LogEntry> entries = parse_frame_log(content, &rest);
    EXPECT_EQ(rest, "") << "the log ends with a whole entry";
    // Checked before the loop, which indexes both vectors with the same i. A failed ASSERT leaves
    // only this function, and the calling test goes on.
    ASSERT_EQ(entries.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(entries[i].frame_line, expected_frame_line(frames[i].frame))
            << "entry " << i << " of " << frames.size();
        ASSERT_EQ(entries[i].time_line.size(), 24U) << entries[i].time_line;
    }
}

bool is_request(const BusFrame &f)
{
    // The shift drops the source address, and the mask drops the priority, the flag bits and the
    // destination address. For example 0x98EAFF21 >> 8 is 0x98EAFF, and masked with 0x3FF00 it
    // gives 0x0EA00, the Request PGN, whichever address was asked.
    return f.own && ((f.frame.can_id >> 8) & 0x3FF00) == 0x0EA00;
}

// -- Standard output that does not drain ---------------------------------------------------

enum class Stall { full_pipe, terminal_stopped_before_start, terminal_stopped_after_start };

struct StallCase {
    const char *name;
    Stall stall;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages; without it the struct would appear as raw bytes.
void PrintTo(const StallCase &c, std::ostream *os)
{
    *os << c.name;
}

// Runs one test body over three ways of blocking the node's output. The test fills in reader and
// writer with one of the make_ helpers before it starts the child, and TearDown releases whatever
// was opened.
class StalledOutput : public NodeTest, public ::testing::WithParamInterface<StallCase> {
protected:
    void TearDown() override
    {
        // The child goes first: were the descriptors closed under a live node, it would meet a
        // broken pipe or a terminal hang-up during the clean-up.
        child.reset();
        for (int fd : {reader, writer}) {
            if (fd >= 0)
                close(fd);
        }
        NodeTest::TearDown();
    }

    // `writer` becomes the node's stdout and stderr, `reader` the end the test drains later.
    void make_pipe_full()
    {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        reader = fds[0];
        writer = fds[1];
        // The pipe is shrunk to 4096 bytes and then filled with exactly as many, so the node's
        // very first byte finds no room. The filler is a run of 'f' so that the test can recognise
        // it when it drains the pipe.
        ASSERT_GE(fcntl(writer, F_SETPIPE_SZ, 4096), 0);
        const std::string filler(4096, 'f');
        ASSERT_EQ(write(writer, filler.data(), filler.size()), 4096) << "nobody reads it";
    }
    void make_terminal()
    {
        // The reader is the master side of a pseudo-terminal and the writer its slave side.
        // O_NOCTTY keeps either from becoming the test's controlling terminal.
        reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(grantpt(reader), 0);
        ASSERT_EQ(unlockpt(reader), 0);
        writer = open(ptsname(reader), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        termios raw{};
        ASSERT_EQ(tcgetattr(writer, &raw), 0);
        // Raw mode turns off output processing; otherwise the terminal would turn a newline into
        // carriage return and newline, and the text read at the master would differ from what the
        // node wrote.
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(writer, TCSANOW, &raw), 0);
    }
    void stop_terminal() { ASSERT_EQ(tcflow(writer, TCOOFF), 0) << "as Ctrl-S does"; }

    // Held by pointer so that TearDown can end the child before it closes the descriptors.
    std::unique_ptr<ChildNode> child = std::make_unique<ChildNode>();
    int reader = -1, writer = -1;
};

// The node must keep up its bus work and its log while its output is blocked, and show its present
// state once the output drains. The stall is set up before or after the start, 20 s of traffic
// follow, the recorded bus frames are checked, and only then is the output released.
TEST_P(StalledOutput, BusDutiesAndTheLogGoOnThenTheCurrentLineShows)
{
    const Stall stall = GetParam().stall;
    if (stall == Stall::full_pipe)
        make_pipe_full();
    else
        make_terminal();
    if (stall == Stall::terminal_stopped_before_start)
        stop_terminal();

    child->start(writer, writer);
    const auto claim = bus->wait_for(0, is_node_claim, kLongWait);
    ASSERT_TRUE(claim) << "no first claim: the node hangs on its first lines";
    if (stall == Stall::terminal_stopped_after_start) {
        ASSERT_TRUE(bus->wait_for(*claim, is_lighting_data, kLongWait));
        read_available(reader, 200ms); // it showed its lines
        stop_terminal();
    }

    // 20 s of lamp changes, a Request every second and a rival claim for our address.
    const Micros from_us = now_us();
    // Taken after the first claim was recorded, so every later position is above 0 and rival can
    // use 0 for "not sent yet".
    const std::size_t from = bus->size();
    std::size_t rival = 0;
    for (int tick = 0; tick < 400; ++tick) {
        // The lamps change every 10 ticks, that is every 500 ms. Requests go out at ticks 10, 30
        // and so on up to 390, which makes the 20 counted below.
        send(ccvs_frame(tick / 10 % 2 == 0 ? 1 : 0, 100));
        if (tick % 20 == 10)
            send(request_frame(kGlobal));
        // In J1939 the lower NAME wins an address, so a rival with kNodeName + 1 must lose and the
        // node has to claim its address again.
        if (tick == 200)
            rival = bus->size(), send(claim_frame(kStartAddress, kNodeName + 1));
        pause_ms(50);
    }
    send(ccvs_frame(1, 100));
    pause_ms(1500); // past the flash: every lamp on
    const Micros to_us = now_us();
    ASSERT_TRUE(child->running()) << "the node ended";

    const auto lighting = node_frames(from, [&](const BusFrame &f) {
        return is_lighting_data_from(f, kStartAddress) && f.time_us <= to_us;
    });
    // Whole seconds, rounded down: the 400 pauses of 50 ms and the final 1.5 s make at least 21.5
    // s, which counts as 21 and asks for at least 189 frames.
    const Micros seconds = (to_us - from_us) / 1'000'000;
    EXPECT_GE(static_cast<Micros>(lighting.size()), 9 * seconds)
        << "Lighting Data at least 9 times a second over " << seconds << " s";

    // One copy of the recording serves the whole check, so positions and iterators stay valid
    // while the bus goes on receiving.
    const auto frames = bus->frames();
    std::vector<std::size_t> requests;
    for (std::size_t i = from; i < frames.size(); ++i) {
        if (is_request(frames[i]))
            requests.push_back(i);
    }
    ASSERT_EQ(requests.size(), 20U);
    for (std::size_t r = 0; r < requests.size(); ++r) {
        // Each Request's window ends at the next Request, and the last one's at the end of the
        // copy. A claim that comes only after the following Request does not count for the earlier
        // one.
        const std::size_t next = r + 1 < requests.size() ? requests[r + 1] : frames.size();
        const auto answer = std::find_if(frames.begin() + static_cast<std::ptrdiff_t>(requests[r]),
                                         frames.begin() + static_cast<std::ptrdiff_t>(next),
                                         [](const BusFrame &f) { return is_node_claim(f); });
        EXPECT_NE(answer, frames.begin() + static_cast<std::ptrdiff_t>(next))
            << "Request " << r << " answered before the next one";
    }
    ASSERT_GT(rival, 0U);
    // A timeout of 0 ms, because the answer must already be in the recording by now.
    const auto defended = bus->wait_for(
        rival + 1, [](const BusFrame &f) { return is_node_claim_from(f, kStartAddress); }, 0ms);
    ASSERT_TRUE(defended) << "the rival with the higher NAME is answered";
    EXPECT_LT(bus->at(*defended).time_us - bus->at(rival).time_us, kGenerousUs);

    // Draining the stream: the then current line shows.
    std::string shown;
    if (stall == Stall::full_pipe) {
        shown = read_available(reader, 100ms);
        // The filler comes out first and whole, and whatever the node writes once there is room
        // follows it in the same string.
        EXPECT_EQ(shown.substr(0, 4096), std::string(4096, 'f')) << "nothing got in before";
    } else {
        ASSERT_EQ(tcflow(writer, TCOON), 0);
    }
    // The closing carriage return is part of the match, so a status line cut off in the middle is
    // not accepted. The loop below reads for up to 50 times 100 ms.
    const std::string current = status_line({true, true, true, true}, 2, kStartAddress) + "\r";
    for (int i = 0; i < 50 && shown.find(current) == std::string::npos; ++i)
        shown += read_available(reader, 100ms);
    EXPECT_NE(shown.find(current), std::string::npos) << shown;

    child->signal(SIGTERM);
    const auto status = child->wait_exit(kLongWait);
    ASSERT_TRUE(status) << "the node does not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    expect_frame_log(sent_frames(), now_us());
}

INSTANTIATE_TEST_SUITE_P(
    Output, StalledOutput,
    ::testing::Values(StallCase{"PipeNobodyReads", Stall::full_pipe},
                      StallCase{"TerminalStoppedBeforeStart", Stall::terminal_stopped_before_start},
                      StallCase{"TerminalStoppedAfterStart", Stall::terminal_stopped_after_start}),
    [](const auto &info) { return std::string(info.param.name); });

// `lightnode vcan0 | head -c 10`: the reader takes ten bytes and goes away.
TEST_F(NodeTest, AReaderThatGoesAwayLeavesTheNodeRunning)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ChildNode child;
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    child.start(fds[1], null_fd);
    // With the test's copy closed, the node holds the only writing end. Should it die early, read
    // returns 0 and the assertion fails instead of the test hanging.
    close(fds[1]);
    close(null_fd);
    std::string head;
    while (head.size() < 10) {
        char chunk[10];
        // Asks only for the bytes still missing, so head ends at exactly ten however the node
        // splits its writes.
        const ssize_t n = read(fds[0], chunk, 10 - head.size());
        ASSERT_GT(n, 0);
        head.append(chunk, static_cast<std::size_t>(n));
    }
    // From here the pipe has no reader: a write to it fails with EPIPE and raises SIGPIPE, which
    // ends a process that leaves the default action in place.
    close(fds[0]);
    EXPECT_EQ(head, "Socket cre");

    ASSERT_TRUE(bus->wait_for(0, is_lighting_data, kLongWait));
    for (int i = 0; i < 30; ++i) {
        send(ccvs_frame(i % 2, 100)); // each one changes the status line
        pause_ms(100);
    }
    sync();
    ASSERT_TRUE(child.running()) << "no death by SIGPIPE";
    child.signal(SIGTERM);
    const auto status = child.wait_exit(kLongWait);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    expect_frame_log(sent_frames(), now_us());
}

// -- Signals and the log -----------------------------------------------------------------

struct EndCase {
    const char *name;
    int signal_number;
    bool orderly; // exit status 0; otherwise killed by the signal
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.name;
}

class EndedBy : public NodeTest, public ::testing::WithParamInterface<EndCase> {};

// SIGKILL gives the node no chance to write anything on its way out, so what is in the log then
// must have been written before the signal.
TEST_P(EndedBy, EveryHandledFrameIsInTheLog)
{
    start_node();
    wait_running();
    // Identifier and first data byte both carry i, so a lost, repeated or swapped entry shows in
    // the comparison.
    for (unsigned i = 0; i < 30; ++i)
        send(make_frame(CAN_EFF_FLAG | (0x18FF0000U + i), {static_cast<std::uint8_t>(i)}, 8));
    sync(); // the node has handled all of them and gone on to wait
    pause_ms(50);
    node.signal(GetParam().signal_number);
    const auto status = node.wait_exit(kLongWait);
    ASSERT_TRUE(status);
    if (GetParam().orderly) {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    } else {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam().signal_number)
            << describe_status(*status);
    }
    expect_frame_log(sent_frames(), now_us());
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedBy,
                         ::testing::Values(EndCase{"Hangup", SIGHUP, true},
                                           EndCase{"User1", SIGUSR1, false},
                                           EndCase{"Kill", SIGKILL, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NodeTest, EntriesAreInTheFileWhileTheNodeRuns)
{
    start_node();
    wait_running();
    for (unsigned i = 0; i < 10; ++i) {
        const BusFrame sent = send(make_frame(0x98FF0100U, {static_cast<std::uint8_t>(i)}, 8));
        const std::string line = expected_frame_line(sent.frame);
        Micros seen_us = 0;
        // Looks every 5 ms for up to 2 s, far beyond the 200 ms allowed below, so that a late
        // entry and a missing one fail with different messages. The next frame is sent only once
        // this one has been seen, so no later traffic can push it out.
        while (seen_us == 0 && now_us() < sent.time_us + 2'000'000) {
            if (read_file(kFrameLog).find(line) != std::string::npos)
                seen_us = now_us();
            else
                pause_ms(5);
        }
        ASSERT_NE(seen_us, 0) << "entry " << i << " never reached the file";
        EXPECT_LE(seen_us - sent.time_us, 200'000) << "entry " << i;
        pause_ms(150);
    }
    // A burst, then two Requests: the pass that answers the first one writes the log out
    // before it waits, and the second one is read after that wait.
    for (unsigned i = 0; i < 20; ++i)
        send(make_frame(0x98FF0200U, {static_cast<std::uint8_t>(i)}, 8));
    sync();
    sync();
    std::vector<BusFrame> sent = sent_frames();
    const std::string content = read_file(kFrameLog);
    std::string rest;
    // Only one entry may be missing. If more are, the size check in expect_entries_for still
    // fails.
    if (parse_frame_log(content, &rest).size() < sent.size())
        sent.pop_back(); // the last Request: its entry may still wait for the next wait
    expect_entries_for(content, sent);
}

// -- A full disk -----------------------------------------------------------------------------

class SmallTmp : public NodeTest {
protected:
    void SetUp() override
    {
        // Mounted before the base setup and unmounted after the base teardown, so that the log
        // lies on the small file system for the node's whole life.
        ASSERT_EQ(shell_status("mount -t tmpfs -o size=256k lightnode-small /tmp"), 0);
        NodeTest::SetUp();
    }
    void TearDown() override
    {
        NodeTest::TearDown();
        shell_status("umount /tmp");
    }
    void send_numbered(unsigned first, unsigned count)
    {
        for (unsigned i = first; i < first + count; ++i) {
            // The number is in both the identifier and the data: i = 300 is 0x012C and gives
            // identifier 0x98FF012C with data bytes 01 2C.
            send(make_frame(0x98FF0000U | (i & 0xFFFF),
                            {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 8));
            if (i % 8 == 0)
                pause_ms(2);
        }
    }
};

TEST_F(SmallTmp, FilledAndEmptiedDuringTraffic)
{
    node.start({"vcan0"}, NodeProcess::Stdout::discard);
    ASSERT_TRUE(bus->wait_for(0, is_lighting_data, kLongWait));
    send_numbered(0, 300);
    sync();
    // Frames up to this count were handled while there was still room, and those from emptied on
    // were sent after the space came back. Both groups must be in the log in full; only the frames
    // between them may be missing.
    const std::size_t before = sent_frames().size();
    // dd has no count and writes until the disk refuses, so exit status 1 is the wanted result
    // here.
    ASSERT_EQ(shell_status("dd if=/dev/zero of=/tmp/fill bs=4096 2>/dev/null"), 1) << "full";
    send_numbered(300, 600);
    sync();
    ASSERT_TRUE(node.running()) << node.err();
    shell("rm /tmp/fill");
    pause_ms(300);
    const std::size_t emptied = sent_frames().size();
    send_numbered(900, 300);
    sync();
    ASSERT_EQ(stop_node(SIGTERM), 0);

    const std::vector<BusFrame> sent = sent_frames();
    std::string rest;
    const std::vector<LogEntry> entries = parse_frame_log(read_file(kFrameLog), &rest);
    EXPECT_EQ(rest, "") << "no torn entry";
    // The entries are the frames sent, in order, with a stretch left out.
    std::size_t next = 0;
    // Walks both lists once: sent frames without an entry are passed over, and each entry must
    // match a frame later than the previous match. An unknown or misplaced entry drives next to
    // the end and fails.
    for (const LogEntry &entry : entries) {
        while (next < sent.size() && expected_frame_line(sent[next].frame) != entry.frame_line)
            ++next;
        ASSERT_LT(next, sent.size()) << "an entry out of order or unknown: " << entry.frame_line;
        ASSERT_EQ(entry.time_line.size(), 24U) << entry.time_line;
        ++next;
    }
    ASSERT_GE(entries.size(), before);
    for (std::size_t i = 0; i < before; ++i)
        ASSERT_EQ(entries[i].frame_line, expected_frame_line(sent[i].frame)) << "before, " << i;
    const std::size_t after = sent.size() - emptied;
    for (std::size_t i = 0; i < after; ++i) {
        // Lines up the ends of the two lists: with 10 entries and after = 3, entries 7, 8 and 9
        // are compared with the last three frames sent.
        ASSERT_EQ(entries[entries.size() - after + i].frame_line,
                  expected_frame_line(sent[emptied + i].frame))
            << "after, " << i;
    }
    // Since the entries are a subsequence of the frames sent, the difference in size is exactly
    // the number left out, and the node must report that same number.
    const std::size_t lost = sent.size() - entries.size();
    EXPECT_GT(lost, 0U) << "the buffer cannot hold 600 entries";

    const std::string err = node.err();
    EXPECT_EQ(count_of(err, "lightnode: frame log /tmp/program_c.txt: No space left on device; "
                            "dropping entries until they can be written\n"),
              1)
        << err;
    EXPECT_EQ(count_of(err, "lightnode: frame log /tmp/program_c.txt: writing again; " +
                                std::to_string(lost) + " entries lost\n"),
              1)
        << err;
    EXPECT_EQ(count_of(err, "\n"), 2) << err;
}

// -- Keeping the previous log ------------------------------------------------------------------

const std::string kLinkTarget = "/tmp/kept-log-link-target";

class Restart : public NodeTest {
protected:
    void SetUp() override
    {
        remove_kept();
        NodeTest::SetUp();
    }
    void TearDown() override
    {
        NodeTest::TearDown();
        remove_kept();
    }
    static void remove_kept()
    {
        std::error_code ignored;
        // remove_all also clears the directory that a RestartBlocked case puts here. For a
        // symbolic link it removes only the link, so the target needs its own removal. The error
        // code keeps a failed removal from throwing.
        std::filesystem::remove_all(kKeptLog, ignored);
        std::filesystem::remove(kLinkTarget, ignored);
    }
    // A run before the test's node that logs a few frames and ends in order; returns its log.
    std::string one_run(std::uint8_t tag)
    {
        // A process object of its own, so that node.err() in the test holds only what the second
        // run said.
        NodeProcess run;
        // The wait starts at this position, so Lighting Data recorded earlier cannot pass for this
        // run's.
        const std::size_t from = bus->size();
        run.start({"vcan0"}, NodeProcess::Stdout::discard);
        EXPECT_TRUE(bus->wait_for(from, is_lighting_data, kLongWait));
        for (std::uint8_t i = 0; i < 5; ++i)
            send(make_frame(0x98FF0300U, {tag, i}, 8));
        sync();
        EXPECT_EQ(run.end_with(SIGTERM, kLongWait), 0);
        return read_file(kFrameLog);
    }
};

TEST_F(Restart, ThePreviousLogIsKeptAsDot1)
{
    const std::string first = one_run(1);
    ASSERT_FALSE(first.empty());
    start_node();
    EXPECT_EQ(read_file(kKeptLog), first);
    EXPECT_EQ(read_file(kFrameLog), "") << "the new log starts empty";
    struct stat st {};
    ASSERT_EQ(stat(kKeptLog.c_str(), &st), 0);
    // The mask strips the file type and keeps the permission bits together with set-uid, set-gid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    ASSERT_EQ(stop_node(SIGTERM), 0);
    EXPECT_EQ(node.err(), "");
}

struct BlockedCase {
    const char *name;
    bool link; // a symbolic link at .1, else a directory
};

void PrintTo(const BlockedCase &c, std::ostream *os)
{
    *os << c.name;
}

class RestartBlocked : public Restart, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(RestartBlocked, WhatIsAtDot1IsLeftAloneAndTheLogIsEmptied)
{
    const std::string first = one_run(2);
    ASSERT_FALSE(first.empty());
    if (GetParam().link) {
        write_file(kLinkTarget, "keep me\n");
        std::filesystem::create_symlink(kLinkTarget, kKeptLog);
    } else {
        std::filesystem::create_directory(kKeptLog);
    }
    start_node();
    EXPECT_EQ(read_file(kFrameLog), "") << "emptied as before";
    ASSERT_EQ(stop_node(SIGTERM), 0);
    if (GetParam().link) {
        // The link must still be there and its target unchanged: the log was neither renamed over
        // the link nor written through it.
        EXPECT_EQ(std::filesystem::read_symlink(kKeptLog).string(), kLinkTarget);
        EXPECT_EQ(read_file(kLinkTarget), "keep me\n");
    } else {
        // symlink_status looks at the entry itself, so a link to a directory would not pass.
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(kKeptLog)));
        EXPECT_TRUE(std::filesystem::is_empty(kKeptLog));
    }
    const std::string err = node.err();
    // Only the start and the end of the message are compared, as the reason between them depends
    // on what is in the way.
    EXPECT_EQ(err.rfind("lightnode: frame log /tmp/program_c.txt: not kept as "
                        "/tmp/program_c.txt.1: ",
                        0),
              0U)
        << err;
    EXPECT_NE(err.find("; emptying it\n"), std::string::npos) << err;
    EXPECT_EQ(count_of(err, "\n"), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(Restart, RestartBlocked,
                         ::testing::Values(BlockedCase{"SymbolicLink", true},
                                           BlockedCase{"Directory", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// -- The bound ---------------------------------------------------------------------------------

class SmallBound : public Restart {
protected:
    void SetUp() override
    {
        // Set before the base setup and unset after the base teardown, so later tests in this
        // process get the usual node again. The test confirms the choice by the program name at
        // the start of the error text.
        setenv("LIGHTNODE_BIN", program_on_path("lightnode_small_log").c_str(), 1);
        Restart::SetUp();
    }
    void TearDown() override
    {
        Restart::TearDown();
        unsetenv("LIGHTNODE_BIN");
    }
};

TEST_F(SmallBound, TheTwoFilesHoldEveryFrameInOrder)
{
    start_node();
    wait_running();
    for (unsigned i = 0; i < 1500; ++i) { // about 100 kB of entries: one turn at 64 KiB
        // 1499 is 0x05DB, so i fits in the low 16 bits and never reaches the PGN's upper byte.
        send(make_frame(0x98FF0000U | i,
                        {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 8));
        if (i % 8 == 0)
            pause_ms(2);
    }
    sync();
    ASSERT_EQ(stop_node(SIGTERM), 0);
    const std::string kept = read_file(kKeptLog);
    EXPECT_LE(kept.size(), 65536U);
    // Together with the line above, the kept file must have between 57345 and 65536 bytes.
    EXPECT_GT(kept.size(), 65536U - 8192U) << "turned within a buffer of the bound";
    // The kept file holds the older entries, so it comes first. An entry lost, doubled or cut at
    // the turn fails here, and so would a second turn that replaced the kept file.
    expect_entries_for(kept + read_file(kFrameLog), sent_frames());
    const std::string err = node.err();
    EXPECT_EQ(err.rfind("lightnode_small_log: ", 0), 0U) << err;
    EXPECT_EQ(count_of(err, ": frame log /tmp/program_c.txt: " + std::to_string(kept.size()) +
                                " bytes kept as /tmp/program_c.txt.1; starting again\n"),
              1)
        << err;
    EXPECT_EQ(count_of(err, "\n"), 1) << err;
}

} // namespace
} // namespace faults
