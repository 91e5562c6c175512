// Address claiming: the decisions of claim, defend, move on and give up at 254, of the claim
// again when another node sends from our address, and of the delay before a Cannot Claim that
// answers a Request. Pure: the caller passes in the node's address, NAME, table, the time and
// the random bytes, and sends, reports and changes state as the outcome says.
#pragma once

#include <cstdint>

inline constexpr int ADDRESS_TABLE_SIZE = 254; // addresses 0..253; 254 and 255 have no entry
inline constexpr std::uint8_t FIRST_CLAIMABLE_ADDRESS = 127;
inline constexpr std::uint8_t LAST_CLAIMABLE_ADDRESS = 247;
// A node that loses its address moves within 128..247 (127 is where every node starts).
inline constexpr std::uint8_t FIRST_MOVE_ADDRESS = 128;

// The last contest the node lost: the address, and the NAMEs heard claiming it (ours not among
// them), in the order heard. When many nodes lose one address together (a fleet started at
// once), they all move to the same next address and lose there again, round after round; the
// record lets each of them go, on its second loss, to the place its NAME's rank gives it.
inline constexpr int CONTEST_NAMES_MAX = 256;

struct ClaimContest {
    bool active; // a contest was lost since start-up
    bool ranked; // the move by rank was made: it is made once per contest
    std::uint8_t address;
    int count;
    std::uint64_t name[CONTEST_NAMES_MAX];
};

// Who holds each address as far as the node has heard: claimed[a] with name[a], the NAME that
// holds a (ours for the node's own address). A NAME holds one address at most: its claim for
// another one, or its Cannot Claim, clears its entry. Of two NAMEs claiming one address the
// lower keeps the entry, as it keeps the address. in_use[a]: other frames came from a, whose
// claim the node has not heard (it went out before the node started).
struct AddressTable {
    bool claimed[ADDRESS_TABLE_SIZE];
    std::uint64_t name[ADDRESS_TABLE_SIZE]; // meaningful only where claimed
    bool in_use[ADDRESS_TABLE_SIZE];
    ClaimContest contest;
};

// Nothing claimed but `own_address` (at start-up 127), by `own_name`.
AddressTable address_table_init(std::uint8_t own_address, std::uint64_t own_name);

// What a received Address Claimed asks of the node.
struct ClaimOutcome {
    bool send_claim; // our claim must go out again, from the address the node now holds
    bool exhausted;  // no address was left: the node now holds the null address, 254
    bool same_name;  // another node claims with our NAME: nothing else was done
};

// An Address Claimed from `claimer` with `claimer_name`, entered in the table. For our own
// address the lower NAME wins: we defend by claiming again, or move and claim there. A move
// goes to the next address of 128..247 above ours that nobody claims and no frame came from
// (wrapping from 247 to 128); when every one is claimed or in use, to the one held by the
// highest NAME above ours (that node then has nowhere to go but 254, so no chain of moves
// follows); then to the next one in use by a NAME not heard; when there is none of those
// either, to 254. A Cannot Claim (from the null address) contests nothing, and a claim with our
// own NAME changes nothing: answering it would start an exchange without end. `own_address` is
// updated in place.
// One exception to the next address, for a herd: when the NAME that takes our address from us
// is one that lost the same contest as we did (table.contest), the losers of that contest are
// moving together. If r of that contest's NAMEs are lower than ours (r >= 2), we go to the r-th
// address after the contest's, counting those that nobody claims or only a NAME of the contest
// claims, and that no other frame came from; each loser of a contest heard whole then has an
// address of its own. Once per contest; a move by rank that would not leave our address, or finds
// no such address, is the usual move.
ClaimOutcome handle_address_claimed(std::uint8_t &own_address, std::uint64_t own_name,
                                    std::uint8_t claimer, std::uint64_t claimer_name,
                                    AddressTable &table);

