/*
 * Implements the counted event: event holds the number of raised attached nodes, each node's
 * atomic raised flag lets a raise or lower count at most once, and the lock guards only the singly
 * linked node list. A node attaches itself in its constructor and detaches in its destructor,
 * which first takes back its count so a destroyed node leaves nothing set. Wait registers in
 * sleepers before sleeping on the event word through the futex, and Raise wakes sleepers only on
 * the change from 0 to 1.
 */
#include "runtime/wait_object.h"

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/futex.h"

WaitNode::WaitNode(WaitObject* owner) : object(owner), raised(false), next(nullptr) {
    object->Attach(this);
}

WaitNode::~WaitNode() {
    object->Detach(this);
}

WaitObject::WaitObject() : state(new WaitObjectState) {
    state->lock = critical_section_create();
}

WaitObject::~WaitObject() {
    critical_section_destroy(state->lock);
    delete state;
}

// The count falls only when this call cleared the flag; fetch_sub returns the old count, so old 2
// means another node is still raised and old 1 means none.
bool WaitObject::lower_node(WaitNode* node) {
    // A node of another object is not counted here.
    if (node->object == this && node->raised.exchange(false, std::memory_order_acq_rel))
        return state->event.fetch_sub(1, std::memory_order_acq_rel) > 1;
    // A node that was not raised, or belongs to another object, leaves the count as it is and only
    // reports it.
    return state->event.load(std::memory_order_acquire) > 0;
}

void WaitObject::Attach(WaitNode* node) {
    critical_section_enter(state->lock);
    // Clearing the flag keeps a fresh node from being counted by a later Lower before any Raise.
    node->raised = false;
    node->next = state->head;
    state->head = node;
    critical_section_leave(state->lock);
}

void WaitObject::Detach(WaitNode* node) {
    critical_section_enter(state->lock);
    // Lowering before unlinking takes the node's count back out of the event.
    lower_node(node);
    WaitNode* n = state->head;
    if (n == node) {
        state->head = node->next;
    } else {
        // A node not found in the list leaves the list unchanged.
        while (n && n->next != node)
            n = n->next;
        if (n)
            n->next = node->next;
    }
    node->next = nullptr;
    critical_section_leave(state->lock);
}

void WaitObject::Raise(WaitNode* node) {
    // A repeated raise of a raised node returns here without touching the count.
    if (node->object != this || node->raised.exchange(true, std::memory_order_acq_rel))
        return;
    // Set, then look for sleepers; Wait counts itself, then looks at the
    // event: one of the two sees the other, so no wake-up is lost.
    if (state->event.fetch_add(1, std::memory_order_seq_cst) == 0 &&
        state->sleepers.load(std::memory_order_seq_cst) != 0) {
        platform::futex_wake_all(state->event);
    }
}

bool WaitObject::Lower(WaitNode* node) {
    return lower_node(node);
}

bool WaitObject::Wait(uint32_t milliseconds) {
    // head is read without the lock; with no node attached nothing could set the event.
    if (!state->head)
        return false;
    if (state->event.load(std::memory_order_acquire) != 0)
        return true;
    if (milliseconds == 0)
        return false;
    const int64_t start = platform::monotonic_ns();
    for (;;) {
        // left is the time remaining since start; a negative value is passed on as kInfinite.
        const int left = platform::poll_timeout(milliseconds, start);
        if (left == 0)
            return state->event.load(std::memory_order_acquire) != 0;
        state->sleepers.fetch_add(1, std::memory_order_seq_cst);
        // If the event was set between the first check and the increment, this recheck returns
        // without sleeping.
        if (state->event.load(std::memory_order_seq_cst) != 0) {
            state->sleepers.fetch_sub(1, std::memory_order_relaxed);
            return true;
        }
        // futex_wait sleeps only while the event word is still 0; after any wake-up or timeout the
        // loop rechecks the event and the time left.
        platform::futex_wait(state->event, 0,
                             left < 0 ? platform::kInfinite : static_cast<uint32_t>(left));
        state->sleepers.fetch_sub(1, std::memory_order_relaxed);
        if (state->event.load(std::memory_order_acquire) != 0)
            return true;
    }
}
