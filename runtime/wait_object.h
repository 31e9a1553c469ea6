#pragma once
// A manual-reset event that several sources (nodes) raise and lower: it stays
// set while any attached node is raised. Any thread may raise, lower and
// wait; the usual waiter is one worker. Nodes are embedded in their owners and
// attached for their whole life; the object owns only its state. Raise and
// Lower make a system call only when a waiter sleeps, and a Wait that finds
// the event set makes none.
#include <atomic>
#include <cstdint>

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
    std::atomic<bool> raised;
    WaitNode* next;
};

struct WaitObjectState {
    CriticalSection* lock;  // guards the list of nodes
    // The event, as the number of attached nodes that are raised: set while
    // it is above 0. Raise and Lower change it without the lock (a node's
    // own flag decides which of them counts), so a producer and the waiter
    // never meet on a lock, and neither walks the list.
    std::atomic<uint32_t> event{0};
    std::atomic<WaitNode*> head{nullptr};  // read without the lock by Wait
    // Waiters asleep or about to sleep on the event; a raise wakes them only
    // when there are any.
    std::atomic<uint32_t> sleepers{0};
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

  private:
    // Lowers the node; true when another node is still raised.
    bool lower_node(WaitNode* node);

    WaitObjectState* state;
};
