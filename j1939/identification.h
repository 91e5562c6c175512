// Software Identification (PGN 65242) and ECU Identification (PGN 64965), the answers to a
// Request for either: pure encoders of their message bytes. Both are longer than a frame, so
// they go by the transport protocol.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t PGN_SOFTWARE_IDENTIFICATION = 0xFEDA; // 65242
inline constexpr std::uint32_t PGN_ECU_IDENTIFICATION = 0xFDC5;      // 64965
inline constexpr std::uint8_t IDENTIFICATION_PRIORITY = 6;

// Room enough for either message with a serial number of up to 100 characters.
inline constexpr std::uint16_t IDENTIFICATION_MAX_BYTES = 200;

// What the node says of itself in ECU Identification, but for its serial number.
inline constexpr char ECU_PART_NUMBER[] = "LN-0001";
inline constexpr char ECU_LOCATION[] = "body";
inline constexpr char ECU_TYPE[] = "lighting";
inline constexpr char ECU_MANUFACTURER[] = "lightnode";

// Software Identification: byte 0 the number of fields (1), then "lightnode <version>*"
// (`version` is the project's, e.g. "1.0.0"). Returns the byte count, or 0 when it would
// not fit in `capacity`.
std::uint16_t software_identification_encode(const char *version, std::uint8_t *out,
                                             std::uint16_t capacity);

// The five fields of ECU Identification, in their order on the wire. Strings are
// NUL-terminated and stay the caller's.
struct EcuIdentification {
    const char *part_number;
    const char *serial_number;
    const char *location;
    const char *type;
    const char *manufacturer;
};

// The built-in fields above with `serial_number`.
EcuIdentification ecu_identification_builtin(const char *serial_number);

// ECU Identification: each field followed by '*'. A '*' or a byte outside printable ASCII
// inside a field is written as '_', so that no field can end early or carry control bytes.
// Returns the byte count, or 0 when it would not fit in `capacity`.
std::uint16_t ecu_identification_encode(const EcuIdentification &id, std::uint8_t *out,
                                        std::uint16_t capacity);
