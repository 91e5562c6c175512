#include "bench/candump_lines.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <err.h>

bool candump_line(const std::string &line, CandumpLine &out)
{
    std::istringstream words(line);
    std::string ts, iface, id, len;
    if (!(words >> ts >> iface >> id >> len) || ts.size() < 3 || ts[0] != '(')
        return false;
    out = CandumpLine{};
    out.t = std::strtod(ts.c_str() + 1, nullptr);
    out.id = static_cast<canid_t>(std::strtoul(id.c_str(), nullptr, 16));
    for (std::string byte; out.len < 8 && words >> byte; out.len++)
        out.data[out.len] = static_cast<std::uint8_t>(std::strtoul(byte.c_str(), nullptr, 16));
    return true;
}

std::vector<CandumpLine> candump_log(const char *path)
{
    std::ifstream in(path);
    if (!in)
        err(1, "%s", path);
    std::vector<CandumpLine> frames;
    std::string line;
    CandumpLine f{};
    while (std::getline(in, line))
        if (candump_line(line, f))
            frames.push_back(f);
    return frames;
}
