#include "transports/devices/h4_stack.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/wait_result.h"

H4Stack::H4Stack(ByteStream* s)
    : stream(s), parser(&H4Stack::on_packet, &H4Stack::on_sync_lost, this) {
    add_ref(stream);
}

H4Stack::~H4Stack() {
    RequestStop();
    discard_queue();
    release(stream);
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

// These two may come while the thread runs, so they share the queue's lock.
void H4Stack::set_sync_lost_callback(NotifyFunction function, void* context) {
    CriticalSectionGuard guard(queue_lock);
    sync_lost_callback = {function, context};
}
void H4Stack::set_error_callback(NotifyFunction function, void* context) {
    CriticalSectionGuard guard(queue_lock);
    error_callback = {function, context};
}

bool H4Stack::start() {
    if (!stream->open())
        return false;
    if (!Start())
        return false;
    RaisePriority();
    return true;
}

void H4Stack::RequestStop() {
    ThreadBase::RequestStop();
    if (!IsRunning())
        return;
    stream->stop();
    finished.Wait(platform::kInfinite);
    {
        // The thread raised the signal under this lock: taking it makes all
        // that the thread did visible here.
        CriticalSectionGuard guard(queue_lock);
    }
    // It has left its loop and only returns now; wait for that (bounded), so
    // that the stack no longer counts as running.
    for (int i = 0; i < 1000 && IsRunning(); ++i)
        platform::sleep_milliseconds(1);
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

void H4Stack::enqueue(uint8_t type, const uint8_t* data, int length, PacketCompletion* completion) {
    Entry* e = new Entry;
    e->length = length;
    e->data = data;
    e->type = type;
    e->completion = completion;
    bool was_empty;
    {
        CriticalSectionGuard guard(queue_lock);
        was_empty = !head;
        if (was_empty) {
            head = tail = e;
        } else {
            tail->next = e;
            tail = e;
        }
    }
    // A queue that held packets is being sent: the thread takes the next head
    // under the lock after each packet and stops only when it finds none, so
    // only the first packet of an empty queue needs to wake it.
    if (was_empty)
        stream->kick();
}

void H4Stack::discard_queue() {
    Entry* list;
    {
        CriticalSectionGuard guard(queue_lock);
        list = head;
        head = tail = nullptr;
    }
    while (list) {
        Entry* next = list->next;
        if (list->completion)
            list->completion->discard();
        delete list->completion;
        delete list;
        list = next;
    }
    transmit_state = 0;
}

uint32_t H4Stack::Run() {
    run_receive();
    for (;;) {
        int r = stream->take_request();
        if (r == kWaitTimeout)
            r = stream->wait(1000, &byte_count);
        if (r == kWaitWriteDone) {
            run_transmit();
        } else if (r == kWaitReadDone) {
            // While paused no read runs: this reports again the last read
            // done at once, which was taken already.
            if (!receive_paused)
                parser.consume(byte_count);
            run_receive();
        } else if (r == kWaitKick) {
            if (transmit_state == 0)
                run_transmit();
            if (receive_paused)
                run_receive();
        } else if (r == kWaitStop) {
            discard_queue();
            parser.reset();
            break;
        } else if (r == kWaitStreamError) {
            notify(error_callback);
        } else if (r == kWaitTimeout && receive_paused) {
            run_receive();
        }
    }
    CriticalSectionGuard guard(queue_lock);
    finished.Raise(&finished_node);
    return 0;
}

void H4Stack::run_transmit() {
    for (int sent = 0; sent < kTransmitPass; ++sent) {
        int written = 0;
        if (port_failed) {
            discard_queue();
            return;
        }
        if (transmit_state == 0) {
            CriticalSectionGuard guard(queue_lock);
            if (!head)
                return;
            transmit_state = 1;
            if (!stream->write(&head->type, 1, &written)) {
                check_write_failed();
                return;
            }
        }
        if (transmit_state == 1) {
            // Only this thread unlinks the head, so it stays without the lock.
            transmit_state = 2;
            if (!stream->write(head->data, head->length, &written)) {
                check_write_failed();
                return;
            }
        }
        Entry* done;
        {
            CriticalSectionGuard guard(queue_lock);
            done = head;
            head = head->next;
            if (!head)
                tail = nullptr;
        }
        transmit_state = 0;
        if (done->completion)
            done->completion->done();
        delete done->completion;
        delete done;
    }
    // The pass is over with the last write done at once; the next wait
    // reports that completion and the machine goes on from state 0.
}

void H4Stack::check_write_failed() {
    // No completion will come for a write that failed at once, so nothing
    // queued can go: each completion is told so now rather than at the stop.
    if (stream->last_error() == 0)
        return;  // pending
    port_failed = true;
    discard_queue();
}

void H4Stack::run_receive() {
    int budget = kReceivePassBytes;
    for (;;) {
        if (parser.at_packet_start() && !gate.open()) {
            receive_paused = true;
            return;
        }
        receive_paused = false;
        int got = 0;
        if (!stream->read(parser.next_buffer(), parser.wanted(), &got))
            return;
        budget -= got;
        if (budget <= 0)
            return;  // the next wait reports this read (result 1) with its count
        parser.consume(got);
    }
}

void H4Stack::notify(const Notifier& which) {
    Notifier n;
    {
        CriticalSectionGuard guard(queue_lock);
        n = which;
    }
    if (n.function)
        n.function(n.context);
}

void H4Stack::on_packet(uint8_t type, const uint8_t* packet, int length, void* context) {
    auto* self = static_cast<H4Stack*>(context);
    const Receiver* r = type == H4_ACL   ? &self->acl_callback
                        : type == H4_SCO ? &self->sco_callback
                                         : &self->event_callback;
    if (r->function)
        r->function(packet, length, r->context);
}

void H4Stack::on_sync_lost(void* context) {
    auto* self = static_cast<H4Stack*>(context);
    Notifier n;
    {
        CriticalSectionGuard guard(self->queue_lock);
        n = self->sync_lost_callback;
    }
    // The line is written also when a callback takes the report: a user
    // must see that bytes were skipped.
    fputs("H4Stack: sync lost\n", stderr);
    if (n.function)
        n.function(n.context);
}
