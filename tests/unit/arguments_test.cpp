/*
 * Runs arguments_read over a table of command lines and checks four things: the returned status,
 * the exact text on stdout and stderr, and, when the node is to go on, the interface and NAME it
 * got. A single parameterised test body does the work. It sets or clears LIGHTNODE_NAME, builds a
 * C-style argv from the row's strings, captures both streams around the call and compares
 * afterwards. The rows also pin which complaint wins when several apply, so changing the order of
 * checks in arguments_read can fail here even if each check still works.
 */
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/arguments.h"
#include "node/node.h"

namespace {

const std::string USAGE = "Usage lightnode [can_interface]\n";
// The first line must stay identical to USAGE: the help_names_argv0 row finds the offset of " ["
// in USAGE (15) and cuts HELP at that same offset to put another program name in front.
const std::string HELP = "Usage lightnode [can_interface]\n"
                         "\n"
                         "A J1939 node that shows a vehicle's lamps on four PWM LEDs. On the CAN "
                         "interface it\n"
                         "claims a source address (127 first) with its NAME, turns CCVS and OEL "
                         "messages into lamp\n"
                         "states, drives the LEDs through sysfs, broadcasts Lighting Data every "
                         "100 ms, answers\n"
                         "Requests, and logs every received frame to /tmp/program_c.txt. It runs "
                         "until SIGINT,\n"
                         "SIGTERM or SIGHUP.\n"
                         "\n"
                         "  -h, --help   this text\n"
                         "  --version    the version\n"
                         "\n"
                         "Environment: LIGHTNODE_NAME, the NAME as 16 hexadecimal digits "
                         "(default 110409000C020040).\n"
                         "See lightnode(8).\n";

struct ArgumentsCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *what;
    std::vector<std::string> argv;
    const char *name_variable; // LIGHTNODE_NAME, or nullptr for none
    // 0 after help or version, 1 after the bare usage text or a refusal, ARGUMENTS_GO_ON when the
    // node may start.
    int status;
    std::string out;
    std::string err; // after "<program>: "; empty for none
    // Compared only when status is ARGUMENTS_GO_ON, as is name; the other rows fill the two with
    // nullptr and 0.
    const char *iface;
    std::uint64_t name;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ArgumentsCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const ArgumentsCase &c, std::ostream *os)
{
    *os << c.what;
}

class Arguments : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(Arguments, StatusTextsAndWhatTheNodeStartsWith)
{
    const ArgumentsCase c = GetParam();
    // Clearing matters as much as setting: a LIGHTNODE_NAME inherited from the shell would
    // otherwise change the result of rows that expect the default.
    if (c.name_variable)
        setenv("LIGHTNODE_NAME", c.name_variable, 1);
    else
        unsetenv("LIGHTNODE_NAME");
    // A mutable copy, because argv needs char * and the row is const. It must not grow or shrink
    // once the pointers are taken, and it lives until the end of the test, so args.iface may point
    // into it during the checks.
    std::vector<std::string> strings = c.argv;
    std::vector<char *> argv;
    for (std::string &s : strings)
        argv.push_back(s.data());
    // argv ends with a null pointer, as main receives it, and the count passed below leaves it
    // out. For no_argv0 this is the sole element: argc is 0 and argv[0] is null, yet the usage
    // text must still say lightnode.
    argv.push_back(nullptr);

    NodeArguments args{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = arguments_read(static_cast<int>(strings.size()), argv.data(), args);
    // Both captures end before the first EXPECT, so that failure messages reach the real output
    // instead of the captured text.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("LIGHTNODE_NAME");

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.out);
    // The prefix is glibc's short name of the running test binary, not the row's argv[0], so error
    // texts start the same way whatever program name a row passes.
    EXPECT_EQ(err, c.err.empty() ? "" : std::string(program_invocation_short_name) + ": " + c.err);
    if (c.status == ARGUMENTS_GO_ON) {
        EXPECT_STREQ(args.iface, c.iface);
        EXPECT_EQ(args.name, c.name);
    }
}

// Built from the macro, so a new version number needs no edit here.
const std::string VERSION = std::string("lightnode ") + LIGHTNODE_VERSION + "\n";
// Differs from the default NAME printed in HELP in its last digit, 41 against 40, so a reader that
// ignored the environment would fail the row using it.
constexpr std::uint64_t OTHER_NAME = 0x110409000C020041ULL;

