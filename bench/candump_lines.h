// The lines of a `candump -t a` log, as the timing and transport tools read them:
// "(1702900000.123456)  vcan0  1CFE407F   [8]  00 FF 00 ...".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <linux/can.h>

struct CandumpLine {
    double t;   // the kernel's receive timestamp, seconds
    canid_t id; // without flags
    std::uint8_t data[8];
    std::size_t len; // data bytes read, at most 8
};

// Fills `out` from `line`; false for a line that is not a frame.
bool candump_line(const std::string &line, CandumpLine &out);

// The frames of the log at `path`, in its order; ends the program when it cannot be read.
std::vector<CandumpLine> candump_log(const char *path);
