/*
 * Lets one line out per interval and adds up what came between. New and held occurrences pass the
 * same time check and leave through the same step, which hands back the held total and restarts
 * the interval.
 */
#include "node/paced_lines.h"

namespace {

bool may_go_out(const Pacing &pacing, std::int64_t now_us)
{
    return !pacing.done || now_us - pacing.done_us >= pacing.interval_us;
}

std::uint64_t go_out(Pacing &pacing, std::int64_t now_us)
{
    const std::uint64_t stands_for = pacing.held;
    pacing.done = true;
    pacing.done_us = now_us;
    pacing.held = 0;
    return stands_for;
}

} // namespace

std::uint64_t pacing_note(Pacing &pacing, std::uint64_t count, std::int64_t now_us)
{
    // Added before the check, so that the total covers this call too: 4 held and 1 new return 5.
    pacing.held += count;
    if (count == 0 || !may_go_out(pacing, now_us))
        return 0;
    return go_out(pacing, now_us);
}

std::uint64_t pacing_release(Pacing &pacing, std::int64_t now_us)
{
    if (pacing.held == 0 || !may_go_out(pacing, now_us))
        return 0;
    return go_out(pacing, now_us);
}

std::int64_t pacing_due_us(const Pacing &pacing)
{
    if (pacing.held == 0)
        return INT64_MAX;
    return pacing.done ? pacing.done_us + pacing.interval_us : 0;
}

// A last reading of 4294967295 and a new one of 2 give 3 new drops.
std::uint64_t drop_count_note(DropCount &drops, std::uint32_t counter, std::int64_t now_us)
{
    // Unsigned subtraction counts across the wrap.
    const std::uint32_t new_drops = counter - drops.counter;
    drops.counter = counter;
    return pacing_note(drops.lines, new_drops, now_us);
}
