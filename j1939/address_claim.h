// Address claiming with a fixed NAME: claim, defend, move on, give up at 254, answer Requests.
//
// Works on the node globals source_address, node_state, claim_frame and claim_pending and on the
// AddressTable that main owns. Called on the loop's thread only: at start-up, from
// dispatch_frame for Address Claimed and Request messages, and from the periodic step for a
// claim that the socket refused.
#pragma once

#include <cstdint>

inline constexpr int ADDRESS_TABLE_SIZE = 254; // addresses 0..253; 254 and 255 have no entry
inline constexpr std::uint8_t FIRST_CLAIMABLE_ADDRESS = 127;
inline constexpr std::uint8_t LAST_CLAIMABLE_ADDRESS = 247;

// entry[a] is 1 while address a is free for the node to take, 0 once taken or never ours.
// Entries only ever go from 1 to 0.
struct AddressTable {
    std::int32_t entry[ADDRESS_TABLE_SIZE];
};

// 127..247 free except the current source_address (start-up: 127), everything else taken.
AddressTable address_table_init();

// Writes claim_frame from source_address, carrying node_name (data byte 0 most significant).
// A refusal for a full transmit queue leaves claim_pending set, so that the periodic step
// writes the claim again. Returns false only for a failure that must end the node.
bool send_claim_frame(int socket);

// Writes a refused claim again while claim_pending is set; false as for send_claim_frame.
bool send_pending_claim(int socket);

// An Address Claimed from `source` with NAME in `data` (byte 0 most significant). Defends,
// moves on or gives up as the NAMEs say. Ends the process (status 1) when a claim cannot be
// written.
void handle_address_claimed(std::uint8_t source, const std::uint8_t data[8], int socket,
                            AddressTable &table);

// A Request to `destination`: answered with our claim when it is to all or to us. Ends the
// process (status 1) when the claim cannot be written.
void answer_request(int socket, std::uint8_t destination);
