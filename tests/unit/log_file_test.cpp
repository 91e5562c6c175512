#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "node/log_file.h"

namespace {

// -- The verdict on what is found at the log's path ---------------------------------------------

struct JudgeCase {
    const char *name;
    mode_t mode;
    uid_t file_uid;
    nlink_t links;
    uid_t node_uid;
    LogFileVerdict verdict;
};

void PrintTo(const JudgeCase &c, std::ostream *os)
{
    *os << c.name;
}

class LogFileJudge : public testing::TestWithParam<JudgeCase> {};

TEST_P(LogFileJudge, OnlyARegularFileOfTheNodesOwnWithOneLinkIsWritten)
{
    const JudgeCase &c = GetParam();
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.file_uid;
    st.st_nlink = c.links;
    EXPECT_EQ(log_file_judge(st, c.node_uid), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogFileJudge,
    testing::Values(
        JudgeCase{"Ours", S_IFREG | 0644, 998, 1, 998, LOG_FILE_OURS},
        JudgeCase{"OursAsRoot", S_IFREG | 0644, 0, 1, 0, LOG_FILE_OURS},
        JudgeCase{"OursWorldWritable", S_IFREG | 0666, 998, 1, 998, LOG_FILE_OURS},
        JudgeCase{"OtherUsers0666", S_IFREG | 0666, 1001, 1, 998, LOG_FILE_OTHER_OWNER},
        JudgeCase{"OtherUsers0600", S_IFREG | 0600, 1001, 1, 998, LOG_FILE_OTHER_OWNER},
        JudgeCase{"RootIsNoExceptionForAUsersFile", S_IFREG | 0666, 1001, 1, 0,
                  LOG_FILE_OTHER_OWNER},
        JudgeCase{"RootsFileForAServiceUser", S_IFREG | 0644, 0, 1, 998, LOG_FILE_OTHER_OWNER},
        JudgeCase{"HardLinked", S_IFREG | 0644, 998, 2, 998, LOG_FILE_LINKED},
        JudgeCase{"ManyLinks", S_IFREG | 0644, 0, 40, 0, LOG_FILE_LINKED},
        JudgeCase{"NoLinkLeft", S_IFREG | 0644, 998, 0, 998, LOG_FILE_LINKED},
        JudgeCase{"OwnerBeforeLinks", S_IFREG | 0644, 1001, 2, 998, LOG_FILE_OTHER_OWNER},
        JudgeCase{"SymbolicLink", S_IFLNK | 0777, 998, 1, 998, LOG_FILE_SYMLINK},
        JudgeCase{"OtherUsersSymbolicLink", S_IFLNK | 0777, 1001, 1, 998, LOG_FILE_SYMLINK},
        JudgeCase{"Directory", S_IFDIR | 0755, 998, 2, 998, LOG_FILE_DIRECTORY},
        JudgeCase{"Fifo", S_IFIFO | 0666, 998, 1, 998, LOG_FILE_NOT_REGULAR},
        JudgeCase{"Socket", S_IFSOCK | 0777, 998, 1, 998, LOG_FILE_NOT_REGULAR},
        JudgeCase{"CharacterDevice", S_IFCHR | 0666, 0, 1, 0, LOG_FILE_NOT_REGULAR},
        JudgeCase{"BlockDevice", S_IFBLK | 0660, 0, 1, 0, LOG_FILE_NOT_REGULAR}),
    [](const auto &info) { return std::string(info.param.name); });

// A uid the user database does not know.
uid_t unnamed_uid()
{
    uid_t uid = 4242;
    while (getpwuid(uid) != nullptr)
        uid++;
    return uid;
}

std::string described(LogFileVerdict verdict, uid_t uid, nlink_t links)
{
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_uid = uid;
    st.st_nlink = links;
    char out[160];
    log_file_describe(out, sizeof out, verdict, st);
    return out;
}

TEST(LogFileDescribe, NamesTheOwnerByNameOrElseByUid)
{
    const passwd *root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(described(LOG_FILE_OTHER_OWNER, 0, 1),
              std::string("owned by ") + root->pw_name + " (uid 0), not by the node");
    const uid_t unnamed = unnamed_uid();
    EXPECT_EQ(described(LOG_FILE_OTHER_OWNER, unnamed, 1),
              "owned by uid " + std::to_string(unnamed) + ", not by the node");
    EXPECT_EQ(described(LOG_FILE_LINKED, 0, 3), "has 3 hard links");
    EXPECT_EQ(described(LOG_FILE_SYMLINK, 0, 1), "is a symbolic link");
    EXPECT_EQ(described(LOG_FILE_DIRECTORY, 0, 1), "is a directory");
    EXPECT_EQ(described(LOG_FILE_NOT_REGULAR, 0, 1), "not a regular file");
}

TEST(LogFileDescribe, CutsToTheRoomGiven)
{
    struct stat st {};
    st.st_uid = unnamed_uid();
    char out[12];
    std::fill(std::begin(out), std::end(out), 'x');
    log_file_describe(out, sizeof out, LOG_FILE_OTHER_OWNER, st);
    EXPECT_EQ(std::string(out), "owned by ui");
}

// -- Files in a directory of the test's own -----------------------------------------------------

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

struct stat lstat_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

class LogFileDir : public testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/lightnode-logfile-XXXXXX";
        dir = mkdtemp(templ);
        path = dir + "/program_c.txt";
        kept = path + ".1";
        saved_umask = umask(022);
    }
    void TearDown() override
    {
        log_file_close(file);
        umask(saved_umask);
        std::filesystem::remove_all(dir);
    }

