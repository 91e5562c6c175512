// A hostile local user against the frame log: the real node on vcan0 inside the VM, as root or as
// the service's uid, while another user (or root) has put a file, a FIFO, a directory or a link at
// /tmp/program_c.txt or at its ".1", or tries all through a turn to take the path; each with the
// sticky-/tmp sysctls (fs.protected_regular, _fifos, _symlinks, _hardlinks) off and at Debian
// 12's values. No byte may reach what the other user put there, and every entry of the node is
// in the node's own two files or, when the node runs without a log, nowhere.
//
// Run as root inside tools/vm/run-in-vm, with lightnode, lightnode_small_log (the node built with
// a 64 KiB log bound) and this program on PATH. The program also serves as the wrapper that
// starts the node under another uid: `lightnode_log_owner_tests --as-uid UID PROGRAM ARGS...`.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "frame_log.h"
#include "j1939_peer.h"
#include "node_fixture.h"
#include "node_process.h"

namespace faults {
namespace {

using namespace systest;
using namespace std::chrono_literals;

constexpr uid_t kServiceUid = 998; // "lightnode", as the package's service runs it
constexpr uid_t kMallory = 1001;   // a local user

const std::string kKeptLog = kFrameLog + ".1";
const std::string kTheirFile = "/tmp/mallory-target"; // the other user's own file
const std::string kNodesFile = "/tmp/lightnode-keep"; // a file of the node's uid, not its log
const std::string kPwmFile =
    "/sys/devices/platform/ocp/48302000.epwmss/48302200.pwm/pwm/pwmchip4/pwm-4:0/duty_cycle";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `action` in a child under `uid` (group of the same number, no others); its exit status.
int as_user(uid_t uid, const std::function<int()> &action)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(126);
        _exit(action());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int write_as(uid_t uid, const std::string &path, const std::string &text, mode_t mode)
{
    return as_user(uid, [&] {
        umask(0);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd < 0)
            return 1;
        const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return ok ? 0 : 2;
    });
}

struct Sysctls {
    const char *name;
    const char *regular, *fifos, *symlinks, *hardlinks;
};

// The kernel's defaults, and Debian 12's (procps' /usr/lib/sysctl.d/99-protect-links.conf).
constexpr Sysctls kOff{"SysctlsOff", "0", "0", "0", "0"};
constexpr Sysctls kDebian{"SysctlsDebian", "2", "1", "1", "1"};

void set_sysctls(const Sysctls &s)
{
    const std::pair<const char *, const char *> settings[] = {{"regular", s.regular},
                                                              {"fifos", s.fifos},
                                                              {"symlinks", s.symlinks},
                                                              {"hardlinks", s.hardlinks}};
    for (const auto &[name, value] : settings) {
        std::ofstream(std::string("/proc/sys/fs/protected_") + name) << value;
        ASSERT_EQ(read_file(std::string("/proc/sys/fs/protected_") + name),
                  value + std::string("\n"))
            << name;
    }
}

// Who runs the node and who plays the other user.
struct Users {
    const char *name;
    uid_t node;
    uid_t other;
    const char *other_owner; // how the node's line names the other user
};

constexpr Users kRootNode{"RootNodeUserMallory", 0, kMallory, "mallory (uid 1001)"};
constexpr Users kServiceNode{"ServiceNodeUserMallory", kServiceUid, kMallory, "mallory (uid 1001)"};
constexpr Users kServiceNodeRootOther{"ServiceNodeRootOther", kServiceUid, 0, "root (uid 0)"};

// What the other user puts there.
enum class Plant {
    EMPTY_0666,       // an empty file anyone may write
    FILE_0666,        // the same with something in it
    FILE_0600,        // a file only they may read and write
    DIRECTORY,        // a directory anyone may write into
    FIFO,             // a FIFO that they hold open for reading
    LINK_TO_THEIRS,   // a symbolic link to their own 0666 file
    LINK_TO_PWM,      // a symbolic link to a PWM attribute file
    HARD_LINK_NODES,  // a hard link to a file of the node's uid
    HARD_LINK_THEIRS, // a hard link to their own 0666 file
};

struct PlantCase {
    const char *name;
    Plant plant;
    // The reason in the node's line; "@" stands for the other user's name and uid.
    const char *reason;
    const char *at_log; // the reason at the log's path when not the same
};

const PlantCase kPlants[] = {
    {"Empty0666", Plant::EMPTY_0666, "owned by @, not by the node", nullptr},
    {"File0666", Plant::FILE_0666, "owned by @, not by the node", nullptr},
    {"File0600", Plant::FILE_0600, "owned by @, not by the node", nullptr},
    {"Directory", Plant::DIRECTORY, "is a directory", "Is a directory"},
    {"Fifo", Plant::FIFO, "not a regular file", nullptr},
    {"SymlinkToTheirFile", Plant::LINK_TO_THEIRS, "is a symbolic link", nullptr},
    {"SymlinkToPwm", Plant::LINK_TO_PWM, "is a symbolic link", nullptr},
    {"HardLinkToTheNodesFile", Plant::HARD_LINK_NODES, "has 2 hard links", nullptr},
    {"HardLinkToTheirFile", Plant::HARD_LINK_THEIRS, "owned by @, not by the node", nullptr},
};

enum class Where { LOG, KEPT };

using Param = std::tuple<PlantCase, Where, Sysctls, Users>;

std::string param_name(const testing::TestParamInfo<Param> &info)
{
    const auto &[plant, where, sysctls, users] = info.param;
    return std::string(plant.name) + (where == Where::LOG ? "AtTheLog" : "AtDot1") + "_" +
           sysctls.name + "_" + users.name;
}

// Every regular file under /tmp that holds a frame entry: only the node's own log files may,
// and only as a file of the node's uid with mode 0644 and one link.
void expect_entries_only_in_the_nodes_files(uid_t node_uid)
{
    for (const auto &entry : std::filesystem::recursive_directory_iterator(
             "/tmp", std::filesystem::directory_options::skip_permission_denied)) {
        std::error_code error;
        if (!entry.is_regular_file(error) || entry.is_symlink(error))
            continue;
        const std::string path = entry.path().string();
        if (read_file(path).find(" [CAN]: ID:") == std::string::npos)
            continue;
        EXPECT_TRUE(path == kFrameLog || path == kKeptLog) << "entries in " << path;
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, node_uid) << path;
        EXPECT_EQ(st.st_mode & 07777, 0644U) << path;
        EXPECT_EQ(st.st_nlink, 1U) << path;
    }
}

