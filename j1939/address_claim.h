// Address claiming: the decisions of claim, defend, move on and give up at 254. Pure: the
// caller passes in the node's address, NAME and table, and sends, reports and changes state as
// the outcome says.
#pragma once

#include <cstdint>

inline constexpr int ADDRESS_TABLE_SIZE = 254; // addresses 0..253; 254 and 255 have no entry
inline constexpr std::uint8_t FIRST_CLAIMABLE_ADDRESS = 127;
inline constexpr std::uint8_t LAST_CLAIMABLE_ADDRESS = 247;

// is_free[a] while the node may still move to address a. Entries only ever go from free to
// taken: an address seen claimed by a higher-priority NAME is not used again.
struct AddressTable {
    bool is_free[ADDRESS_TABLE_SIZE];
};

// 127..247 free except `own_address` (at start-up 127), everything else taken.
AddressTable address_table_init(std::uint8_t own_address);

// What a received Address Claimed asks of the node.
struct ClaimOutcome {
    bool send_claim; // our claim must go out again, from the address the node now holds
    bool exhausted;  // no address was left: the node now holds the null address, 254
    bool same_name;  // another node claims with our NAME: nothing else was done
};

// An Address Claimed from `claimer` with `claimer_name`. For our own address the lower NAME
// wins: we defend by claiming again, or move to the next free address and claim that. A
// higher-priority claim for another address in 127..247 takes its entry. A Cannot Claim (from
// the null address) contests nothing, and a claim with our own NAME changes nothing: answering
// it would start an exchange without end. `own_address` is updated in place.
ClaimOutcome handle_address_claimed(std::uint8_t &own_address, std::uint64_t own_name,
                                    std::uint8_t claimer, std::uint64_t claimer_name,
                                    AddressTable &table);
