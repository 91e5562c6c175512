/*
 * Records which channels fail, packs the resulting trouble codes into DM1 or DM2 bytes and works
 * out when DM1 is due. A true result from dtc_set_failing is the cue for dm1_schedule_change,
 * which can bring the due time forward. After sending, dm1_schedule_sent restarts the interval and
 * drops the pending change. Table and schedule belong to the caller, and nothing is remembered
 * here between calls.
 */
#include "j1939/diagnostics.h"

#include <cstring>

namespace {

constexpr std::uint8_t LAMP_AMBER_WARNING_ON = 0x04;

bool listed(const Dtc &dtc, DmList list)
{
    return list == DM_ACTIVE ? dtc.active : dtc.ever_active && !dtc.active;
}

void dtc_encode(std::uint32_t spn, std::uint8_t fmi, std::uint8_t occurrences, std::uint8_t *out)
{
    out[0] = static_cast<std::uint8_t>(spn & 0xFF);
    out[1] = static_cast<std::uint8_t>((spn >> 8) & 0xFF);
    // The top three SPN bits share this byte with the FMI. SPN 520192 (0x7F000) with FMI 31 gives
    // 0x00, 0xF0, 0xFF.
    out[2] = static_cast<std::uint8_t>(((spn >> 16) & 0x07) << 5 | (fmi & 0x1F));
    out[3] = static_cast<std::uint8_t>(occurrences & 0x7F); // CM 0: conversion method 4
}

} // namespace

DtcTable dtc_table_init()
{
    return DtcTable{};
}

bool dtc_set_failing(DtcTable &table, int channel, bool failing)
{
    if (channel < 0 || channel >= DTC_CHANNELS)
        return false;
    Dtc &dtc = table.channel[channel];
    // Repeating the current state stops here, so a channel that keeps failing counts one
    // occurrence per transition, not one per call.
    if (dtc.active == failing)
        return false;
    dtc.active = failing;
    if (failing) {
        dtc.ever_active = true;
        if (dtc.occurrences < DTC_OCCURRENCE_MAX)
            dtc.occurrences++;
    }
    return true;
}

void dtc_clear_previously_active(DtcTable &table)
{
    for (auto &dtc : table.channel)
        if (!dtc.active)
            dtc = Dtc{};
}

std::uint16_t dm_encode(const DtcTable &table, DmList list, std::uint8_t out[DM_MAX_BYTES])
{
    std::memset(out, 0xFF, DM_MAX_BYTES);
    bool any_active = false;
    for (const auto &dtc : table.channel)
        any_active = any_active || dtc.active;
    out[0] = any_active ? LAMP_AMBER_WARNING_ON : 0x00;
    out[1] = 0xFF;
    std::uint8_t *next = out + 2;
    for (int c = 0; c < DTC_CHANNELS; c++) {
        const Dtc &dtc = table.channel[c];
        if (listed(dtc, list)) {
            dtc_encode(DTC_LED_SPN_BASE + static_cast<std::uint32_t>(c), DTC_FMI_CONDITION_EXISTS,
                       dtc.occurrences, next);
            next += 4;
        }
    }
    const auto length = static_cast<std::uint16_t>(next - out);
    // `next` is not advanced for the placeholder, so an empty list (length 2) and a single DTC
    // (length 6) both return 8, with bytes 6-7 still 0xFF from the memset. Three DTCs return 14.
    if (length == 2)
        dtc_encode(0, 0, 0, next); // "no DTC", as J1939-73 spells it
    return length <= 6 ? std::uint16_t{8} : length;
}

Dm1Schedule dm1_schedule_init(std::int64_t now_us)
{
    // Both times lie one interval back, so the first DM1 is due at now_us even if a change comes
    // before it.
    return Dm1Schedule{now_us - DM1_INTERVAL_US, now_us - DM1_INTERVAL_US, false};
}

void dm1_schedule_change(Dm1Schedule &schedule)
{
    schedule.change_pending = true;
}

std::int64_t dm1_schedule_due_us(const Dm1Schedule &schedule)
{
    // A change-carrying DM1 is also a DM1, so its second never ends after the periodic one.
    if (schedule.change_pending)
        return schedule.last_change_sent_us + DM1_INTERVAL_US;
    return schedule.last_sent_us + DM1_INTERVAL_US;
}

void dm1_schedule_sent(Dm1Schedule &schedule, std::int64_t now_us)
{
    schedule.last_sent_us = now_us;
    // A purely periodic DM1 leaves the change time alone, so it does not hold back the next
    // change: with the last change sent at 2.0 s and a periodic DM1 at 5.0 s, a change at 5.2 s is
    // already due.
    if (schedule.change_pending)
        schedule.last_change_sent_us = now_us;
    schedule.change_pending = false;
}
