// The NAME of this board: NODE_NAME, or the one in the environment variable LIGHTNODE_NAME.
#pragma once

#include <cstdint>

inline constexpr const char *NODE_NAME_VARIABLE = "LIGHTNODE_NAME";

// Reads `text` as a NAME: exactly 16 hexadecimal digits, either case, with an optional "0x"
// or "0X" in front, and nothing else. True with `name` set; false leaves `name` alone.
bool node_name_parse(const char *text, std::uint64_t &name);
