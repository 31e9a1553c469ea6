/*
 * Sends and receives typed packets over a ByteStream through a driver thread and a parser. Each
 * send wraps its packet in an Entry that the driver posts to its thread, where take links it into
 * a queue and transmit writes the type byte, then the data, for up to kTransmitPass entries per
 * pass. finish reports each entry done or discarded and deletes it with its completion. Received
 * bytes go into buffers the parser hands out, and the parser calls on_packet for each whole packet
 * and on_sync_lost when it skips bytes. A port failure, a lost write or a link stop empties the
 * queue, and the notifier callbacks are read under notify_lock so they can be changed while the
 * thread runs.
 */
#include "transports/h4/h4_stack.h"

#include <cstdio>

H4Stack::H4Stack(ByteStream* s)
    : parser(&H4Stack::on_packet, &H4Stack::on_sync_lost, this), driver(s, this) {}

H4Stack::~H4Stack() {
    driver.shut();
}

void H4Stack::set_command_callback(void* context, ReceiveFunction function) {
    command_callback = {context, function};
}
void H4Stack::set_event_callback(void* context, ReceiveFunction function) {
    event_callback = {context, function};
}
void H4Stack::set_acl_callback(void* context, ReceiveFunction function) {
    acl_callback = {context, function};
}
void H4Stack::set_sco_callback(void* context, ReceiveFunction function) {
    sco_callback = {context, function};
}

// These two may come while the thread runs.
void H4Stack::set_sync_lost_callback(NotifyFunction function, void* context) {
    CriticalSectionGuard guard(notify_lock);
    sync_lost_callback = {function, context};
}
void H4Stack::set_error_callback(NotifyFunction function, void* context) {
    CriticalSectionGuard guard(notify_lock);
    error_callback = {function, context};
}

void H4Stack::set_back_callback(NotifyFunction function, void* context) {
    CriticalSectionGuard guard(notify_lock);
    back_callback = {function, context};
}

int H4Stack::send_command(const uint8_t* data, uint16_t length, PacketCompletion* completion) {
    enqueue(H4_COMMAND, data, length, completion);
    return 0;
}
void H4Stack::send_acl(const uint8_t* data, int length, PacketCompletion* completion) {
    enqueue(H4_ACL, data, length, completion);
}
void H4Stack::send_sco(const uint8_t* data, uint16_t length, PacketCompletion* completion) {
    enqueue(H4_SCO, data, length, completion);
}

// The entry keeps the caller's data pointer, not a copy, so the bytes must stay valid until the
// completion is done or discarded.
void H4Stack::enqueue(uint8_t type, const uint8_t* data, int length, PacketCompletion* completion) {
    Entry* e = new Entry;
    e->length = length;
    e->data = data;
    e->type = type;
    e->completion = completion;
    // After the thread has ended nothing would ever send it.
    if (!driver.post(e))
        finish(e, false);
}

// The completion is deleted in both cases, after done or after discard, so every send hands
// ownership of its completion to the stack.
void H4Stack::finish(Entry* e, bool sent) {
    if (e->completion) {
        if (sent) {
            e->completion->done();
        } else {
            e->completion->discard();
        }
    }
    delete e->completion;
    delete e;
}

// Runs for each entry the driver posts. While the port is failed, an entry is discarded at once
// instead of being queued behind data that cannot go.
void H4Stack::take(LinkItem* item) {
    auto* e = static_cast<Entry*>(item);
    if (driver.port_failed()) {
        finish(e, false);
        return;
    }
    if (tail) {
        tail->next = e;
    } else {
        head = e;
    }
    tail = e;
}

void H4Stack::discard_queue() {
    while (head) {
        Entry* e = head;
        head = static_cast<Entry*>(e->next);
        finish(e, false);
    }
    tail = nullptr;
    // Resetting the state makes the next head start with its type byte rather than partway through
    // a packet.
    transmit_state = 0;
}

// transmit_state records how far the head entry has got: 0 means nothing written, 1 means the type
// byte is out, 2 means the data is out. A write that returns false leaves the state set, so the
// next pass resumes after that write. For example, after the type byte and a pending data write
// the state is 2, and the next pass only finishes the entry.
void H4Stack::transmit(uint32_t) {
    for (int sent = 0; sent < kTransmitPass && head; ++sent) {
        if (transmit_state == 0) {
            transmit_state = 1;
            if (!driver.write(&head->type, 1))
                return;
        }
        if (transmit_state == 1) {
            transmit_state = 2;
            if (!driver.write(head->data, head->length))
                return;
        }
        Entry* done = head;
        head = static_cast<Entry*>(done->next);
        if (!head)
            tail = nullptr;
        transmit_state = 0;
        finish(done, true);
    }
    // A pass that ends on a write done at once comes back: the next wait
    // reports that completion again.
}

void H4Stack::written(bool ok, uint32_t) {
    // A write the port lost: nothing queued can go while it fails.
    if (!ok)
        discard_queue();
}

int H4Stack::read_room(uint8_t** buffer) {
    *buffer = parser.next_buffer();
    return parser.wanted();
}

void H4Stack::port_failed() {
    discard_queue();
    notify(error_callback);
}

void H4Stack::port_back() {
    notify(back_callback);
}

void H4Stack::link_stop() {
    discard_queue();
    parser.reset();
}

// Copies the notifier under the lock and calls it after the lock is released, so the callback runs
// without holding notify_lock.
void H4Stack::notify(const Notifier& which) {
    Notifier n;
    {
        CriticalSectionGuard guard(notify_lock);
        n = which;
    }
    if (n.function)
        n.function(n.context);
}

void H4Stack::on_packet(uint8_t type, const uint8_t* packet, int length, void* context) {
    auto* self = static_cast<H4Stack*>(context);
    // Any type other than ACL or SCO goes to the event callback.
    const Receiver* r = type == H4_ACL   ? &self->acl_callback
                        : type == H4_SCO ? &self->sco_callback
                                         : &self->event_callback;
    if (r->function)
        r->function(packet, length, r->context);
}

void H4Stack::on_sync_lost(void* context) {
    auto* self = static_cast<H4Stack*>(context);
    // The line is written also when a callback takes the report: a user
    // must see that bytes were skipped.
    fputs("H4Stack: sync lost\n", stderr);
    self->notify(self->sync_lost_callback);
}
