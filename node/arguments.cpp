#include "node/arguments.h"

#include <cstdlib>
#include <cstring>

#include <net/if.h>

#include "node/console.h"
#include "node/node.h"
#include "node/node_name.h"

namespace {

// The kernel's interface names have at most 15 characters (IFNAMSIZ with its NUL). A longer
// one is refused: cutting it could name another interface that exists.
constexpr std::size_t IFACE_NAME_MAX = IFNAMSIZ - 1;

constexpr char HELP_TEXT[] =
    "\n"
    "A J1939 node that shows a vehicle's lamps on four PWM LEDs. On the CAN interface it\n"
    "claims a source address (127 first) with its NAME, turns CCVS and OEL messages into lamp\n"
    "states, drives the LEDs through sysfs, broadcasts Lighting Data every 100 ms, answers\n"
    "Requests, and logs every received frame to /tmp/program_c.txt. It runs until SIGINT,\n"
    "SIGTERM or SIGHUP.\n"
    "\n"
    "  -h, --help   this text\n"
    "  --version    the version\n"
    "\n"
    "Environment: LIGHTNODE_NAME, the NAME as 16 hexadecimal digits (default 110409000C020040).\n"
    "See lightnode(8).\n";

bool is_known_option(const char *argument)
{
    return std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0 ||
           std::strcmp(argument, "--version") == 0;
}

// An argument that looks like an option and is none: a mistyped option, never an interface
// name (no kernel interface name of ours begins with "-"). nullptr when there is none.
const char *unknown_option_of(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-' && !is_known_option(argv[i]))
            return argv[i];
    }
    return nullptr;
}

// Why the command line is refused, or nullptr.
const char *refusal_of(int argc, char **argv)
{
    if (argc > 2)
        return "one interface name only";
    if (argc == 2 && std::strlen(argv[1]) > IFACE_NAME_MAX)
        return "interface name longer than 15 characters";
    return nullptr;
}

} // namespace

int arguments_read(int argc, char **argv, NodeArguments &args)
{
    const char *program = argc > 0 ? argv[0] : "lightnode";
    const char *option = argc == 2 ? argv[1] : "";
    // The only options; any other argument that does not begin with "-" is the interface name.
    if (std::strcmp(option, "-h") == 0 || std::strcmp(option, "--help") == 0) {
        console_printf(CONSOLE_OUT, "Usage %s [can_interface]\n", program);
        console_print(CONSOLE_OUT, HELP_TEXT);
        return 0;
    }
    if (std::strcmp(option, "--version") == 0) {
        console_printf(CONSOLE_OUT, "lightnode %s\n", LIGHTNODE_VERSION);
        return 0;
    }
    // The usage line goes where it goes for every refusal, the reason to standard error.
    if (const char *unknown = unknown_option_of(argc, argv)) {
        console_printf(CONSOLE_OUT, "Usage %s [can_interface]\n", program);
        console_say(CONSOLE_ERROR, "unknown option %s", unknown);
        return 1;
    }
    const char *refusal = refusal_of(argc, argv);
    if (argc < 2 || refusal != nullptr) {
        console_printf(CONSOLE_OUT, "Usage %s [can_interface]\n", program);
        if (refusal != nullptr)
            console_say(CONSOLE_ERROR, "%s", refusal);
        return 1;
    }
    args.iface = argv[1];
    args.name = NODE_NAME;
    const char *text = std::getenv(NODE_NAME_VARIABLE);
    if (text != nullptr && !node_name_parse(text, args.name)) {
        console_say(CONSOLE_ERROR,
                    "%s must be a NAME of 16 hexadecimal digits, optionally after 0x, not \"%s\"",
                    NODE_NAME_VARIABLE, text);
        return 1;
    }
    return ARGUMENTS_GO_ON;
}
