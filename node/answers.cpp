#include "node/answers.h"

#include <cstring>

#include "j1939/identifier.h"

namespace {

int free_slot(const AnswerSenders &senders, std::uint8_t destination)
{
    if (j1939_address_is_global(destination))
        return senders.broadcast.state == TRANSPORT_SEND_IDLE ? 0 : -1;
    int slot = -1;
    for (int n = 0; n < ANSWER_CONNECTIONS; n++) {
        const TransportSender &s = senders.connection[n];
        if (s.state == TRANSPORT_SEND_IDLE) {
            if (slot < 0)
                slot = 1 + n;
        } else if (s.destination == destination) {
            return -1;
        }
    }
    return slot;
}

} // namespace

AnswerSenders answer_senders_init()
{
    AnswerSenders senders{};
    senders.broadcast = transport_sender_init();
    for (auto &s : senders.connection)
        s = transport_sender_init();
    return senders;
}

bool answer_sender_free(const AnswerSenders &senders, std::uint8_t destination)
{
    return free_slot(senders, destination) >= 0;
}

TransportSender *answer_sender_for(AnswerSenders &senders, std::uint8_t destination)
{
    const int slot = free_slot(senders, destination);
    return slot < 0 ? nullptr : &answer_sender(senders, slot);
}

bool answer_senders_carry(const AnswerSenders &senders, std::uint32_t pgn, std::uint8_t destination)
{
    for (int n = 0; n < ANSWER_SENDERS; n++) {
        const TransportSender &s = answer_sender(senders, n);
        if (s.state != TRANSPORT_SEND_IDLE && s.state != TRANSPORT_SEND_ABORT && s.pgn == pgn &&
            s.destination == destination)
            return true;
    }
    return false;
}

bool answer_senders_idle(const AnswerSenders &senders)
{
    for (int n = 0; n < ANSWER_SENDERS; n++)
        if (answer_sender(senders, n).state != TRANSPORT_SEND_IDLE)
            return false;
    return true;
}

std::int64_t answer_senders_due_us(const AnswerSenders &senders)
{
    std::int64_t due = TRANSPORT_NEVER_US;
    for (int n = 0; n < ANSWER_SENDERS; n++) {
        const TransportSender &s = answer_sender(senders, n);
        if (s.state == TRANSPORT_SEND_IDLE)
            continue; // due never
        const std::int64_t d = transport_send_due_us(s);
        due = d < due ? d : due;
    }
    return due;
}

AnswerQueued answer_queue_add(ServiceQueue &queue, std::uint32_t pgn, std::uint8_t destination)
{
    for (int n = 0; n < queue.count; n++)
        if (queue.answer[n].pgn == pgn && queue.answer[n].destination == destination)
            return ANSWER_ALREADY;
    if (queue.count >= SERVICE_QUEUE_SIZE)
        return ANSWER_FULL;
    queue.answer[queue.count++] = {pgn, destination};
    return ANSWER_QUEUED;
}

int answer_queue_next(const ServiceQueue &queue, const AnswerSenders &senders)
{
    for (int n = 0; n < queue.count; n++) {
        const std::uint8_t to = queue.answer[n].destination;
        bool older_waits = false;
        for (int m = 0; m < n && !older_waits; m++)
            older_waits = queue.answer[m].destination == to;
        if (!older_waits && answer_sender_free(senders, to))
            return n;
    }
    return -1;
}

void answer_queue_remove(ServiceQueue &queue, int index)
{
    if (index < 0 || index >= queue.count)
        return;
    queue.count--;
    std::memmove(queue.answer + index, queue.answer + index + 1,
                 static_cast<std::size_t>(queue.count - index) * sizeof queue.answer[0]);
}
