/*
 * Turns the frame log's text into entries and builds the text a frame or a time should have there,
 * for tests to compare exactly. Parsing works on content the caller has already read, while
 * counting opens the log itself and sees it as it is at that moment. No state is kept between
 * calls.
 */
#include "frame_log.h"

#include <cstdio>
#include <ctime>
#include <fstream>

namespace systest {

std::vector<LogEntry> parse_frame_log(const std::string &content, std::string *rest)
{
    std::vector<LogEntry> entries;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t first_end = content.find('\n', pos);
        if (first_end == std::string::npos)
            break;
        const std::size_t second_end = content.find('\n', first_end + 1);
        if (second_end == std::string::npos)
            break;
        entries.push_back({content.substr(pos, first_end - pos),
                           content.substr(first_end + 1, second_end - first_end - 1)});
        pos = second_end + 1;
    }
    // An unpaired line stays whole: "A\nB\nC\n" gives one entry and leaves "C\n".
    if (rest != nullptr)
        *rest = content.substr(pos);
    return entries;
}

int count_log_lines(const std::string &needle)
{
    std::ifstream in(kFrameLog);
    int count = 0;
    // A line holding the needle twice counts once.
    for (std::string line; std::getline(in, line);)
        count += line.find(needle) != std::string::npos;
    return count;
}

std::string expected_frame_line(const can_frame &f)
{
    char line[64];
    // The mask turns 0x98FEF121 into 18FEF121; the text takes 41 characters.
    std::snprintf(line, sizeof line, " [CAN]: ID:%08X DATA:%02X%02X%02X%02X%02X%02X%02X%02X",
                  f.can_id & CAN_EFF_MASK, f.data[0], f.data[1], f.data[2], f.data[3], f.data[4],
                  f.data[5], f.data[6], f.data[7]);
    return line;
}

bool time_line_between(const std::string &time_line, Micros earliest_us, Micros latest_us)
{
    // Both ends are cut to whole seconds, so 1900000 to 3100000 tries seconds 1, 2 and 3.
    for (time_t t = static_cast<time_t>(earliest_us / 1000000); t <= latest_us / 1000000; ++t) {
        char text[32];
        tm local{};
        localtime_r(&t, &local);
        asctime_r(&local, text); // the text of ctime(), ending in a newline
        std::string expected(text);
        if (!expected.empty() && expected.back() == '\n')
            expected.pop_back();
        if (time_line == expected)
            return true;
    }
    return false;
}

} // namespace systest