// The rows fix an order of precedence. An unknown option beats help, a surplus argument and a bad
// LIGHTNODE_NAME: "-h -x" reports -x. A surplus argument beats help: "-h can0" is refused. Version
// is answered even with the NAME "zz". The length limit is tested on both sides, 15 characters
// accepted and 16 refused. The last row's NAME has 15 digits, one short, and is the one refusal
// that leaves stdout empty instead of printing USAGE.
INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    testing::Values(
        ArgumentsCase{"none", {"lightnode"}, nullptr, 1, USAGE, "", nullptr, 0},
        ArgumentsCase{"no_argv0", {}, nullptr, 1, USAGE, "", nullptr, 0},
        ArgumentsCase{"help_short", {"lightnode", "-h"}, nullptr, 0, HELP, "", nullptr, 0},
        ArgumentsCase{"help_long", {"lightnode", "--help"}, nullptr, 0, HELP, "", nullptr, 0},
        ArgumentsCase{"help_names_argv0",
                      {"/usr/bin/lightnode", "-h"},
                      nullptr,
                      0,
                      "Usage /usr/bin/lightnode" + HELP.substr(USAGE.find(" [")),
                      "",
                      nullptr,
                      0},
        ArgumentsCase{"version", {"lightnode", "--version"}, nullptr, 0, VERSION, "", nullptr, 0},
        ArgumentsCase{"version_before_a_bad_name",
                      {"lightnode", "--version"},
                      "zz",
                      0,
                      VERSION,
                      "",
                      nullptr,
                      0},
        ArgumentsCase{"two_names",
                      {"lightnode", "can0", "can1"},
                      nullptr,
                      1,
                      USAGE,
                      "one interface name only\n",
                      nullptr,
                      0},
        ArgumentsCase{"help_and_more",
                      {"lightnode", "-h", "can0"},
                      nullptr,
                      1,
                      USAGE,
                      "one interface name only\n",
                      nullptr,
                      0},
        ArgumentsCase{"sixteen_characters",
                      {"lightnode", "abcdefghijklmnop"},
                      nullptr,
                      1,
                      USAGE,
                      "interface name longer than 15 characters\n",
                      nullptr,
                      0},
        ArgumentsCase{"fifteen_characters",
                      {"lightnode", "abcdefghijklmno"},
                      nullptr,
                      ARGUMENTS_GO_ON,
                      "",
                      "",
                      "abcdefghijklmno",
                      NODE_NAME},
        // A mistyped option is no interface name: refused before anything is opened.
        ArgumentsCase{"unknown_short_option",
                      {"lightnode", "-x"},
                      nullptr,
                      1,
                      USAGE,
                      "unknown option -x\n",
                      nullptr,
                      0},
        ArgumentsCase{"unknown_long_option",
                      {"lightnode", "--verbose"},
                      nullptr,
                      1,
                      USAGE,
                      "unknown option --verbose\n",
                      nullptr,
                      0},
        ArgumentsCase{
            "a_lone_dash", {"lightnode", "-"}, nullptr, 1, USAGE, "unknown option -\n", nullptr, 0},
        ArgumentsCase{"unknown_option_before_a_name",
                      {"lightnode", "-x", "can0"},
                      nullptr,
                      1,
                      USAGE,
                      "unknown option -x\n",
                      nullptr,
                      0},
        ArgumentsCase{"unknown_option_after_a_name",
                      {"lightnode", "can0", "--verison"},
                      nullptr,
                      1,
                      USAGE,
                      "unknown option --verison\n",
                      nullptr,
                      0},
        ArgumentsCase{"unknown_option_after_help",
                      {"lightnode", "-h", "-x"},
                      nullptr,
                      1,
                      USAGE,
                      "unknown option -x\n",
                      nullptr,
                      0},
        ArgumentsCase{"unknown_option_before_a_bad_name",
                      {"lightnode", "-x"},
                      "zz",
                      1,
                      USAGE,
                      "unknown option -x\n",
                      nullptr,
                      0},
        ArgumentsCase{"a_dash_inside_a_name",
                      {"lightnode", "can-body"},
                      nullptr,
                      ARGUMENTS_GO_ON,
                      "",
                      "",
                      "can-body",
                      NODE_NAME},
        ArgumentsCase{"name_from_the_environment",
                      {"lightnode", "vcan0"},
                      "0x110409000C020041",
                      ARGUMENTS_GO_ON,
                      "",
                      "",
                      "vcan0",
                      OTHER_NAME},
        ArgumentsCase{"no_name_in_the_environment",
                      {"lightnode", "vcan0"},
                      "110409000C02004",
                      1,
                      "",
                      "LIGHTNODE_NAME must be a NAME of 16 hexadecimal digits, optionally after "
                      "0x, not \"110409000C02004\"\n",
                      nullptr,
                      0}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