    // The names in the directory: no temporary file may be left behind.
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            out.insert(entry.path().filename().string());
        return out;
    }

    void open_file()
    {
        testing::internal::CaptureStderr();
        file = log_file_open(path.c_str());
        err = testing::internal::GetCapturedStderr();
    }

    // Writes `text` as whole entries.
    void write_entries(const std::string &text)
    {
        int error = 0;
        ASSERT_EQ(log_file_write(file, text.data(), text.size(), error), text.size());
        log_file_keep(file, text.size(), text.size());
    }

    void turn()
    {
        testing::internal::CaptureStderr();
        log_file_turn(file);
        err = testing::internal::GetCapturedStderr();
    }

    std::string dir, path, kept, err;
    LogFile file = LOG_FILE_CLOSED;
    mode_t saved_umask = 0;
};

// What stands at the log's path or at its ".1" before the node comes.
enum class Planted {
    OTHER_USERS_EMPTY_0666,
    OTHER_USERS_0666,
    OTHER_USERS_0600,
    OTHER_USERS_FIFO,
    NAMED_USERS_0666, // a user the user database knows
    HARD_LINK,        // a second link to a file of the node's uid
    SYMBOLIC_LINK,    // the node's own, to a file of its own
    DIRECTORY,        // the node's own, empty
    FIFO,             // the node's own, nobody reading it
    FIFO_READ,        // the node's own, held open by a reader
};

bool of_another_user(Planted planted)
{
    switch (planted) {
    case Planted::OTHER_USERS_EMPTY_0666:
    case Planted::OTHER_USERS_0666:
    case Planted::OTHER_USERS_0600:
    case Planted::OTHER_USERS_FIFO:
    case Planted::NAMED_USERS_0666:
        return true;
    default:
        return false;
    }
}

struct PlantCase {
    const char *name;
    Planted planted;
    const char *reason; // after "PATH: " in the line; "*" stands for the owner's uid
    const char *at_log; // the reason at the log's path when not the same
};

void PrintTo(const PlantCase &c, std::ostream *os)
{
    *os << c.name;
}

