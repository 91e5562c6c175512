// Requests (PGN 59904): which answer a Request asks of the node. Pure.
#pragma once

#include <cstdint>

enum RequestAnswer {
    REQUEST_IGNORED,              // nothing goes out
    REQUEST_ANSWER_CLAIM,         // our Address Claimed (the Cannot Claim from 254)
    REQUEST_ANSWER_LIGHTING_DATA, // a Lighting Data of the current lamps, outside the pacing
    REQUEST_ANSWER_NACK,          // an Acknowledgment with control byte 1, to all
    REQUEST_ANSWER_MESSAGE,       // the message asked for: DM1, DM2 or an identification
    REQUEST_ANSWER_CLEAR_DTCS,    // DM3: previously active DTCs cleared
};

// A Request to `destination` for `pgn`, to a node at `own_address` that is running (claim
// period over, an address held) or not:
// - Address Claimed, to all or to us: our claim, in every state;
// - Lighting Data, to all or to us: Lighting Data, only while running;
// - DM1, DM2, Software Identification or ECU Identification, to all or to us: the message,
//   only while running;
// - DM3, to all or to us: the clearing, only while running;
// - any other PGN to us: a NACK, only while running;
// - anything else, or a Request to another node: nothing.
// A Request for another PGN asks no question about addresses, so it is not answered with a
// claim: diagnostic tools would read that as the answer to their question.
RequestAnswer answer_request(std::uint8_t own_address, bool running, std::uint8_t destination,
                             std::uint32_t pgn);
