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

bool WaitObject::others_raised(const WaitNode* node, bool* attached) const {
    bool before = false;
    *attached = false;
    const WaitNode* n = state->head;
    for (; n && n != node; n = n->next) before = before || n->raised;
    if (before) {
        *attached = n != nullptr;
        return true;
    }
    if (!n) return false;
    *attached = true;
    for (n = n->next; n; n = n->next) {
        if (n->raised) return true;
    }
    return false;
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
    node->raised = false;
    bool attached;
    if (!others_raised(node, &attached)) state->event.reset();
    if (attached) {
        if (state->head == node) {
            state->head = node->next;
        } else {
            WaitNode* prev = state->head;
            while (prev->next != node) prev = prev->next;
            prev->next = node->next;
        }
        node->next = nullptr;
    }
    critical_section_leave(state->lock);
}

void WaitObject::Raise(WaitNode* node) {
    critical_section_enter(state->lock);
    node->raised = true;
    state->event.set();
    critical_section_leave(state->lock);
}

bool WaitObject::Lower(WaitNode* node) {
    critical_section_enter(state->lock);
    node->raised = false;
    bool attached;
    bool others = others_raised(node, &attached);
    if (!others) state->event.reset();
    critical_section_leave(state->lock);
    return others;
}

bool WaitObject::Wait(uint32_t milliseconds) {
    if (!state->head) return false;
    return state->event.wait(milliseconds) == platform::WaitResult::signaled;
}