class LogFilePlanted : public LogFileDir, public testing::WithParamInterface<PlantCase> {
protected:
    void SetUp() override
    {
        LogFileDir::SetUp();
        if (geteuid() != 0 && of_another_user(GetParam().planted))
            GTEST_SKIP() << "a file of another uid needs root to chown it";
        other_uid = unnamed_uid();
        precious = dir + "/precious";
    }
    void TearDown() override
    {
        if (reader >= 0)
            close(reader);
        LogFileDir::TearDown();
    }

    // Plants the case's thing at `where`; returns the reason the line gives.
    std::string plant(const std::string &where)
    {
        const PlantCase &c = GetParam();
        uid_t owner = other_uid;
        mode_t mode = 0666;
        std::string content = "theirs\n";
        switch (c.planted) {
        case Planted::OTHER_USERS_EMPTY_0666:
            content.clear();
            break;
        case Planted::OTHER_USERS_0666:
            break;
        case Planted::OTHER_USERS_0600:
            mode = 0600;
            break;
        case Planted::NAMED_USERS_0666: {
            const passwd *nobody = getpwnam("nobody");
            if (nobody == nullptr)
                return {};
            owner = nobody->pw_uid;
            break;
        }
        case Planted::OTHER_USERS_FIFO:
            EXPECT_EQ(mkfifo(where.c_str(), 0666), 0);
            EXPECT_EQ(chown(where.c_str(), owner, owner), 0);
            before = lstat_of(where);
            return expand(c.reason, owner);
        case Planted::HARD_LINK:
            put(precious, "precious\n");
            EXPECT_EQ(link(precious.c_str(), where.c_str()), 0);
            before = lstat_of(where);
            return expand(c.reason, owner);
        case Planted::SYMBOLIC_LINK:
            put(precious, "precious\n");
            EXPECT_EQ(symlink(precious.c_str(), where.c_str()), 0);
            before = lstat_of(where);
            return c.reason;
        case Planted::DIRECTORY:
            EXPECT_EQ(mkdir(where.c_str(), 0755), 0);
            before = lstat_of(where);
            return c.reason;
        case Planted::FIFO:
        case Planted::FIFO_READ:
            EXPECT_EQ(mkfifo(where.c_str(), 0644), 0);
            if (c.planted == Planted::FIFO_READ) {
                reader = open(where.c_str(), O_RDONLY | O_NONBLOCK);
                EXPECT_GE(reader, 0);
            }
            before = lstat_of(where);
            return c.reason;
        }
        put(where, content);
        EXPECT_EQ(chown(where.c_str(), owner, owner), 0);
        EXPECT_EQ(chmod(where.c_str(), mode), 0);
        before = lstat_of(where);
        planted_content = content;
        return expand(c.reason, owner);
    }

    static std::string expand(const std::string &reason, uid_t uid)
    {
        const std::size_t star = reason.find('*');
        if (star == std::string::npos)
            return reason;
        return reason.substr(0, star) + std::to_string(uid) + reason.substr(star + 1);
    }

    // What was planted at `where` is there as it was: same file, owner, mode and content.
    void expect_untouched(const std::string &where)
    {
        const struct stat now = lstat_of(where);
        EXPECT_EQ(now.st_ino, before.st_ino) << where << " was moved or replaced";
        EXPECT_EQ(now.st_uid, before.st_uid);
        EXPECT_EQ(now.st_mode, before.st_mode);
        EXPECT_EQ(now.st_size, before.st_size) << where << " was written or emptied";
        if (links_to_precious()) {
            EXPECT_EQ(slurp(precious), "precious\n");
        } else if (S_ISREG(before.st_mode)) {
            EXPECT_EQ(slurp(where), planted_content);
        } else if (S_ISDIR(before.st_mode)) {
            EXPECT_TRUE(std::filesystem::is_empty(where)) << where;
        }
    }

    bool links_to_precious() const
    {
        return GetParam().planted == Planted::HARD_LINK ||
               GetParam().planted == Planted::SYMBOLIC_LINK;
    }