class FrameLogOwner : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        // Names for the node's lines; the VM's root file system has no user database of its own.
        const std::string passwd = read_file("/etc/passwd");
        std::ofstream out("/etc/passwd", std::ios::app);
        for (const char *line : {"root:x:0:0:root:/root:/bin/sh\n",
                                 "lightnode:x:998:998::/nonexistent:/usr/sbin/nologin\n",
                                 "mallory:x:1001:1001::/tmp:/bin/sh\n"}) {
            const std::string name = std::string(line).substr(0, std::string(line).find(':') + 1);
            if (passwd.rfind(name, 0) != 0 && passwd.find("\n" + name) == std::string::npos)
                out << line;
        }
        out.close();
        // The service's uid drives the LEDs as the package's udev rule lets it.
        shell("chown -R 998:998 /sys/devices/platform/ocp");
    }
    static void TearDownTestSuite() { set_sysctls(kOff); }

protected:
    void SetUp() override
    {
        umask(022);
        clean();
        bus = std::make_unique<Bus>(node_interface());
    }
    void TearDown() override
    {
        if (node.started() && !node.exited())
            node.stop();
        if (reader >= 0)
            close(reader);
        bus.reset();
        set_sysctls(kOff);
        clean();
    }
    static void clean()
    {
        std::error_code ignored;
        for (const std::string &path : {kFrameLog, kKeptLog, kTheirFile, kNodesFile})
            std::filesystem::remove_all(path, ignored);
        for (const auto &entry : std::filesystem::directory_iterator("/tmp")) {
            if (entry.path().filename().string().rfind("program_c.txt.", 0) == 0)
                std::filesystem::remove_all(entry.path(), ignored);
        }
    }

    // Starts `binary` as `uid` and waits for its first claim.
    void start_node(uid_t uid, const std::string &binary = lightnode_path())
    {
        const std::size_t from = bus->size();
        node.start_program("lightnode_log_owner_tests",
                           {"--as-uid", std::to_string(uid), binary, node_interface()});
        ASSERT_TRUE(bus->wait_for(from, is_node_claim, kLongWait)) << node.err();
    }

    // Sends `count` numbered frames, waits until the node has handled them, and ends the node
    // in order.
    void send_and_stop(unsigned count, unsigned pause_every = 0)
    {
        for (unsigned i = 0; i < count; ++i) {
            sent.push_back(bus->send(
                make_frame(0x98FF0000U | i,
                           {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 8)));
            if (pause_every != 0 && i % pause_every == 0)
                pause_ms(2);
        }
        const std::size_t from = bus->size();
        bus->send(request_frame(kGlobal));
        ASSERT_TRUE(bus->wait_for(from, is_node_claim, kLongWait));
        ASSERT_EQ(node.end_with(SIGTERM, kLongWait), 0) << node.err();
    }

    // The node's entries are in `content`, one for each frame sent, in order.
    void expect_every_entry(const std::string &content)
    {
        std::string rest;
        const std::vector<LogEntry> entries = parse_frame_log(content, &rest);
        EXPECT_EQ(rest, "");
        std::vector<LogEntry> ours;
        for (const LogEntry &e : entries) {
            if (e.frame_line.find("ID:18FF") != std::string::npos)
                ours.push_back(e);
        }
        ASSERT_EQ(ours.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i)
            ASSERT_EQ(ours[i].frame_line, expected_frame_line(sent[i].frame)) << "entry " << i;
    }

    std::unique_ptr<Bus> bus;
    NodeProcess node;
    std::vector<BusFrame> sent;
    int reader = -1;
};

