// The node's frame log, /tmp/program_c.txt.
#pragma once

#include <linux/can.h>

#include <string>
#include <vector>

#include "bus.h"

namespace systest {

inline const std::string kFrameLog = "/tmp/program_c.txt";

struct LogEntry {
    std::string time_line;  // without its newline
    std::string frame_line; // without its newline
};

// Splits the log into two-line entries; a trailing fragment (no final newline, or an odd line)
// is reported in `rest`.
std::vector<LogEntry> parse_frame_log(const std::string &content, std::string *rest);

// How many lines of the frame log hold `needle` (none when there is no log).
int count_log_lines(const std::string &needle);

// The second line of the entry for a frame as the node received it: flag bits cleared, all
// eight data bytes whatever the length code.
std::string expected_frame_line(const can_frame &delivered);

// True when `time_line` is the ctime() text (local time, no newline) of a second in
// [earliest_us, latest_us].
bool time_line_between(const std::string &time_line, Micros earliest_us, Micros latest_us);

} // namespace systest
