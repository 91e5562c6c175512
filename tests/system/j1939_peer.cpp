#include "j1939_peer.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace systest {

std::array<std::uint8_t, 8> name_bytes(std::uint64_t name)
{
    std::array<std::uint8_t, 8> bytes{};
    for (int i = 0; i < 8; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(name >> (8 * i));
    return bytes;
}

std::uint64_t name_of(const can_frame &claim)
{
    std::uint64_t name = 0;
    for (int i = 7; i >= 0; --i)
        name = (name << 8) | claim.data[i];
    return name;
}

can_frame claim_frame(std::uint8_t address, std::uint64_t name)
{
    const auto b = name_bytes(name);
    return make_frame(CAN_EFF_FLAG | 0x18EEFF00U | address,
                      {b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]});
}

can_frame request_frame(std::uint8_t destination, std::uint32_t pgn, std::uint8_t source)
{
    return make_frame(CAN_EFF_FLAG | 0x18EA0000U | (std::uint32_t{destination} << 8) | source,
                      {static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8),
                       static_cast<std::uint8_t>(pgn >> 16)});
}

can_frame ccvs_frame(unsigned lights_switch, std::uint16_t speed)
{
    return make_frame(
        CAN_EFF_FLAG | 0x18FEF117U,
        {0xFF, 0xFF, static_cast<std::uint8_t>(speed), static_cast<std::uint8_t>(speed >> 8),
         static_cast<std::uint8_t>(0xF3U | ((lights_switch & 3U) << 2)), 0xFF, 0xFF, 0xFF});
}

can_frame oel_frame(unsigned signal_code)
{
    return make_frame(CAN_EFF_FLAG | 0x18FDCC31U,
                      {0xFF, static_cast<std::uint8_t>(((signal_code & 0xFU) << 4) | 0x0FU), 0xFF,
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
}

std::uint8_t source_of(const BusFrame &f)
{
    return static_cast<std::uint8_t>(f.frame.can_id & 0xFF);
}

bool is_node_claim(const BusFrame &f)
{
    return !f.own && (f.frame.can_id & ~0xFFU) == (CAN_EFF_FLAG | 0x18EEFF00U);
}

bool is_node_claim_from(const BusFrame &f, std::uint8_t address)
{
    return is_node_claim(f) && source_of(f) == address;
}

bool is_lighting_data(const BusFrame &f)
{
    return !f.own && (f.frame.can_id & ~0xFFU) == (CAN_EFF_FLAG | 0x1CFE4000U);
}

bool is_dm1_without_dtc(const BusFrame &f)
{
    constexpr std::uint8_t kNoDtc[8] = {0x00, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF};
    return !f.own && (f.frame.can_id & ~0xFFU) == (CAN_EFF_FLAG | 0x18FECA00U) &&
           f.frame.can_dlc == 8 && std::memcmp(f.frame.data, kNoDtc, 8) == 0;
}

bool is_lighting_data_from(const BusFrame &f, std::uint8_t address)
{
    return is_lighting_data(f) && source_of(f) == address;
}

std::optional<std::array<bool, 4>> lamps_of(const BusFrame &f)
{
    std::array<bool, 4> lamps{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint8_t filler = f.frame.data[2 * i];
        const std::uint8_t lamp = f.frame.data[2 * i + 1];
        if (filler != 0x00 || (lamp != 0x00 && lamp != 0xFF))
            return std::nullopt;
        lamps[i] = lamp == 0xFF;
    }
    return lamps;
}

std::string hex(const can_frame &frame)
{
    char text[64];
    std::snprintf(text, sizeof text, "%08X [%u] %02X %02X %02X %02X %02X %02X %02X %02X",
                  frame.can_id, frame.can_dlc, frame.data[0], frame.data[1], frame.data[2],
                  frame.data[3], frame.data[4], frame.data[5], frame.data[6], frame.data[7]);
    return text;
}

std::string describe(const BusFrame &f)
{
    return std::to_string(f.time_us / 1000 % 100000) + "ms " + (f.own ? "peer " : "node ") +
           hex(f.frame);
}

std::string describe(const std::vector<BusFrame> &frames)
{
    std::ostringstream text;
    for (const BusFrame &f : frames)
        text << "  " << describe(f) << "\n";
    return text.str();
}

std::vector<std::string> status_lines(const std::string &out)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t cr = out.find('\r'); cr != std::string::npos; cr = out.find('\r', begin)) {
        std::string piece = out.substr(begin, cr - begin);
        if (const std::size_t nl = piece.rfind('\n'); nl != std::string::npos)
            piece.erase(0, nl + 1);
        lines.push_back(piece);
        begin = cr + 1;
    }
    return lines;
}

std::string status_line(const std::array<bool, 4> &lamps, int state, int address)
{
    char text[80];
    std::snprintf(text, sizeof text, "LEDs: [%s] [%s] [%s] [%s] State: [%d] SA: [%03d]",
                  lamps[0] ? "o" : "x", lamps[1] ? "o" : "x", lamps[2] ? "o" : "x",
                  lamps[3] ? "o" : "x", state, address);
    return text;
}

} // namespace systest