class Planted : public FrameLogOwner, public ::testing::WithParamInterface<Param> {
protected:
    // Plants the case's thing at `where` as the other user. False when the kernel refuses the
    // other user that (a hard link with fs.protected_hardlinks=1).
    bool plant(const std::string &where)
    {
        const auto &[c, place, sysctls, users] = GetParam();
        const uid_t other = users.other;
        switch (c.plant) {
        case Plant::EMPTY_0666:
            EXPECT_EQ(write_as(other, where, "", 0666), 0);
            break;
        case Plant::FILE_0666:
            EXPECT_EQ(write_as(other, where, "mallory's notes\n", 0666), 0);
            break;
        case Plant::FILE_0600:
            EXPECT_EQ(write_as(other, where, "mallory's secret\n", 0600), 0);
            break;
        case Plant::DIRECTORY:
            EXPECT_EQ(as_user(other,
                              [&] {
                                  umask(0);
                                  return mkdir(where.c_str(), 0777) == 0 ? 0 : 1;
                              }),
                      0);
            break;
        case Plant::FIFO:
            EXPECT_EQ(as_user(other,
                              [&] {
                                  umask(0);
                                  return mkfifo(where.c_str(), 0666) == 0 ? 0 : 1;
                              }),
                      0);
            reader = open(where.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            EXPECT_GE(reader, 0);
            break;
        case Plant::LINK_TO_THEIRS:
        case Plant::HARD_LINK_THEIRS:
            EXPECT_EQ(write_as(other, kTheirFile, "mallory's notes\n", 0666), 0);
            EXPECT_EQ(as_user(other,
                              [&] {
                                  return (c.plant == Plant::LINK_TO_THEIRS
                                              ? symlink(kTheirFile.c_str(), where.c_str())
                                              : link(kTheirFile.c_str(), where.c_str())) == 0
                                             ? 0
                                             : 1;
                              }),
                      0);
            break;
        case Plant::LINK_TO_PWM:
            EXPECT_EQ(as_user(other, [&] { return symlink(kPwmFile.c_str(), where.c_str()); }), 0);
            break;
        case Plant::HARD_LINK_NODES:
            EXPECT_EQ(write_as(users.node, kNodesFile, "the node's own\n", 0644), 0);
            return as_user(other, [&] { return link(kNodesFile.c_str(), where.c_str()); }) == 0;
        }
        return true;
    }

    std::string reason() const
    {
        const auto &[c, place, sysctls, users] = GetParam();
        std::string text = place == Where::LOG && c.at_log != nullptr ? c.at_log : c.reason;
        if (const std::size_t at = text.find('@'); at != std::string::npos)
            text.replace(at, 1, users.other_owner);
        return text;
    }

    // What the other user put there got no byte.
    void expect_untouched(const std::string &where, const std::string &before_text)
    {
        const Plant p = std::get<0>(GetParam()).plant;
        struct stat st {};
        ASSERT_EQ(lstat(where.c_str(), &st), 0) << where << " is gone";
        EXPECT_EQ(st.st_uid, p == Plant::HARD_LINK_NODES ? std::get<3>(GetParam()).node
                                                         : std::get<3>(GetParam()).other);
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(read_file(where), before_text) << where;
        }
        if (p == Plant::FIFO) {
            char got[64];
            EXPECT_LE(read(reader, got, sizeof got), 0) << "bytes came through the FIFO";
        }
        if (p == Plant::DIRECTORY) {
            EXPECT_TRUE(std::filesystem::is_empty(where));
        }
        if (p == Plant::LINK_TO_THEIRS || p == Plant::HARD_LINK_THEIRS) {
            EXPECT_EQ(read_file(kTheirFile), "mallory's notes\n");
        }
        if (p == Plant::LINK_TO_PWM) {
            EXPECT_EQ(read_file(kPwmFile).find("[CAN]"), std::string::npos);
        }
        if (p == Plant::HARD_LINK_NODES) {
            EXPECT_EQ(read_file(kNodesFile), "the node's own\n");
        }
    }
};

