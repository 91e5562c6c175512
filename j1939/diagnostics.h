// Diagnostic trouble codes (J1939-73) for the four LEDs: the table, DM1 (active) and DM2
// (previously active) in their wire layout, DM3's clearing, and when DM1 is due.
//
// Pure: the caller marks what its PWM channels did, asks for the bytes, and passes monotonic
// readings (microseconds) to the DM1 schedule. LED n (1..4) is channel n - 1 here and has DTC
// SPN 520192 + n - 1 (manufacturer-specific SPNs), FMI 31 (condition exists).
#pragma once

#include <cstdint>

inline constexpr std::uint32_t PGN_DM1 = 0xFECA; // 65226, active DTCs
inline constexpr std::uint32_t PGN_DM2 = 0xFECB; // 65227, previously active DTCs
inline constexpr std::uint32_t PGN_DM3 = 0xFECC; // 65228, clear previously active DTCs
inline constexpr std::uint8_t DM_PRIORITY = 6;

inline constexpr int DTC_CHANNELS = 4;
inline constexpr std::uint32_t DTC_LED_SPN_BASE = 520192; // LED 1; LED n is + n - 1
inline constexpr std::uint8_t DTC_FMI_CONDITION_EXISTS = 31;
inline constexpr std::uint8_t DTC_OCCURRENCE_MAX = 126; // 127 would mean "not available"

// 2 lamp bytes and 4 bytes per DTC; never fewer than 8.
inline constexpr int DM_MAX_BYTES = 2 + 4 * DTC_CHANNELS;

inline constexpr std::int64_t DM1_INTERVAL_US = 1000000;

struct Dtc {
    bool active;              // the channel cannot be driven now
    bool ever_active;         // active at some time since start-up or the last DM3
    std::uint8_t occurrences; // times it became active, 1..126 once it has
};

struct DtcTable {
    Dtc channel[DTC_CHANNELS];
};

// Four channels, none ever active.
DtcTable dtc_table_init();

// Channel `channel` (0..3) failed to be driven (`failing`) or was driven. Becoming active
// counts an occurrence (up to 126). True when the set of active DTCs changed. A channel out
// of range changes nothing.
bool dtc_set_failing(DtcTable &table, int channel, bool failing);

// DM3: every DTC not active now is forgotten, its occurrence count with it. Active DTCs stay.
void dtc_clear_previously_active(DtcTable &table);

enum DmList {
    DM_ACTIVE,            // DM1
    DM_PREVIOUSLY_ACTIVE, // DM2: active since start-up (or DM3), not active now
};

// The message bytes of DM1 or DM2 into `out`; returns their count: 8 for zero or one DTC
// (padded with 0xFF), 2 + 4n for n > 1, which goes by the transport protocol.
// - byte 0, lamps: amber warning lamp on (bits 3-4 = 01) while any DTC is active, every other
//   lamp off, in DM1 and DM2 alike (it says what the lamps show now);
// - byte 1: 0xFF (no lamp flashes);
// - each DTC, in channel order (J1939-73, SPN conversion method 4): SPN bits 0-7, SPN bits
//   8-15, SPN bits 16-18 in bits 5-7 with the FMI in bits 0-4, then CM 0 in bit 7 with the
//   occurrence count in bits 0-6;
// - no DTC in the list: SPN 0, FMI 0, count 0 (bytes 2-5 zero).
std::uint16_t dm_encode(const DtcTable &table, DmList list, std::uint8_t out[DM_MAX_BYTES]);

// When DM1 goes out: once a second, and at once when the set of active DTCs changes, but a
// change is sent no sooner than a second after the last DM1 that carried one (so a LED that
// flickers does not flood the bus). The periodic second runs from the last DM1 of any kind.
struct Dm1Schedule {
    std::int64_t last_sent_us;
    std::int64_t last_change_sent_us;
    bool change_pending;
};

// The first DM1 is due at `now_us`.
Dm1Schedule dm1_schedule_init(std::int64_t now_us);

// The set of active DTCs changed (dtc_set_failing returned true).
void dm1_schedule_change(Dm1Schedule &schedule);

// The reading at which the next DM1 is due.
std::int64_t dm1_schedule_due_us(const Dm1Schedule &schedule);

// A DM1 went out at `now_us`, carrying the table as it is now.
void dm1_schedule_sent(Dm1Schedule &schedule, std::int64_t now_us);
