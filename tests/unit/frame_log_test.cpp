#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "node/frame_log.h"

namespace {

can_frame frame_of(canid_t id, std::uint8_t len, std::initializer_list<std::uint8_t> bytes)
{
    can_frame f{};
    f.can_id = id;
    f.len = len;
    int i = 0;
    for (auto b : bytes)
        f.data[i++] = b;
    return f;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The entry as the node formatted it with printf.
std::string printf_entry(const char *time_text, const can_frame &frame)
{
    const unsigned char *d = frame.data;
    char out[FRAME_LOG_ENTRY_MAX];
    std::snprintf(out, sizeof out, "%s [%s]: ID:%08X DATA:%02X%02X%02X%02X%02X%02X%02X%02X\n",
                  time_text, "CAN", frame.can_id, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    return out;
}

TEST(FrameLogFormat, TwoLinesOf25And42Bytes)
{
    char out[FRAME_LOG_ENTRY_MAX];
    const int n = frame_log_format(out, "Tue Mar  5 09:41:07 2024\n",
                                   frame_of(0x18FEF121, 8, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(std::string(out),
              "Tue Mar  5 09:41:07 2024\n [CAN]: ID:18FEF121 DATA:0102030405060708\n");
    EXPECT_EQ(n, 67);
}

TEST(FrameLogFormat, SameTextAsPrintfOverIdentifiersDataAndTimeTexts)
{
    const char *times[] = {"Tue Mar  5 09:41:07 2024\n",      "?\n", "T\n", "",
                           "Sun Jan  1 00:00:00 -2147481748", // cut ctime() of an absurd year
                           "Sat Dec 31 23:59:59 99999\n"};
    const canid_t ids[] = {0,          1,          0x7FF,      0x123,     0x18FEF121,
                           0x1FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x0ABCDEF0};
    const std::vector<std::vector<std::uint8_t>> datas = {
        {},
        {0xAB, 0x0C},
        {1, 2, 3, 4, 5, 6, 7, 8},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x0F, 0xF0, 0x10, 0x01, 0x9A, 0xA9, 0x00, 0x7E}};
    for (const char *time : times) {
        for (const canid_t id : ids) {
            for (const auto &data : datas) {
                can_frame f{};
                f.can_id = id;
                f.len = static_cast<std::uint8_t>(data.size());
                std::copy(data.begin(), data.end(), f.data);
                char out[FRAME_LOG_ENTRY_MAX];
                const int n = frame_log_format(out, time, f);
                const std::string expected = printf_entry(time, f);
                EXPECT_EQ(std::string(out), expected) << std::hex << id;
                EXPECT_EQ(n, static_cast<int>(expected.size()));
            }
        }
    }
}

class FrameLogFile : public testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/lightnode-log-XXXXXX";
        dir = mkdtemp(templ);
        path = dir + "/program_c.txt";
        kept = path + ".1";
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    FrameLog &open_log()
    {
        log = frame_log_open(path.c_str());
        return log;
    }

    // Opens the log, expecting it to fail with one stderr line naming the path.
    void expect_refused(const char *reason)
    {
        testing::internal::CaptureStderr();
        open_log();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.file.fd, -1);
        EXPECT_NE(err.find("frame log " + path + ": " + reason + "; running without it\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
        frame_log_write(log, 0, frame_of(1, 8, {})); // harmless without a log
        EXPECT_TRUE(frame_log_flush(log));
        frame_log_close(log);
    }

    std::string dir, path, kept;
    FrameLog log = FRAME_LOG_CLOSED;
};

// Entry `i` of a numbered run: its data bytes carry the number.
can_frame numbered(unsigned i)
{
    return frame_of(0x18FF0000 | (i & 0xFFFF), 8,
                    {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
}

std::string numbered_entry(unsigned i)
{
    return printf_entry("Tue Mar  5 09:41:07 2024\n", numbered(i));
}

constexpr std::time_t MAR_5_2024_09_41_07 = 1709631667;

TEST_F(FrameLogFile, CreatesWith0644AndWritesEntriesAtClose)
{
    const mode_t old = umask(0); // nothing hides a create with a wider mode
    open_log();
    umask(old);
    ASSERT_GE(log.file.fd, 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    frame_log_write(log, MAR_5_2024_09_41_07, frame_of(0x18FEF121, 8, {1, 2, 3, 4, 5, 6, 7, 8}));
    frame_log_write(log, MAR_5_2024_09_41_07, frame_of(0x7FF, 0, {}));
    frame_log_write(log, MAR_5_2024_09_41_07 + 1, frame_of(0x18EEFF00, 8, {0x11}));
    frame_log_close(log);
    EXPECT_EQ(slurp(path), "Tue Mar  5 09:41:07 2024\n [CAN]: ID:18FEF121 DATA:0102030405060708\n"
                           "Tue Mar  5 09:41:07 2024\n [CAN]: ID:000007FF DATA:0000000000000000\n"
                           "Tue Mar  5 09:41:08 2024\n [CAN]: ID:18EEFF00 DATA:1100000000000000\n");
}

TEST_F(FrameLogFile, EntriesReachTheFileAtEachFlushAndWhenTheBufferIsFull)
{
    open_log();
    ASSERT_GE(log.file.fd, 0);
    frame_log_write(log, MAR_5_2024_09_41_07, numbered(0));
    frame_log_write(log, MAR_5_2024_09_41_07, numbered(1));
    EXPECT_EQ(slurp(path), "") << "buffered until the flush";
    EXPECT_EQ(log.written_entries, 0u);
    EXPECT_TRUE(frame_log_flush(log));
    EXPECT_EQ(slurp(path), numbered_entry(0) + numbered_entry(1));
    EXPECT_EQ(log.written_entries, 2u);
    EXPECT_TRUE(frame_log_flush(log)) << "nothing to write";

    // More entries than the buffer holds, without a flush: none lost, all in order.
    std::string expected = numbered_entry(0) + numbered_entry(1);
    const unsigned many = 3 * FRAME_LOG_BUFFER_BYTES / 67;
    for (unsigned i = 2; i < many; i++) {
        frame_log_write(log, MAR_5_2024_09_41_07, numbered(i));
        expected += numbered_entry(i);
    }
    const std::string before_flush = slurp(path);
    EXPECT_GT(before_flush.size(), FRAME_LOG_BUFFER_BYTES);
    EXPECT_EQ(before_flush.size() % 67, 0u) << "whole entries";
    EXPECT_EQ(before_flush, expected.substr(0, before_flush.size()));
    frame_log_close(log);
    EXPECT_EQ(slurp(path), expected);
    EXPECT_EQ(log.written_entries, many);
}

// What others or the node's own may have planted at the log's path or at its ".1": the table of
// tests/unit/log_file_test.cpp (LogFilePlanted).

TEST(FrameLogClosed, TakesEntriesAndFlushesWithoutAFile)
{
    FrameLog log = FRAME_LOG_CLOSED;
    frame_log_write(log, MAR_5_2024_09_41_07, numbered(0));
    EXPECT_EQ(log.buffered, 0u);
    EXPECT_TRUE(frame_log_flush(log));
    frame_log_close(log);
    EXPECT_EQ(log.file.fd, -1);
}

TEST_F(FrameLogFile, ReportsAMissingDirectory)
{
    path = dir + "/nowhere/program_c.txt";
    expect_refused("No such file or directory");
}

// The node's own old logs at start-up: a non-empty log is kept as path.1, in place of an older
// one; an empty one keeps nothing. (Things planted there: tests/unit/log_file_test.cpp.)
struct KeepCase {
    const char *name;
    const char *log;        // content of the log, nullptr: no log
    const char *kept;       // content of path.1, nullptr: none
    const char *kept_after; // content of path.1 afterwards, nullptr: as before
};

void PrintTo(const KeepCase &c, std::ostream *os)
{
    *os << c.name;
}

class FrameLogKeep : public FrameLogFile, public testing::WithParamInterface<KeepCase> {};

TEST_P(FrameLogKeep, KeepsANonEmptyLogAsDot1)
{
    const KeepCase &c = GetParam();
    if (c.log)
        std::ofstream(path) << c.log;
    if (c.kept)
        std::ofstream(kept) << c.kept;

    testing::internal::CaptureStderr();
    open_log();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_GE(log.file.fd, 0) << err;
    EXPECT_EQ(slurp(path), "") << "the log starts empty";
    frame_log_close(log);

    EXPECT_EQ(err, "");
    if (c.kept_after || c.kept) {
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(kept)));
        EXPECT_EQ(slurp(kept), c.kept_after ? c.kept_after : c.kept);
    } else {
        EXPECT_FALSE(std::filesystem::exists(kept));
    }
}

INSTANTIATE_TEST_SUITE_P(StartUp, FrameLogKeep,
                         testing::Values(KeepCase{"NoLog", nullptr, nullptr, nullptr},
                                         KeepCase{"EmptyLogKeepsNothing", "", "older\n", nullptr},
                                         KeepCase{"OldLogKept", "old entries\n", nullptr,
                                                  "old entries\n"},
                                         KeepCase{"OldLogReplacesAnOlderOne", "old entries\n",
                                                  "older\n", "old entries\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Writes entries first..last-1, flushing after each; returns their text.
std::string write_flushed(FrameLog &log, unsigned first, unsigned last)
{
    std::string text;
    for (unsigned i = first; i < last; i++) {
        frame_log_write(log, MAR_5_2024_09_41_07, numbered(i));
        frame_log_flush(log);
        text += numbered_entry(i);
    }
    return text;
}

TEST_F(FrameLogFile, TurnsAtItsBoundWithoutLosingAnEntry)
{
    open_log();
    ASSERT_GE(log.file.fd, 0);
    log.bound_bytes = 5 * 67; // five entries a file

    testing::internal::CaptureStderr();
    const std::string first = write_flushed(log, 0, 5);
    EXPECT_EQ(slurp(path), first) << "exactly at the bound: no turn yet";
    const std::string second = write_flushed(log, 5, 10);
    const std::string third = write_flushed(log, 10, 13);
    const std::string err = testing::internal::GetCapturedStderr();
    frame_log_close(log);

    EXPECT_EQ(slurp(kept), second);
    EXPECT_EQ(slurp(path), third);
    const std::string turn_line =
        "frame log " + path + ": 335 bytes kept as " + kept + "; starting again\n";
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << "one line per turn: " << err;
    size_t at = err.find(turn_line);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find(turn_line, at + 1), std::string::npos) << err;
}

// The bound the node opens its log with, at its edge: the file stands for one that holds entries
// up to one entry short of it (sparse, so nothing is written but the two entries).
TEST_F(FrameLogFile, TheShippedBoundTurnsTheFileOnlyPastIt)
{
    open_log();
    ASSERT_GE(log.file.fd, 0);
    EXPECT_EQ(log.bound_bytes, FRAME_LOG_BOUND_BYTES);
    log.file.file_bytes = FRAME_LOG_BOUND_BYTES - 67;

    testing::internal::CaptureStderr();
    write_flushed(log, 0, 1);
    EXPECT_EQ(std::filesystem::file_size(path), FRAME_LOG_BOUND_BYTES) << "at the bound: no turn";
    EXPECT_FALSE(std::filesystem::exists(kept));
    const std::string after = write_flushed(log, 1, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    frame_log_close(log);
    EXPECT_EQ(std::filesystem::file_size(kept), FRAME_LOG_BOUND_BYTES);
    EXPECT_EQ(slurp(path), after);
    EXPECT_EQ(err, std::string(program_invocation_short_name) + ": frame log " + path + ": " +
                       std::to_string(FRAME_LOG_BOUND_BYTES) + " bytes kept as " + kept +
                       "; starting again\n");
}

// A full disk, played by the file size limit: a write past it falls short or fails (EFBIG).
class FrameLogFull : public FrameLogFile {
protected:
    void SetUp() override
    {
        FrameLogFile::SetUp();
        getrlimit(RLIMIT_FSIZE, &saved_limit);
        saved_xfsz = std::signal(SIGXFSZ, SIG_IGN);
    }
    void TearDown() override
    {
        setrlimit(RLIMIT_FSIZE, &saved_limit);
        std::signal(SIGXFSZ, saved_xfsz);
        FrameLogFile::TearDown();
    }
    void limit_file_size(rlim_t bytes)
    {
        rlimit limit = saved_limit;
        limit.rlim_cur = bytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    rlimit saved_limit{};
    void (*saved_xfsz)(int) = nullptr;
};

TEST_F(FrameLogFull, NoTornEntryNoEarlierEntryLostAndTwoLines)
{
    open_log();
    ASSERT_GE(log.file.fd, 0);
    std::string expected = write_flushed(log, 0, 3);

    // The disk fills in the middle of the fourth entry.
    limit_file_size(3 * 67 + 30);
    testing::internal::CaptureStderr();
    for (unsigned i = 3; i < 10; i++)
        frame_log_write(log, MAR_5_2024_09_41_07, numbered(i));
    EXPECT_FALSE(frame_log_flush(log));
    EXPECT_EQ(slurp(path), expected) << "the torn entry is cut off";
    // Entries 3..9 wait; more come while the disk stays full, until the buffer runs out.
    const unsigned fits = FRAME_LOG_BUFFER_BYTES / 67;
    const unsigned last = 3 + fits + 40;
    for (unsigned i = 10; i < last; i++) {
        frame_log_write(log, MAR_5_2024_09_41_07, numbered(i));
        EXPECT_FALSE(frame_log_flush(log));
    }
    const std::string full_err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(full_err, std::string(program_invocation_short_name) + ": frame log " + path +
                            ": File too large; dropping entries until they can be written\n");

    limit_file_size(RLIM_INFINITY);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(frame_log_flush(log));
    frame_log_write(log, MAR_5_2024_09_41_07, numbered(last));
    frame_log_close(log);
    const std::string resumed_err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(resumed_err, std::string(program_invocation_short_name) + ": frame log " + path +
                               ": writing again; 40 entries lost\n");

    for (unsigned i = 3; i < 3 + fits; i++)
        expected += numbered_entry(i);
    expected += numbered_entry(last);
    EXPECT_EQ(slurp(path), expected) << "every entry received before the buffer ran out";
}

// The count of entries in the file: a write that fell short counts the whole ones it took.
TEST_F(FrameLogFull, CountsTheEntriesThatReachedTheFile)
{
    open_log();
    ASSERT_GE(log.file.fd, 0);
    for (unsigned i = 0; i < 5; i++)
        frame_log_write(log, MAR_5_2024_09_41_07, numbered(i));
    limit_file_size(2 * 67 + 30);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(frame_log_flush(log));
    EXPECT_EQ(log.written_entries, 2u);
    limit_file_size(RLIM_INFINITY);
    EXPECT_TRUE(frame_log_flush(log));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.written_entries, 5u);
    EXPECT_EQ(slurp(path).size(), 5u * 67);
}

TEST_F(FrameLogFull, ANewFileAtTheLimitTakesNothingAndLosesNothingBuffered)
{
    limit_file_size(0);
    open_log();
    ASSERT_GE(log.file.fd, 0);
    frame_log_write(log, MAR_5_2024_09_41_07, numbered(0));
    EXPECT_FALSE(frame_log_flush(log));
    EXPECT_EQ(slurp(path), "");
    limit_file_size(RLIM_INFINITY);
    testing::internal::CaptureStderr();
    frame_log_close(log);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing was lost";
    EXPECT_EQ(slurp(path), numbered_entry(0));
}

} // namespace
