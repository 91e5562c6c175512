#include "j1939/address_claim.h"

#include "j1939/identifier.h"

namespace {

constexpr int MOVE_ADDRESS_COUNT = LAST_CLAIMABLE_ADDRESS - FIRST_MOVE_ADDRESS + 1;

bool address_has_entry(std::uint8_t address)
{
    return address < ADDRESS_TABLE_SIZE;
}

// A NAME that claims an address, or cannot claim one, has left whatever it held before.
void address_table_forget(AddressTable &table, std::uint64_t name)
{
    for (int a = 0; a < ADDRESS_TABLE_SIZE; a++) {
        if (table.claimed[a] && table.name[a] == name)
            table.claimed[a] = false;
    }
}

void address_table_enter(AddressTable &table, std::uint8_t address, std::uint64_t name)
{
    table.claimed[address] = true;
    table.name[address] = name;
    table.in_use[address] = false;
}

// The k-th address of 128..247 in the order of search: from the one above `from`, wrapping
// from 247 to 128 (from 127, or any address outside the range, 128 comes first).
std::uint8_t move_candidate(std::uint8_t from, int k)
{
    const int first = from >= FIRST_MOVE_ADDRESS && from <= LAST_CLAIMABLE_ADDRESS
                          ? from - FIRST_MOVE_ADDRESS + 1
                          : 0;
    return static_cast<std::uint8_t>(FIRST_MOVE_ADDRESS + (first + k) % MOVE_ADDRESS_COUNT);
}

// Where a node with `own_name` that lost `from` goes; 254 when nowhere.
std::uint8_t address_table_pick(const AddressTable &table, std::uint8_t from,
                                std::uint64_t own_name)
{
    for (int k = 0; k < MOVE_ADDRESS_COUNT; k++) {
        const std::uint8_t a = move_candidate(from, k);
        if (!table.claimed[a] && !table.in_use[a])
            return a;
    }
    // Taking an address from a lower-priority holder makes that node move in turn. The one
    // with the highest NAME has no address left to take, so the moves end with it.
    std::uint8_t pick = J1939_NULL_ADDRESS;
    for (int k = 0; k < MOVE_ADDRESS_COUNT; k++) {
        const std::uint8_t a = move_candidate(from, k);
        if (table.claimed[a] && table.name[a] > own_name &&
            (pick == J1939_NULL_ADDRESS || table.name[a] > table.name[pick]))
            pick = a;
    }
    // A holder we have not heard claim may have a lower NAME and defend: tried last.
    for (int k = 0; k < MOVE_ADDRESS_COUNT && pick == J1939_NULL_ADDRESS; k++) {
        const std::uint8_t a = move_candidate(from, k);
        if (!table.claimed[a])
            pick = a;
    }
    return pick;
}

bool contest_has(const ClaimContest &contest, std::uint64_t name)
{
    for (int n = 0; n < contest.count; n++) {
        if (contest.name[n] == name)
            return true;
    }
    return false;
}

void contest_note(ClaimContest &contest, std::uint64_t name)
{
    if (contest.count < CONTEST_NAMES_MAX && !contest_has(contest, name))
        contest.name[contest.count++] = name;
}

// Where the r-th lowest of a herd goes: the r-th address after the contest's that is free to the
// herd (nobody claims it, or a NAME of the contest does; no other frame came from it). 254 when
// there is none.
std::uint8_t contest_pick(const AddressTable &table, std::uint64_t own_name, int rank)
{
    const ClaimContest &contest = table.contest;
    int seen = 0;
    for (int k = 0; k < MOVE_ADDRESS_COUNT; k++) {
        const std::uint8_t a = move_candidate(contest.address, k);
        if (a == contest.address || table.in_use[a])
            continue;
        if (table.claimed[a] && table.name[a] != own_name && !contest_has(contest, table.name[a]))
            continue;
        if (++seen == rank)
            return a;
    }
    return J1939_NULL_ADDRESS;
}

// The move by rank, when `claimer_name`, which takes `lost` from us, lost the same contest:
// where to go, 254 when more NAMEs below ours want the herd's addresses than there are, or 255
// when the rule does not apply.
std::uint8_t herd_pick(const AddressTable &table, std::uint8_t lost, std::uint64_t own_name,
                       std::uint64_t claimer_name)
{
    const ClaimContest &contest = table.contest;
    if (!contest.active || contest.ranked || contest.address == lost ||
        !contest_has(contest, claimer_name))
        return J1939_GLOBAL_ADDRESS;
    int rank = 0;
    for (int n = 0; n < contest.count; n++)
        rank += contest.name[n] < own_name;
    if (rank < 2)
        return J1939_GLOBAL_ADDRESS;
    const std::uint8_t pick = contest_pick(table, own_name, rank);
    return pick == lost ? J1939_GLOBAL_ADDRESS : pick;
}

} // namespace

