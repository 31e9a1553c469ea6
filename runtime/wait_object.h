#pragma once
#include <atomic>
#include <cstdint>

#include "platform/event.h"
#include "platform/wait_result.h"
#include "runtime/critical_section.h"

class WaitObject;

// One source of a WaitObject; embedded in its owner and attached for its life.
class WaitNode {
public:
    explicit WaitNode(WaitObject* owner);
    ~WaitNode();
    WaitNode(const WaitNode&) = delete;
    WaitNode& operator=(const WaitNode&) = delete;

    WaitObject* object;
    bool raised;
    WaitNode* next;
};

struct WaitObjectState {
    CriticalSection* lock;
    platform::Event event{platform::Event::Reset::manual};
    std::atomic<WaitNode*> head{nullptr};  // read without the lock by Wait
    // Attached nodes that are raised: the event is signalled on the first and
    // reset with the last, so neither Raise nor Lower walks the list.
    int raised_count = 0;
};

// A manual-reset event that stays set while any attached node is raised.
class WaitObject {
public:
    WaitObject();
    ~WaitObject();
    WaitObject(const WaitObject&) = delete;
    WaitObject& operator=(const WaitObject&) = delete;

    void Attach(WaitNode* node);
    void Detach(WaitNode* node);
    void Raise(WaitNode* node);
    // True when another attached node is still raised.
    bool Lower(WaitNode* node);
    // False at once with no node attached; otherwise waits for the event.
    bool Wait(uint32_t milliseconds);

    // For poll()-based waits that combine this object with descriptors.
    int fd() const { return state->event.fd(); }

private:
    // Under the lock: lowers the node; true when another node is still raised.
    bool lower_locked(WaitNode* node);

    WaitObjectState* state;
};