// Whether an Address Claimed from `claimer` with `claimer_name` (not our NAME), not yet entered,
// changes the table: its address (0..253) is held by none or by a higher NAME, or that NAME
// holds another address. A holder's claim for the address it holds (a defence, a claim again)
// changes nothing; neither does a higher NAME's claim for an address held by a lower one, nor a
// Cannot Claim from a NAME that held nothing. Call before handle_address_claimed.
bool address_claim_is_news(const AddressTable &table, std::uint8_t claimer,
                           std::uint64_t claimer_name);

// The node, `own_name`, takes `address` on another's word (a Commanded Address): the table holds
// our NAME there and nowhere else. 254 and 255 have no entry.
void address_table_take(AddressTable &table, std::uint8_t address, std::uint64_t own_name);

// A frame that is no Address Claimed came from `source`: unless a claim for it was heard, or it
// is `own_address`, that address is in use.
void address_table_note_source(AddressTable &table, std::uint8_t source, std::uint8_t own_address);

// The address violation: a frame that is no Address Claimed, from our own address, means that
// another node holds it too, having missed our claim (or we its). Our claim settles it by the
// usual arbitration. Times are monotonic_us() readings.
inline constexpr std::int64_t VIOLATION_CLAIM_INTERVAL_US = 1000000; // at most one claim a second
// A frame from our address this soon after our claim may have been sent before its sender read
// that claim: the sender answers the claim itself.
inline constexpr std::int64_t VIOLATION_SETTLE_US = 250000;

// Our latest claim (the caller records each one that goes out), the latest claim for a
// violation, and where another node claimed with our NAME (255 for nowhere).
struct AddressViolation {
    bool claimed;
    std::int64_t claim_us;
    bool answered;
    std::int64_t answered_us;
    std::uint8_t same_name_at;
};

inline constexpr AddressViolation ADDRESS_VIOLATION_NONE = {false, 0, false, 0, 255};

// A claim for our address from a higher NAME, read at `now_us`, that handle_address_claimed
// answered with our claim (a defence): true when that claim may go out now. Not within
// VIOLATION_SETTLE_US after our last claim: the other claim may have gone out before its sender
// read ours, and ours, on the bus already or queued, answers it. The node holds such a defence
// back and sends one when the window is over, for every claim of the window (a newcomer that
// never heard ours among them). Otherwise every contender of a fleet started at once would
// answer every higher claim it hears, hundreds of claims for one address.
bool address_defence_due(const AddressViolation &violation, std::int64_t now_us);

// A frame that is no Address Claimed, from `source`, read at `now_us` by a node at
// `own_address`. True when our claim must go out again: the frame is from our address and that
// is not 254; no claim with our NAME came from there (a node with our NAME cannot be told
// apart, and claims would not settle it); more than VIOLATION_SETTLE_US since our last claim;
// and more than VIOLATION_CLAIM_INTERVAL_US since the last claim for a violation. A true
// result is recorded as that claim.
bool address_violation_claim(AddressViolation &violation, std::uint8_t own_address,
                             std::uint8_t source, std::int64_t now_us);

// A Cannot Claim waits 0.6 ms times a random byte (0 to 153 ms), as J1939-81 asks, both the one
// that answers a Request for Address Claimed and the one sent when a claim took the last
// address: nodes at 254 answering one Request, or losing to one claim, do not all send at once.
inline constexpr std::int64_t CANNOT_CLAIM_DELAY_STEP_US = 600;

// When the Cannot Claim for a Request or claim read at `now_us` is due.
std::int64_t cannot_claim_due_us(std::int64_t now_us, std::uint8_t random_byte);

// A small pseudo-random generator for those bytes (xorshift32), seeded once at start-up from
// the NAME and `entropy` (from the system, or the time): nodes that start together with
// different NAMEs draw different delays. Never 0.
std::uint32_t claim_random_seed(std::uint64_t name, std::uint64_t entropy);
// The next byte; advances `state`.
std::uint8_t claim_random_byte(std::uint32_t &state);