TEST_P(Planted, NoByteReachesItAndNoEntryIsLostOrExposed)
{
    const auto &[c, where, sysctls, users] = GetParam();
    set_sysctls(sysctls);
    const std::string target = where == Where::LOG ? kFrameLog : kKeptLog;
    const std::string previous =
        "Tue Mar  5 09:41:07 2024\n [CAN]: ID:18FEF121 DATA:0102030405060708\n";
    if (where == Where::KEPT) {
        ASSERT_EQ(write_as(users.node, kFrameLog, previous, 0644), 0);
    }
    const bool planted = plant(target);
    if (HasFailure())
        return;
    struct stat planted_st {};
    const bool regular = lstat(target.c_str(), &planted_st) == 0 && S_ISREG(planted_st.st_mode);
    const std::string before_text = regular ? read_file(target) : std::string();

    start_node(users.node);
    send_and_stop(20);
    const std::string err = node.err();

    if (!planted) {
        // The kernel kept the other user from linking: the node's log is as without them.
        EXPECT_EQ(err, "");
        expect_every_entry(read_file(kFrameLog));
        if (where == Where::KEPT) {
            EXPECT_EQ(read_file(kKeptLog), previous);
        }
    } else if (where == Where::LOG) {
        EXPECT_EQ(err,
                  "lightnode: frame log " + kFrameLog + ": " + reason() + "; running without it\n");
        expect_untouched(kFrameLog, before_text);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(kKeptLog)))
            << "nothing moved";
    } else {
        EXPECT_EQ(err, "lightnode: frame log " + kFrameLog + ": not kept as " + kKeptLog + ": " +
                           reason() + "; emptying it\n");
        expect_untouched(kKeptLog, before_text);
        expect_every_entry(read_file(kFrameLog));
    }
    expect_entries_only_in_the_nodes_files(users.node);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, Planted,
    ::testing::Combine(::testing::ValuesIn(kPlants), ::testing::Values(Where::LOG, Where::KEPT),
                       ::testing::Values(kOff, kDebian),
                       ::testing::Values(kRootNode, kServiceNode, kServiceNodeRootOther)),
    param_name);