    int reader = -1;
    uid_t other_uid = 0;
    std::string precious;
    std::string planted_content;
    struct stat before {};
};

TEST_P(LogFilePlanted, AtThePathTheNodeRunsWithoutALogAndTouchesNothing)
{
    std::string reason = plant(path);
    if (reason.empty())
        GTEST_SKIP() << "no user nobody";
    if (GetParam().at_log != nullptr)
        reason = GetParam().at_log; // the open refuses a FIFO without a reader
    const std::set<std::string> names_before = names();
    open_file();
    EXPECT_EQ(file.fd, -1);
    EXPECT_EQ(err, std::string(program_invocation_short_name) + ": frame log " + path + ": " +
                       reason + "; running without it\n");
    expect_untouched(path);
    EXPECT_EQ(names(), names_before) << "nothing moved to .1, no file left behind";
}

TEST_P(LogFilePlanted, AtDot1TheOldLogIsDroppedAtStartUp)
{
    const std::string reason = plant(kept);
    if (reason.empty())
        GTEST_SKIP() << "no user nobody";
    put(path, "old entries\n");
    open_file();
    ASSERT_GE(file.fd, 0) << err;
    EXPECT_EQ(err, std::string(program_invocation_short_name) + ": frame log " + path +
                       ": not kept as " + kept + ": " + reason + "; emptying it\n");
    expect_untouched(kept);
    write_entries("new\n");
    EXPECT_EQ(slurp(path), "new\n");
    std::set<std::string> expected = {"program_c.txt", "program_c.txt.1"};
    if (links_to_precious())
        expected.insert("precious");
    EXPECT_EQ(names(), expected);
}

