#include "runtime/wait_object.h"

WaitNode::WaitNode(WaitObject* owner) : object(owner), raised(false), next(nullptr) {
    object->Attach(this);
}

WaitNode::~WaitNode() { object->Detach(this); }

WaitObject::WaitObject() : state(new WaitObjectState) { state->lock = critical_section_create(); }

WaitObject::~WaitObject() {
    critical_section_destroy(state->lock);
    delete state;
}

bool WaitObject::lower_locked(WaitNode* node) {
    // A node of another object is not counted here.
    if (node->raised && node->object == this) {
        node->raised = false;
        if (--state->raised_count == 0) state->event.reset();
    }
    return state->raised_count > 0;
}

void WaitObject::Attach(WaitNode* node) {
    critical_section_enter(state->lock);
    node->raised = false;
    node->next = state->head;
    state->head = node;
    critical_section_leave(state->lock);
}

void WaitObject::Detach(WaitNode* node) {
    critical_section_enter(state->lock);
    lower_locked(node);
    WaitNode* n = state->head;
    if (n == node) {
        state->head = node->next;
    } else {
        while (n && n->next != node) n = n->next;
        if (n) n->next = node->next;
    }
    node->next = nullptr;
    critical_section_leave(state->lock);
}

void WaitObject::Raise(WaitNode* node) {
    critical_section_enter(state->lock);
    if (!node->raised && node->object == this) {
        node->raised = true;
        if (state->raised_count++ == 0) state->event.set();
    }
    critical_section_leave(state->lock);
}

bool WaitObject::Lower(WaitNode* node) {
    critical_section_enter(state->lock);
    bool others = lower_locked(node);
    critical_section_leave(state->lock);
    return others;
}

bool WaitObject::Wait(uint32_t milliseconds) {
    if (!state->head) return false;
    return state->event.wait(milliseconds) == platform::WaitResult::signaled;
}