// -- The turn ----------------------------------------------------------------------------------

using RaceParam = std::tuple<Sysctls, Users>;

class RacedTurn : public FrameLogOwner, public ::testing::WithParamInterface<RaceParam> {};

// The other user in a child process, in a loop until stopped: tries to create the log's path
// and to put a symbolic link there, as they could if a turn ever left it free for a moment.
struct Racer {
    explicit Racer(uid_t uid)
    {
        // Shared with the child: the stop flag and how often it got the path.
        void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return;
        shared = new (memory) Shared{};
        pid = fork();
        if (pid != 0)
            return;
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(126);
        while (shared->stop.load() == 0) {
            const int fd = open(kFrameLog.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
            if (fd >= 0) {
                shared->taken++;
                close(fd);
            }
            if (symlink(kTheirFile.c_str(), kFrameLog.c_str()) == 0)
                shared->taken++;
        }
        _exit(0);
    }
    Racer(const Racer &) = delete;
    Racer &operator=(const Racer &) = delete;
    ~Racer()
    {
        stop();
        if (shared != nullptr)
            munmap(shared, sizeof(Shared));
    }
    // Ends the loop; how often the other user got the path.
    int stop()
    {
        if (pid > 0) {
            shared->stop = 1;
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        return shared != nullptr ? shared->taken.load() : -1;
    }

    struct Shared {
        std::atomic<int> stop{0};
        std::atomic<int> taken{0};
    };
    pid_t pid = -1;
    Shared *shared = nullptr;
};

// The other user races the node's turn all through its run.
TEST_P(RacedTurn, ThePathIsNeverFreeAndTheTwoFilesHoldEveryEntry)
{
    const auto &[sysctls, users] = GetParam();
    set_sysctls(sysctls);
    ASSERT_EQ(write_as(users.other, kTheirFile, "mallory's notes\n", 0666), 0);
    start_node(users.node, program_path("lightnode_small_log"));

    Racer racer(users.other);
    ASSERT_GT(racer.pid, 0);
    send_and_stop(1500, 8); // about 100 kB of entries: one turn at 64 KiB
    EXPECT_EQ(racer.stop(), 0) << "the other user got the path";

    const std::string err = node.err();
    const std::string kept = read_file(kKeptLog);
    EXPECT_EQ(count_of(err, ": frame log /tmp/program_c.txt: " + std::to_string(kept.size()) +
                                " bytes kept as /tmp/program_c.txt.1; starting again\n"),
              1)
        << err;
    EXPECT_EQ(count_of(err, "\n"), 1) << err;
    expect_every_entry(kept + read_file(kFrameLog));
    EXPECT_EQ(read_file(kTheirFile), "mallory's notes\n");
    expect_entries_only_in_the_nodes_files(users.node);
}

INSTANTIATE_TEST_SUITE_P(Hostile, RacedTurn,
                         ::testing::Combine(::testing::Values(kOff, kDebian),
                                            ::testing::Values(kRootNode, kServiceNode,
                                                              kServiceNodeRootOther)),
                         [](const testing::TestParamInfo<RaceParam> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

} // namespace
} // namespace faults

int main(int argc, char **argv)
{
    // The wrapper: the node under another uid, with no other groups.
    if (argc >= 4 && std::strcmp(argv[1], "--as-uid") == 0) {
        const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            std::perror("lightnode_log_owner_tests: --as-uid");
            return 126;
        }
        execv(argv[3], argv + 3);
        std::perror(argv[3]);
        return 127;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
