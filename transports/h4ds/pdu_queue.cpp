#include "transports/h4ds/pdu_queue.h"

#include "transports/devices/h4_parser.h"

void PduQueue::push(const Pdu& pdu, unsigned char type, unsigned char wake) {
    CriticalSectionGuard guard(lock);
    entry_queue.push_back(PduQueueEntry{pdu, type, wake});
}

bool PduQueue::has_entries() {
    CriticalSectionGuard guard(lock);
    return !entry_queue.empty();
}

uint8_t PduQueue::front_type() {
    CriticalSectionGuard guard(lock);
    return entry_queue.front().type;
}

uint8_t PduQueue::front_wake() {
    CriticalSectionGuard guard(lock);
    return entry_queue.front().wake;
}

// The reference stays good: only the caller, the one consumer, removes entries,
// and a deque keeps its elements in place when others are pushed at the back.
const Pdu& PduQueue::front_pdu() {
    CriticalSectionGuard guard(lock);
    return entry_queue.front().pdu;
}

void PduQueue::pop() {
    CriticalSectionGuard guard(lock);
    entry_queue.pop_front();
}

int PduQueue::keep_commands_only(size_t max_commands) {
    CriticalSectionGuard guard(lock);
    int waiting = 0;
    size_t commands = 0;
    for (auto it = entry_queue.begin(); it != entry_queue.end();) {
        if (it->type == H4_COMMAND && commands < max_commands) {
            ++commands;
            ++it;
            continue;
        }
        waiting += it->wake != 0;
        it = entry_queue.erase(it);
    }
    return waiting;
}
