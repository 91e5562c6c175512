#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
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

TEST(FrameLogFormat, TwoLinesOf25And42Bytes)
{
    char out[FRAME_LOG_ENTRY_MAX];
    const int n = frame_log_format(out, "Tue Mar  5 09:41:07 2024\n",
                                   frame_of(0x18FEF121, 8, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(std::string(out),
              "Tue Mar  5 09:41:07 2024\n [CAN]: ID:18FEF121 DATA:0102030405060708\n");
    EXPECT_EQ(n, 67);
}

TEST(FrameLogFormat, AllEightBytesWhateverTheLengthAndLeadingZeros)
{
    char out[FRAME_LOG_ENTRY_MAX];
    frame_log_format(out, "T\n", frame_of(0x123, 2, {0xAB, 0x0C, 0, 0, 0, 0, 0xFF, 0x01}));
    EXPECT_EQ(std::string(out), "T\n [CAN]: ID:00000123 DATA:AB0C00000000FF01\n");
}

class FrameLogFile : public testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/lightnode-log-XXXXXX";
        dir = mkdtemp(templ);
        path = dir + "/program_c.txt";
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Opens the log, expecting it to fail with one stderr line naming the path.
    void expect_refused(const char *reason)
    {
        testing::internal::CaptureStderr();
        FrameLog log = frame_log_open(path.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.stream, nullptr);
        EXPECT_NE(err.find("frame log " + path + ": " + reason + "; running without it\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
        frame_log_write(log, 0, frame_of(1, 8, {})); // harmless without a log
        frame_log_close(log);
    }

    std::string dir, path;
};

TEST_F(FrameLogFile, CreatesWith0644AndWritesEntriesAtClose)
{
    const mode_t old = umask(022);
    FrameLog log = frame_log_open(path.c_str());
    umask(old);
    ASSERT_NE(log.stream, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    frame_log_write(log, 1709631667, frame_of(0x18FEF121, 8, {1, 2, 3, 4, 5, 6, 7, 8}));
    frame_log_write(log, 1709631667, frame_of(0x7FF, 0, {}));
    frame_log_write(log, 1709631668, frame_of(0x18EEFF00, 8, {0x11}));
    frame_log_close(log);
    EXPECT_EQ(slurp(path), "Tue Mar  5 09:41:07 2024\n [CAN]: ID:18FEF121 DATA:0102030405060708\n"
                           "Tue Mar  5 09:41:07 2024\n [CAN]: ID:000007FF DATA:0000000000000000\n"
                           "Tue Mar  5 09:41:08 2024\n [CAN]: ID:18EEFF00 DATA:1100000000000000\n");
}

TEST_F(FrameLogFile, EmptiesAnExistingLog)
{
    std::ofstream(path) << "old entries\n";
    FrameLog log = frame_log_open(path.c_str());
    ASSERT_NE(log.stream, nullptr);
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << "emptied at open, before any entry";
    frame_log_close(log);
}

TEST_F(FrameLogFile, DoesNotFollowASymbolicLink)
{
    const std::string target = dir + "/precious";
    std::ofstream(target) << "keep me\n";
    std::filesystem::create_symlink(target, path);
    expect_refused("is a symbolic link");
    EXPECT_EQ(slurp(target), "keep me\n");
}

TEST_F(FrameLogFile, RefusesAFifoWithoutBlocking)
{
    // Without a reader a FIFO refuses a non-blocking writer outright; with one, it would still
    // be no regular file.
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    expect_refused("No such device or address");
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    expect_refused("not a regular file");
    close(reader);
}

TEST_F(FrameLogFile, RefusesADirectory)
{
    std::filesystem::create_directory(path);
    expect_refused("Is a directory");
}

TEST_F(FrameLogFile, ReportsAMissingDirectory)
{
    path = dir + "/nowhere/program_c.txt";
    expect_refused("No such file or directory");
}

} // namespace
