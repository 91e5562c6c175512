// Lines that a storm would repeat without end (the bus states, the kernel's receive drops) and
// the claim after a controller restart: at most one per interval for each kind, with what was
// held back counted into the next one. Pure: the caller hands in its monotonic_us() readings
// and writes the lines.
#pragma once

#include <cstdint>

inline constexpr std::int64_t LINE_INTERVAL_US = 1000000; // one line a second for each kind

// One kind of line. interval_us is set once, when the record is built; the rest starts zero.
struct Pacing {
    std::int64_t interval_us = LINE_INTERVAL_US;
    bool done = false;        // one has gone out
    std::int64_t done_us = 0; // the reading of the last one that went out
    std::uint64_t held = 0;   // occurrences since then that got none
};

// `count` (> 0) occurrences at `now_us`. When one may go out now (none before, or at least
// interval_us since the last): returns what it stands for, `count` and all held before (held
// is 0 again). Otherwise they are held and it returns 0.
std::uint64_t pacing_note(Pacing &pacing, std::uint64_t count, std::int64_t now_us);

// The held occurrences once their time has come at `now_us` (as a line that goes out then;
// held is 0 again); 0 when none are held or it is too early.
std::uint64_t pacing_release(Pacing &pacing, std::int64_t now_us);

// When pacing_release has something: the reading it is due at, INT64_MAX when nothing is held.
std::int64_t pacing_due_us(const Pacing &pacing);

// The receive queue's drop counter (SO_RXQ_OVFL: every frame the kernel dropped on the socket
// since it was created, a 32-bit count that wraps) and the lines that say it.
struct DropCount {
    std::uint32_t counter = 0; // the counter as last read
    Pacing lines = {};
};

// The counter as read from a frame at `now_us`: the frames dropped since the last line when one
// is to go out now, 0 otherwise (those since the last reading are held for the next line).
std::uint64_t drop_count_note(DropCount &drops, std::uint32_t counter, std::int64_t now_us);