TEST_P(LogFilePlanted, AtDot1TheTurnDropsTheOldLog)
{
    open_file();
    ASSERT_GE(file.fd, 0) << err;
    const std::string reason = plant(kept);
    if (reason.empty())
        GTEST_SKIP() << "no user nobody";
    write_entries("first\n");
    turn();
    ASSERT_GE(file.fd, 0) << err;
    EXPECT_EQ(err, std::string(program_invocation_short_name) + ": frame log " + path +
                       ": not kept as " + kept + ": " + reason + "; emptying it\n");
    write_entries("second\n");
    EXPECT_EQ(slurp(path), "second\n");
    expect_untouched(kept);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, LogFilePlanted,
    testing::Values(
        PlantCase{"OtherUsersEmpty0666", Planted::OTHER_USERS_EMPTY_0666,
                  "owned by uid *, not by the node", nullptr},
        PlantCase{"OtherUsers0666", Planted::OTHER_USERS_0666, "owned by uid *, not by the node",
                  nullptr},
        PlantCase{"OtherUsers0600", Planted::OTHER_USERS_0600, "owned by uid *, not by the node",
                  nullptr},
        PlantCase{"NamedUsers0666", Planted::NAMED_USERS_0666,
                  "owned by nobody (uid *), not by the node", nullptr},
        PlantCase{"OtherUsersFifo", Planted::OTHER_USERS_FIFO, "not a regular file",
                  "No such device or address"},
        PlantCase{"HardLink", Planted::HARD_LINK, "has 2 hard links", nullptr},
        // The node's own things that are no log: the open follows no link, and without a reader
        // a FIFO refuses a non-blocking writer outright; at .1 each is judged by its type.
        PlantCase{"SymbolicLink", Planted::SYMBOLIC_LINK, "is a symbolic link", nullptr},
        PlantCase{"Directory", Planted::DIRECTORY, "is a directory", "Is a directory"},
        PlantCase{"Fifo", Planted::FIFO, "not a regular file", "No such device or address"},
        PlantCase{"FifoWithAReader", Planted::FIFO_READ, "not a regular file", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LogFileDir, TheOldLogItselfMovesToDot1AndANewFileTakesThePath)
{
    put(path, "old entries\n");
    put(kept, "older\n");
    const ino_t old_log = lstat_of(path).st_ino;
    open_file();
    ASSERT_GE(file.fd, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(lstat_of(kept).st_ino, old_log) << "moved, not copied";
    EXPECT_EQ(slurp(kept), "old entries\n");
    const struct stat fresh = lstat_of(path);
    EXPECT_NE(fresh.st_ino, old_log);
    EXPECT_EQ(fresh.st_size, 0);
    EXPECT_EQ(fresh.st_mode & 07777, 0644u);
    EXPECT_EQ(names(), (std::set<std::string>{"program_c.txt", "program_c.txt.1"}));

    write_entries("first\n");
    const ino_t first = lstat_of(path).st_ino;
    turn();
    ASSERT_GE(file.fd, 0) << err;
    EXPECT_EQ(lstat_of(kept).st_ino, first);
    EXPECT_EQ(slurp(kept), "first\n");
    EXPECT_EQ(lstat_of(path).st_mode & 07777, 0644u);
    write_entries("second\n");
    EXPECT_EQ(slurp(path), "second\n");
    EXPECT_EQ(names(), (std::set<std::string>{"program_c.txt", "program_c.txt.1"}));
}

TEST_F(LogFileDir, AFileOfTheNodesThatOthersMayWriteIsNotReused)
{
    put(path, "");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    const int other_writer = open(path.c_str(), O_RDWR);
    ASSERT_GE(other_writer, 0);
    open_file();
    ASSERT_GE(file.fd, 0) << err;
    EXPECT_EQ(err, "");
    write_entries("entry\n");
    char got[16];
    EXPECT_EQ(pread(other_writer, got, sizeof got, 0), 0) << "no entry in the file held open";
    close(other_writer);
    EXPECT_EQ(slurp(path), "entry\n");
    EXPECT_EQ(lstat_of(path).st_mode & 07777, 0644u);
    EXPECT_EQ(names(), (std::set<std::string>{"program_c.txt"})) << "nothing kept of an empty log";
}

TEST_F(LogFileDir, AnEmptyFileOfTheNodesIsUsedAsItIs)
{
    put(path, "");
    put(kept, "older\n");
    const ino_t made = lstat_of(path).st_ino;
    open_file();
    ASSERT_GE(file.fd, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(lstat_of(path).st_ino, made);
    EXPECT_EQ(slurp(kept), "older\n");
}

// A second user tries all through the turns to create the log's path, as it could if the path
// were ever free for a moment.
TEST_F(LogFileDir, ThePathIsNeverFreeDuringTurns)
{
    open_file();
    ASSERT_GE(file.fd, 0) << err;
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::thread other([&] {
        while (!done.load()) {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
            if (fd >= 0) {
                taken++;
                close(fd);
            }
        }
    });
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2000 && file.fd >= 0; i++) {
        write_entries("entry\n");
        log_file_turn(file);
    }
    done = true;
    other.join();
    err = testing::internal::GetCapturedStderr();
    ASSERT_GE(file.fd, 0) << err;
    EXPECT_EQ(taken.load(), 0);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2000);
    EXPECT_EQ(slurp(kept), "entry\n");
    EXPECT_EQ(names(), (std::set<std::string>{"program_c.txt", "program_c.txt.1"}));
}

TEST_F(LogFileDir, APathTooLongForTheTemporaryNameIsRefused)
{
    path = dir + "/" + std::string(LOG_FILE_PATH_MAX - dir.size() - 8, 'a');
    ASSERT_EQ(path.size() + 7, LOG_FILE_PATH_MAX);
    open_file();
    EXPECT_EQ(file.fd, -1);
    // The line is cut at the console's width, before its reason.
    EXPECT_EQ(err.rfind(std::string(program_invocation_short_name) + ": frame log " + dir, 0), 0u)
        << err;
    path.pop_back();
    open_file();
    EXPECT_GE(file.fd, 0) << err;
}

} // namespace