AddressTable address_table_init(std::uint8_t own_address, std::uint64_t own_name)
{
    AddressTable table{};
    if (address_has_entry(own_address))
        address_table_enter(table, own_address, own_name);
    return table;
}

void address_table_take(AddressTable &table, std::uint8_t address, std::uint64_t own_name)
{
    address_table_forget(table, own_name);
    if (address_has_entry(address))
        address_table_enter(table, address, own_name);
}

ClaimOutcome handle_address_claimed(std::uint8_t &own_address, std::uint64_t own_name,
                                    std::uint8_t claimer, std::uint64_t claimer_name,
                                    AddressTable &table)
{
    ClaimOutcome outcome{};
    // Our own frames never come back to us, so this is another node with our NAME.
    if (claimer_name == own_name) {
        outcome.same_name = !j1939_address_is_null(claimer);
        return outcome;
    }
    address_table_forget(table, claimer_name);
    if (!address_has_entry(claimer))
        return outcome;
    ClaimContest &contest = table.contest;
    if (contest.active && claimer == contest.address)
        contest_note(contest, claimer_name);

    if (claimer == own_address) {
        if (claimer_name < own_name) {
            address_table_enter(table, claimer, claimer_name);
            const std::uint8_t lost = own_address;
            own_address = herd_pick(table, lost, own_name, claimer_name);
            if (!j1939_address_is_global(own_address)) {
                contest.ranked = true;
            } else {
                own_address = address_table_pick(table, lost, own_name);
                contest.active = true;
                contest.ranked = false;
                contest.address = lost;
                contest.count = 0;
                contest_note(contest, claimer_name);
            }
            outcome.exhausted = j1939_address_is_null(own_address);
            if (!outcome.exhausted)
                address_table_enter(table, own_address, own_name);
        }
        outcome.send_claim = true;
        return outcome;
    }

    // A higher NAME that claims a held address loses it to the holder, who answers.
    if (!table.claimed[claimer] || claimer_name < table.name[claimer])
        address_table_enter(table, claimer, claimer_name);
    return outcome;
}

bool address_claim_is_news(const AddressTable &table, std::uint8_t claimer,
                           std::uint64_t claimer_name)
{
    // A higher NAME's claim for an address held by a lower one leaves the entry as it is.
    if (address_has_entry(claimer) &&
        (!table.claimed[claimer] || claimer_name < table.name[claimer]))
        return true;
    for (int a = 0; a < ADDRESS_TABLE_SIZE; a++) {
        if (a != claimer && table.claimed[a] && table.name[a] == claimer_name)
            return true;
    }
    return false;
}

void address_table_note_source(AddressTable &table, std::uint8_t source, std::uint8_t own_address)
{
    if (address_has_entry(source) && source != own_address && !table.claimed[source])
        table.in_use[source] = true;
}

bool address_defence_due(const AddressViolation &violation, std::int64_t now_us)
{
    return !violation.claimed || now_us - violation.claim_us > VIOLATION_SETTLE_US;
}

bool address_violation_claim(AddressViolation &violation, std::uint8_t own_address,
                             std::uint8_t source, std::int64_t now_us)
{
    if (source != own_address || j1939_address_is_null(own_address) ||
        j1939_address_is_global(own_address) || violation.same_name_at == own_address)
        return false;
    if (violation.claimed && now_us - violation.claim_us <= VIOLATION_SETTLE_US)
        return false;
    if (violation.answered && now_us - violation.answered_us <= VIOLATION_CLAIM_INTERVAL_US)
        return false;
    violation.answered = true;
    violation.answered_us = now_us;
    return true;
}

std::int64_t cannot_claim_due_us(std::int64_t now_us, std::uint8_t random_byte)
{
    return now_us + CANNOT_CLAIM_DELAY_STEP_US * random_byte;
}

std::uint32_t claim_random_seed(std::uint64_t name, std::uint64_t entropy)
{
    // splitmix64's finaliser: every bit of both inputs reaches the 32 bits kept.
    std::uint64_t z = name ^ (entropy * 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    const auto seed = static_cast<std::uint32_t>(z ^ (z >> 32));
    return seed != 0 ? seed : 0x9E3779B9U; // xorshift stays at 0 for good
}

std::uint8_t claim_random_byte(std::uint32_t &state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<std::uint8_t>(state >> 24);
}
