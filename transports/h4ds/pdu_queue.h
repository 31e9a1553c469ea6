#pragma once
// The H4DS stack's send queue: packets that callers handed over, with their
// H4 type and whether the sender waits, until the stack's thread sends them.
// Any thread pushes; only the stack's thread looks at the front and pops.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "packets/pdu.h"
#include "runtime/critical_section.h"

struct PduQueueEntry {
    Pdu pdu;
    uint8_t type;  // 1 command, 2 ACL data, 3 SCO data
    uint8_t wake;  // 1: the sender waits for the packet to be sent
};

class PduQueue {
  public:
    PduQueue() = default;
    ~PduQueue() = default;
    PduQueue(const PduQueue&) = delete;
    PduQueue& operator=(const PduQueue&) = delete;

    void push(const Pdu& pdu, unsigned char type, unsigned char wake);
    bool has_entries();
    // The front accessors and pop need an entry: test has_entries first.
    uint8_t front_type();
    uint8_t front_wake();
    const Pdu& front_pdu();
    void pop();
    // Takes out every entry but the first `max_commands` commands, which stay
    // in their order; returns how many of those taken had a sender waiting.
    int keep_commands_only(size_t max_commands);

  private:
    std::deque<PduQueueEntry> entry_queue;
    CriticalSectionHolder lock;
};
