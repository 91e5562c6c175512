// The command line and the environment, read once by main before anything else is done.
//
//   lightnode IFACE | -h | --help | --version
#pragma once

#include <cstdint>

// What the command line and the environment give the node.
struct NodeArguments {
    const char *iface;  // argv[1]: at most 15 characters
    std::uint64_t name; // NODE_NAME, or LIGHTNODE_NAME's value
};

// arguments_read's result when the node is to start.
inline constexpr int ARGUMENTS_GO_ON = -1;

// Reads `argv` and LIGHTNODE_NAME.
// - ARGUMENTS_GO_ON with `args` set.
// - 0 after the help text ("Usage <argv[0]> [can_interface]" and the help on standard output)
//   or the version ("lightnode <version>").
// - 1 after the usage line on standard output for no argument, more than one, a name longer
//   than 15 characters or an argument that begins with "-" and is no option; all but the first
//   with a line on standard error that says which ("unknown option -x" for the last, whatever
//   the count).
// - 1 after a line on standard error for a LIGHTNODE_NAME that is no NAME.
// The lines on standard error have CONSOLE_ERROR.
int arguments_read(int argc, char **argv, NodeArguments &args);
