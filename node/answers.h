// The answers that go by the transport protocol, and the sessions that carry them, so that no
// single peer can stall the others:
// - one BAM to all runs beside the connections to single requesters;
// - up to ANSWER_CONNECTIONS connections (RTS/CTS) run side by side, each to another node: a
//   slow or holding requester (CTS of 0, as J1939-21 allows) delays only its own answer, and
//   a second answer to it waits for the first, as one connection per pair of nodes is all
//   J1939-21 allows;
// - what finds no session free waits in a bounded queue (ServiceQueue): the same
//   message to the same destination once; an answer takes the first session it may, so that
//   one to a busy requester does not hold those behind it, while answers to one destination
//   keep their order.
//
// Pure: records and choices only; node/service.h starts, steps and feeds the sessions.
#pragma once

#include <cstdint>

#include "j1939/transport.h"

inline constexpr int ANSWER_CONNECTIONS = 4;
inline constexpr int SERVICE_QUEUE_SIZE = 8;

struct ServiceAnswer {
    std::uint32_t pgn;
    std::uint8_t destination; // J1939_GLOBAL_ADDRESS or the requester
};

struct ServiceQueue {
    ServiceAnswer answer[SERVICE_QUEUE_SIZE]; // the oldest first
    int count;
};

struct AnswerSenders {
    TransportSender broadcast;                      // BAM to all
    TransportSender connection[ANSWER_CONNECTIONS]; // RTS/CTS, each to another node
};

AnswerSenders answer_senders_init();

// The idle session a message to `destination` may start on now: the broadcast one for
// J1939_GLOBAL_ADDRESS, else a free connection while none runs to `destination`; nullptr when
// it has to wait.
TransportSender *answer_sender_for(AnswerSenders &senders, std::uint8_t destination);
bool answer_sender_free(const AnswerSenders &senders, std::uint8_t destination);

// Sender `n` of 0..ANSWER_SENDERS - 1 (the broadcast one first), for stepping and feeding all.
// Inline: every pass steps them all.
inline constexpr int ANSWER_SENDERS = 1 + ANSWER_CONNECTIONS;
inline TransportSender &answer_sender(AnswerSenders &senders, int n)
{
    return n == 0 ? senders.broadcast : senders.connection[n - 1];
}
inline const TransportSender &answer_sender(const AnswerSenders &senders, int n)
{
    return n == 0 ? senders.broadcast : senders.connection[n - 1];
}

// A session sends `pgn` to `destination` now (not only its Abort): asked again, it is on its
// way already.
bool answer_senders_carry(const AnswerSenders &senders, std::uint32_t pgn,
                          std::uint8_t destination);

// No session of any kind runs.
bool answer_senders_idle(const AnswerSenders &senders);

// The earliest transport_send_due_us of them all.
std::int64_t answer_senders_due_us(const AnswerSenders &senders);

enum AnswerQueued {
    ANSWER_QUEUED,  // it waits at the end of the queue
    ANSWER_ALREADY, // the same message to the same destination waits already
    ANSWER_FULL,    // no room: not queued
};

AnswerQueued answer_queue_add(ServiceQueue &queue, std::uint32_t pgn, std::uint8_t destination);

// The index of the oldest queued answer that may start now (answer_sender_for finds it a
// session, and no older one waits for the same destination), or -1.
int answer_queue_next(const ServiceQueue &queue, const AnswerSenders &senders);

// Answer `index` leaves the queue; the others keep their order.
void answer_queue_remove(ServiceQueue &queue, int index);
