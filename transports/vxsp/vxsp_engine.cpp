#include "transports/vxsp/vxsp_engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Tasks block by adding themselves to an event and to the blocked set and
// leaving; a task made runnable again starts from its entry and finds its
// progress in the context, so every blocking point comes before any step that
// would not bear being repeated.

namespace {

enum vxsp_slip_tx_state : uint8_t {
    SLIP_TX_IDLE,
    SLIP_TX_HEADER,
    SLIP_TX_PAYLOAD,
    SLIP_TX_CRC,
    SLIP_TX_LET_GO,
    SLIP_TX_CLOSE
};

enum class Direction { transmit, receive };

void* default_alloc(void*, size_t size) {
    return std::malloc(size);
}
void default_free(void*, void* block) {
    std::free(block);
}
void do_nothing(void*) {}
void default_release(void*, vxsp_packet* record) {
    std::free(record);
}

const vxsp_environment kDefaultEnvironment = {
    &default_alloc, &default_free, &do_nothing,      &do_nothing, &do_nothing,
    &do_nothing,    &do_nothing,   &default_release, 0xFFFFFFFF,  nullptr};

// Waiting and waking.

void block_on(vxsp_context* c, vxsp_event& e) {
    e |= c->current_task;
    c->blocked |= c->current_task;
}
void wait_mark(vxsp_context* c, vxsp_event& e) {
    e |= c->current_task;
}
void block_marked(vxsp_context* c) {
    c->blocked |= c->current_task;
}
void signal(vxsp_context* c, vxsp_event& e) {
    c->blocked &= uint16_t(~e);
    e = 0;
}

// Queues. Packet queues and request queues signal their event when they stop
// being empty; request lists have no event.

template <class List, class Item>
void link_tail(List& l, Item* item) {
    item->next = nullptr;
    if (l.tail) {
        l.tail->next = item;
    } else {
        l.head = item;
    }
    l.tail = item;
}
template <class List>
auto unlink_head(List& l) {
    auto* item = l.head;
    if (item) {
        l.head = item->next;
        if (!l.head)
            l.tail = nullptr;
        item->next = nullptr;
    }
    return item;
}
template <class Queue, class Item>
void put(vxsp_context* c, Queue& q, Item* item) {
    link_tail(q, item);
    if (q.head == item)
        signal(c, q.event);
}

vxsp_packet* pop(vxsp_packet_queue& q) {
    return unlink_head(q);
}
// The head, removed; blocks while empty.
vxsp_packet* get(vxsp_context* c, vxsp_packet_queue& q) {
    if (!q.head) {
        block_on(c, q.event);
        return nullptr;
    }
    return pop(q);
}
// The head, not removed; blocks while empty.
vxsp_packet* peek_wait(vxsp_context* c, vxsp_packet_queue& q) {
    if (!q.head)
        block_on(c, q.event);
    return q.head;
}

void list_append(vxsp_request_list& l, vxsp_request* r) {
    link_tail(l, r);
}
vxsp_request* list_pop(vxsp_request_list& l) {
    return unlink_head(l);
}
void put_request(vxsp_context* c, vxsp_request_queue& q, vxsp_request* r) {
    put(c, q, r);
}
vxsp_request* pop_request(vxsp_request_queue& q) {
    return unlink_head(q);
}

// Byte rings.

uint8_t ring_free(const vxsp_ring& r) {
    return uint8_t(VXSP_RING_BYTES - r.count);
}
void ring_after_write(vxsp_context* c, vxsp_ring& r) {
    if (r.threshold != 0 && r.count >= r.threshold) {
        r.threshold = 0;
        signal(c, r.event);
    }
}
void ring_after_read(vxsp_context* c, vxsp_ring& r) {
    if (r.threshold != 0 && ring_free(r) >= r.threshold) {
        r.threshold = 0;
        signal(c, r.event);
    }
}
static_assert((VXSP_RING_BYTES & (VXSP_RING_BYTES - 1)) == 0, "ring indices wrap by mask");
constexpr uint8_t kRingMask = VXSP_RING_BYTES - 1;

uint8_t ring_read_index(const vxsp_ring& r) {
    return uint8_t((r.write_index - r.count) & kRingMask);
}
// Whole runs, in at most two copies each way.
void ring_write(vxsp_context* c, vxsp_ring& r, const uint8_t* data, int n) {
    const int first = std::min(n, VXSP_RING_BYTES - r.write_index);
    std::memcpy(r.ring_bytes + r.write_index, data, size_t(first));
    std::memcpy(r.ring_bytes, data + first, size_t(n - first));
    r.write_index = uint8_t((r.write_index + n) & kRingMask);
    r.count = uint8_t(r.count + n);
    ring_after_write(c, r);
}
void ring_read(vxsp_context* c, vxsp_ring& r, uint8_t* out, int n) {
    const uint8_t at = ring_read_index(r);
    const int first = std::min(n, VXSP_RING_BYTES - at);
    std::memcpy(out, r.ring_bytes + at, size_t(first));
    std::memcpy(out + first, r.ring_bytes, size_t(n - first));
    r.count = uint8_t(r.count - n);
    ring_after_read(c, r);
}
// The bytes that can be read in one piece; ring_consume takes them.
const uint8_t* ring_span(const vxsp_ring& r, int* n) {
    const uint8_t at = ring_read_index(r);
    *n = std::min<int>(r.count, VXSP_RING_BYTES - at);
    return r.ring_bytes + at;
}
void ring_consume(vxsp_context* c, vxsp_ring& r, int n) {
    r.count = uint8_t(r.count - n);
    ring_after_read(c, r);
}
// True when there is room for n bytes; otherwise blocks.
bool ring_wait_space(vxsp_context* c, vxsp_ring& r, uint8_t n) {
    if (ring_free(r) >= n)
        return true;
    r.threshold = n;
    block_on(c, r.event);
    return false;
}
// True when n bytes are there; otherwise blocks.
bool ring_wait_data(vxsp_context* c, vxsp_ring& r, uint8_t n) {
    if (r.count >= n)
        return true;
    r.threshold = n;
    block_on(c, r.event);
    return false;
}

// Time.

uint32_t mask(const vxsp_context* c) {
    return c->env->time_mask;
}
void timer_start(vxsp_context* c, vxsp_timer& t, uint32_t period) {
    t.deadline = (c->now + period) & mask(c);
    if (vxsp_time_after(c, c->next_wakeup, t.deadline))
        c->next_wakeup = t.deadline;
}
void timer_start_and_wait(vxsp_context* c, vxsp_timer& t, uint32_t period) {
    timer_start(c, t, period);
    if (vxsp_time_after(c, t.deadline, c->now))
        block_on(c, t.event);
}
void timer_check(vxsp_context* c, vxsp_timer& t) {
    if (vxsp_time_after(c, c->now, t.deadline)) {
        signal(c, t.event);
    } else if (vxsp_time_after(c, c->next_wakeup, t.deadline)) {
        c->next_wakeup = t.deadline;
    }
}

// Packet records.

vxsp_event& freed_event(vxsp_context* c, Direction d) {
    return d == Direction::transmit ? c->tx_record_freed : c->rx_record_freed;
}
uint8_t& used_count(vxsp_context* c, Direction d) {
    return d == Direction::transmit ? c->tx_records_used : c->rx_records_used;
}

// Each direction leaves at least two records to the other. Blocks (null)
// when none may be taken.
vxsp_packet* packet_alloc(vxsp_context* c, Direction d, uint16_t size) {
    uint8_t& used = used_count(c, d);
    if (c->records_total - used <= 2) {
        block_on(c, freed_event(c, d));
        return nullptr;
    }
    vxsp_packet* p = get(c, c->free_records);
    if (!p)
        return nullptr;
    ++used;
    if (size > 0) {
        p->payload = static_cast<uint8_t*>(c->env->alloc(c->env->user, size));
        p->owned = 1;
    } else {
        p->payload = nullptr;
        p->owned = 0;
    }
    p->request = nullptr;
    p->header = vxsp_hdr_set_length(0, size);
    return p;
}

void packet_free(vxsp_context* c, Direction d, vxsp_packet* p) {
    signal(c, freed_event(c, d));
    --used_count(c, d);
    if (p->owned)
        c->env->free(c->env->user, p->payload);
    p->owned = 0;
    p->payload = nullptr;
    p->request = nullptr;
    put(c, c->free_records, p);
}

const vxsp_config* config(const vxsp_context* c) {
    return c->config;
}

// Task 0: send the window again when the timer expires; count and report.
void task_retransmit(vxsp_context* c) {
    vxsp_window& w = c->window;
    if (w.in_window > 0) {
        w.unsent = w.in_window;
        w.next_slot = w.oldest;
        signal(c, w.to_send);
        ++c->retry_count;
        const uint32_t limit = config(c)->retransmit_limit;
        if (limit != 0 && c->retry_count >= limit) {
            c->env->retransmit_limit(c->env->user);
            c->retry_count = 0;
        }
    }
    timer_start_and_wait(c, c->retransmit_timer, config(c)->retransmit_timeout);
}

// Task 1: unreliable packets first, then the window's, then a bare
// acknowledgement.
void task_transmit_select(vxsp_context* c) {
    if (c->tx_current || c->slip_tx.state != SLIP_TX_IDLE) {
        block_on(c, c->tx_idle);
        return;
    }
    vxsp_window& w = c->window;
    vxsp_packet* p = nullptr;
    if (c->unreliable_queue.head) {
        p = pop(c->unreliable_queue);
    } else if (w.unsent > 0) {
        p = w.items[w.next_slot];
        w.next_slot = uint8_t((w.next_slot + 1) % w.size);
        --w.unsent;
    } else if (c->ack_pending) {
        c->ack_pending = 0;
        p = &c->ack_record;
        p->header = 0;
        p->payload = nullptr;
        p->request = nullptr;
    } else {
        wait_mark(c, c->unreliable_queue.event);
        wait_mark(c, w.to_send);
        wait_mark(c, c->ack_pending_event);
        block_marked(c);
        return;
    }
    uint32_t h = vxsp_hdr_set_ack(p->header, c->rx_expected_seq);
    if (config(c)->use_crc)
        h = vxsp_hdr_set_crc_present(h, true);
    p->header = vxsp_hdr_set_checksum(h);
    c->tx_current = p;
    signal(c, c->tx_ready);
}

// Task 2: number reliable packets into the window while it has room.
void task_window_fill(vxsp_context* c) {
    vxsp_window& w = c->window;
    const bool room = w.in_window < w.size;
    if (room && c->reliable_queue.head) {
        vxsp_packet* p = pop(c->reliable_queue);
        if (w.in_window == 0)
            timer_start(c, c->retransmit_timer, config(c)->retransmit_timeout);
        p->header = vxsp_hdr_set_seq(p->header, c->tx_next_seq);
        c->tx_next_seq = uint8_t((c->tx_next_seq + 1) % 8);
        if (w.unsent == 0)
            w.next_slot = w.write_slot;
        w.items[w.write_slot] = p;
        w.write_slot = uint8_t((w.write_slot + 1) % w.size);
        ++w.in_window;
        ++w.unsent;
        signal(c, w.to_send);
        return;
    }
    if (!room)
        wait_mark(c, w.room);
    if (!c->reliable_queue.head)
        wait_mark(c, c->reliable_queue.event);
    block_marked(c);
}

// Whether ack names a packet of the window (or the oldest, releasing none):
// anything else comes from a confused or restarted peer and must not
// complete sends that were never delivered.
bool ack_in_window(const vxsp_window& w, uint8_t ack) {
    if (w.in_window == 0)
        return true;
    const uint8_t oldest = vxsp_hdr_seq(w.items[w.oldest]->header);
    return ((ack - oldest) & 7) <= w.in_window;
}

// Takes the oldest packet out of the window and completes its request with
// status.
void release_oldest(vxsp_context* c, int status) {
    vxsp_window& w = c->window;
    vxsp_packet* p = w.items[w.oldest];
    if (p == c->tx_current) {
        // Cut the frame short: the closing delimiter goes next.
        c->tx_current = nullptr;
        if (c->slip_tx.state == SLIP_TX_IDLE) {
            signal(c, c->tx_idle);
        } else {
            c->slip_tx.state = SLIP_TX_CLOSE;
            signal(c, c->tx_ready);
        }
    }
    w.items[w.oldest] = nullptr;
    w.oldest = uint8_t((w.oldest + 1) % w.size);
    --w.in_window;
    vxsp_request* r = p->request;
    p->request = nullptr;
    packet_free(c, Direction::transmit, p);
    vxsp_request_complete(r, status);
}

// The peer expects ack next: every window packet before it is released.
void release_acknowledged(vxsp_context* c, uint8_t ack) {
    vxsp_window& w = c->window;
    while (w.in_window > 0 && vxsp_hdr_seq(w.items[w.oldest]->header) != ack)
        release_oldest(c, VXSP_STATUS_DONE);
    if (w.in_window < w.unsent) {
        w.unsent = w.in_window;
        w.next_slot = w.oldest;
    }
    timer_start(c, c->retransmit_timer, config(c)->retransmit_timeout);
    c->retry_count = 0;
    signal(c, w.room);
}

// Task 3: acknowledgements, the sequence check and routing, one packet a run.
void task_receive_dispatch(vxsp_context* c) {
    vxsp_packet* p = get(c, c->received_queue);
    if (!p)
        return;
    const uint32_t h = p->header;
    const uint8_t channel = vxsp_hdr_channel(h);
    // A sync while data may flow comes from a peer that has started again:
    // its acknowledgement counts from a fresh start, not from what this side
    // sent, and taking it would report packets as delivered that never were.
    const bool restarted_peer =
        c->established && channel == kVxspLinkChannel && vxsp_hdr_unreliable(h) &&
        vxsp_link_message(p->payload, vxsp_hdr_length(h)) == VxspLinkMessage::sync;
    // A value outside the window is not taken (nor remembered, so that it
    // counts once the window has grown to it).
    if (vxsp_hdr_ack(h) != c->last_ack && !restarted_peer &&
        ack_in_window(c->window, vxsp_hdr_ack(h))) {
        c->last_ack = vxsp_hdr_ack(h);
        release_acknowledged(c, c->last_ack);
    }
    if (vxsp_hdr_seq(h) == 0 && channel == kVxspAckChannel && vxsp_hdr_length(h) == 0) {
        packet_free(c, Direction::receive, p);
        return;
    }
    if (!c->established && channel != kVxspLinkChannel) {
        packet_free(c, Direction::receive, p);
        return;
    }
    if (vxsp_hdr_unreliable(h)) {
        put(c, channel == kVxspLinkChannel ? c->link_queue : c->deliver_queue, p);
        return;
    }
    if (vxsp_hdr_seq(h) == c->rx_expected_seq) {
        put(c, c->deliver_queue, p);
        c->rx_expected_seq = uint8_t((c->rx_expected_seq + 1) % 8);
    } else {
        packet_free(c, Direction::receive, p);
    }
    c->ack_pending = 1;
    signal(c, c->ack_pending_event);
}

// Stuffs one byte into tx_ring, which has room for two.
void slip_put(vxsp_context* c, uint8_t b) {
    uint8_t out[2];
    ring_write(c, c->tx_ring, out, vxsp_slip_put_byte(b, out));
}

// Stuffs bytes from s.source into tx_ring while it has room for two;
// returns false (blocked) when the ring filled before s.remaining reached 0.
// Bytes that need no stuffing go in runs, each a copy of at most two pieces.
bool slip_put_run(vxsp_context* c, vxsp_slip_tx& s) {
    vxsp_ring& r = c->tx_ring;
    bool wrote = false;
    while (s.remaining > 0 && ring_free(r) >= 2) {
        // Every byte goes only while the ring has room for two: a run may
        // fill all but the last byte.
        const size_t most = std::min<size_t>(s.remaining, size_t(ring_free(r) - 1));
        const size_t run = vxsp_plain_run(s.source, most);
        if (run > 0) {
            const int first = std::min<int>(int(run), VXSP_RING_BYTES - r.write_index);
            std::memcpy(r.ring_bytes + r.write_index, s.source, size_t(first));
            std::memcpy(r.ring_bytes, s.source + first, run - size_t(first));
            r.write_index = uint8_t((r.write_index + run) & kRingMask);
            r.count = uint8_t(r.count + run);
            s.source += run;
            s.remaining = uint16_t(s.remaining - run);
        } else {
            const uint8_t b = *s.source++;
            r.ring_bytes[r.write_index] = kVxspEscape;
            r.ring_bytes[(r.write_index + 1) & kRingMask] =
                b == kVxspDelimiter ? kVxspEscapedDelimiter : kVxspEscapedEscape;
            r.write_index = uint8_t((r.write_index + 2) & kRingMask);
            r.count = uint8_t(r.count + 2);
            --s.remaining;
        }
        wrote = true;
    }
    if (wrote)
        ring_after_write(c, r);
    return s.remaining == 0 || ring_wait_space(c, r, 2);
}

// Task 4: encodes the packet being transmitted into tx_ring.
void task_slip_transmit(vxsp_context* c) {
    vxsp_slip_tx& s = c->slip_tx;
    for (;;) {
        switch (s.state) {
            case SLIP_TX_IDLE: {
                vxsp_packet* p = c->tx_current;
                if (!p) {
                    block_on(c, c->tx_ready);
                    return;
                }
                if (!ring_wait_space(c, c->tx_ring, 1))
                    return;
                const uint8_t delimiter = kVxspDelimiter;
                ring_write(c, c->tx_ring, &delimiter, 1);
                for (int i = 0; i < kVxspHeaderBytes; ++i)
                    s.header_bytes[i] = vxsp_hdr_byte(p->header, i);
                s.crc = vxsp_crc_init();
                s.remaining = kVxspHeaderBytes;
                s.state = SLIP_TX_HEADER;
                break;
            }
            case SLIP_TX_HEADER:
                while (s.remaining > 0) {
                    if (!ring_wait_space(c, c->tx_ring, 2))
                        return;
                    uint8_t b = s.header_bytes[kVxspHeaderBytes - s.remaining];
                    s.crc = vxsp_crc_update(s.crc, b);
                    slip_put(c, b);
                    --s.remaining;
                }
                s.source = c->tx_current->payload;
                s.remaining = vxsp_hdr_length(c->tx_current->header);
                // The payload stays where it is until the packet is let go:
                // its CRC in one call, rather than in ring-sized pieces.
                if (vxsp_hdr_crc_present(c->tx_current->header))
                    s.crc = vxsp_crc_update(s.crc, s.source, s.remaining);
                s.state = SLIP_TX_PAYLOAD;
                break;
            case SLIP_TX_PAYLOAD: {
                if (!slip_put_run(c, s))
                    return;
                if (vxsp_hdr_crc_present(c->tx_current->header)) {
                    s.crc = vxsp_crc_final(s.crc);
                    s.remaining = 2;
                    s.state = SLIP_TX_CRC;
                } else {
                    s.state = SLIP_TX_LET_GO;
                }
                break;
            }
            case SLIP_TX_CRC:
                while (s.remaining > 0) {
                    if (!ring_wait_space(c, c->tx_ring, 2))
                        return;
                    slip_put(c, uint8_t(s.remaining == 2 ? s.crc >> 8 : s.crc));
                    --s.remaining;
                }
                s.state = SLIP_TX_LET_GO;
                break;
            case SLIP_TX_LET_GO: {
                vxsp_packet* p = c->tx_current;
                c->tx_current = nullptr;
                s.state = SLIP_TX_CLOSE;
                // Reliable packets stay in the window.
                if (p == &c->reply_record) {
                    c->reply_record_busy = 0;
                    signal(c, c->reply_record_free);
                } else if (p != &c->ack_record && vxsp_hdr_unreliable(p->header)) {
                    vxsp_request* r = p->request;
                    p->request = nullptr;
                    packet_free(c, Direction::transmit, p);
                    if (r && !(c->channel_flags[r->channel & 0xF] & VXSP_CHANNEL_COPY))
                        vxsp_request_complete(r, VXSP_STATUS_DONE);
                }
                break;
            }
            case SLIP_TX_CLOSE: {
                if (!ring_wait_space(c, c->tx_ring, 1))
                    return;
                const uint8_t delimiter = kVxspDelimiter;
                ring_write(c, c->tx_ring, &delimiter, 1);
                s.state = SLIP_TX_IDLE;
                signal(c, c->tx_idle);
                break;
            }
        }
    }
}

// Task 5: decodes frames from rx_ring into receive records.
void task_slip_receive(vxsp_context* c) {
    vxsp_slip_rx& s = c->slip_rx;
    for (;;) {
        if (s.header_waiting) {
            const uint16_t length = s.parser.length();
            vxsp_packet* p = packet_alloc(c, Direction::receive, length);
            if (!p)
                return;
            s.header_waiting = false;
            s.packet = p;
            s.parser.set_payload(p->payload);
        }
        // Between frames the receiver hunts with two bytes in hand, a byte at
        // a time; inside a frame it takes what the ring holds in one piece,
        // up to the next event.
        const bool between = s.parser.between_frames();
        if (!ring_wait_data(c, c->rx_ring, between ? 2 : 1))
            return;
        VxspFrameParser::Event event;
        if (between) {
            uint8_t b;
            ring_read(c, c->rx_ring, &b, 1);
            event = s.parser.push(b);
        } else {
            int n = 0;
            const uint8_t* run = ring_span(c->rx_ring, &n);
            ring_consume(c, c->rx_ring, int(s.parser.push_some(run, size_t(n), &event)));
        }
        switch (event) {
            case VxspFrameParser::Event::header:
                s.header_waiting = true;
                break;
            case VxspFrameParser::Event::dropped:
                if (s.packet) {
                    packet_free(c, Direction::receive, s.packet);
                    s.packet = nullptr;
                }
                break;
            case VxspFrameParser::Event::frame: {
                vxsp_packet* p = s.packet;
                s.packet = nullptr;
                p->header = s.parser.header();
                put(c, c->received_queue, p);
                break;
            }
            case VxspFrameParser::Event::none:
                break;
        }
    }
}

// Task 6: the user's send requests become packets, one a run.
void task_send_intake(vxsp_context* c) {
    if (!c->established) {
        block_on(c, c->link_up_event);
        return;
    }
    vxsp_request* r = c->send_requests.head;
    if (!r) {
        block_on(c, c->send_requests.event);
        return;
    }
    if (r->length > kVxspMaxPayload) {
        // The twelve-bit length cannot describe it: refused whole rather than
        // sent cut.
        pop_request(c->send_requests);
        vxsp_request_complete(r, VXSP_STATUS_TRUNCATED);
        return;
    }
    const uint8_t flags = c->channel_flags[r->channel & 0xF];
    const bool copy = flags & VXSP_CHANNEL_COPY;
    vxsp_packet* p = packet_alloc(c, Direction::transmit, copy ? r->length : 0);
    if (!p)
        return;
    pop_request(c->send_requests);
    if (copy) {
        if (r->length > 0)
            std::memcpy(p->payload, r->buffer, r->length);
    } else {
        p->payload = r->buffer;
        p->header = vxsp_hdr_set_length(p->header, r->length);
        p->request = r;
    }
    p->header = vxsp_hdr_set_channel(p->header, r->channel);
    const bool reliable = flags & VXSP_CHANNEL_RELIABLE;
    p->header = vxsp_hdr_set_reliable(p->header, reliable);
    put(c, reliable ? c->reliable_queue : c->unreliable_queue, p);
    if (copy)
        vxsp_request_complete(r, VXSP_STATUS_DONE);
}

// Task 7: received packets into the user's receive requests, one a run.
void task_deliver(vxsp_context* c) {
    vxsp_packet* p = peek_wait(c, c->deliver_queue);
    if (!p)
        return;
    vxsp_request_queue& q = c->receive_requests[vxsp_hdr_channel(p->header)];
    vxsp_request* r = q.head;
    if (!r) {
        block_on(c, q.event);
        return;
    }
    pop_request(q);
    const uint16_t length = vxsp_hdr_length(p->header);
    const uint16_t n = length < r->length ? length : r->length;
    if (n > 0)
        std::memcpy(r->buffer, p->payload, n);
    const int status = length > r->length ? VXSP_STATUS_TRUNCATED : VXSP_STATUS_DONE;
    r->length = n;
    pop(c->deliver_queue);
    packet_free(c, Direction::receive, p);
    vxsp_request_complete(r, status);
}

// Queues a link message; false (blocked) when no record can be had.
bool send_link_message(vxsp_context* c, const uint8_t* message) {
    vxsp_packet* p = packet_alloc(c, Direction::transmit, 0);
    if (!p)
        return false;
    p->payload = const_cast<uint8_t*>(message);
    uint32_t h = vxsp_hdr_set_channel(0, kVxspLinkChannel);
    p->header = vxsp_hdr_set_length(h, kVxspLinkMessageBytes);
    put(c, c->unreliable_queue, p);
    return true;
}

// Queues an answer to a link message in the reply record; false (blocked)
// while the last answer has not left yet.
bool send_link_reply(vxsp_context* c, const uint8_t* message) {
    if (c->reply_record_busy) {
        block_on(c, c->reply_record_free);
        return false;
    }
    c->reply_record_busy = 1;
    vxsp_packet* p = &c->reply_record;
    p->request = nullptr;
    p->owned = 0;
    p->payload = const_cast<uint8_t*>(message);
    uint32_t h = vxsp_hdr_set_channel(0, kVxspLinkChannel);
    p->header = vxsp_hdr_set_length(h, kVxspLinkMessageBytes);
    put(c, c->unreliable_queue, p);
    return true;
}

// Task 8: sync or conf, periodically, until established.
void task_link_send(vxsp_context* c) {
    if (c->link_state == VXSP_LINK_ESTABLISHED && c->conf_counter == config(c)->conf_count) {
        block_marked(c);  // for good
        return;
    }
    const bool conf = c->link_state == VXSP_LINK_SENDING_CONF;
    if (!send_link_message(c, conf ? kVxspConf : kVxspSync))
        return;
    if (conf)
        ++c->conf_counter;
    timer_start_and_wait(
        c, c->link_timer,
        c->established ? config(c)->link_established_period : config(c)->link_resend_period);
}

// The peer started again: every send of the old link that it did not
// acknowledge is given up (it holds nothing of that link, and a part of it
// would reach it with a hole), and this side establishes the link anew, so
// that the two are in step again. What was received and acknowledged is
// still delivered.
void restart_link(vxsp_context* c) {
    vxsp_window& w = c->window;
    while (w.in_window > 0)
        release_oldest(c, VXSP_STATUS_CANCELLED);
    while (vxsp_packet* p = pop(c->reliable_queue)) {
        vxsp_request* r = p->request;
        p->request = nullptr;
        packet_free(c, Direction::transmit, p);
        vxsp_request_complete(r, VXSP_STATUS_CANCELLED);
    }
    while (vxsp_request* r = pop_request(c->send_requests))
        vxsp_request_complete(r, VXSP_STATUS_CANCELLED);
    w.oldest = w.write_slot = w.next_slot = 0;
    w.unsent = 0;
    signal(c, w.room);
    c->tx_next_seq = 0;
    c->rx_expected_seq = 0;
    c->last_ack = 0;
    c->retry_count = 0;
    c->link_state = VXSP_LINK_SENDING_SYNC;
    c->conf_counter = 0;
    // Without the handshake, data flows at once on the new link too.
    if (config(c)->use_link_establishment != 0)
        __atomic_store_n(&c->established, 0, __ATOMIC_RELEASE);
    // The link sender stopped for good once established: it syncs again now.
    c->blocked &= uint16_t(~(1u << VXSP_TASK_LINK_SEND));
    c->link_timer.event = 0;
}

// Task 9: acts on received link messages, one a run.
void task_link_receive(vxsp_context* c) {
    vxsp_packet* p = peek_wait(c, c->link_queue);
    if (!p)
        return;
    const VxspLinkMessage m = vxsp_link_message(p->payload, vxsp_hdr_length(p->header));
    if (m == VxspLinkMessage::sync && c->link_state == VXSP_LINK_ESTABLISHED) {
        // Once only: the sync stays at the head until its answer is queued,
        // and by then this side syncs too.
        restart_link(c);
        c->env->peer_restarted(c->env->user);
    }
    const uint32_t state = c->link_state;
    const uint8_t* reply = nullptr;
    if (m == VxspLinkMessage::sync && state != VXSP_LINK_ESTABLISHED)
        reply = kVxspSyncResponse;
    if (m == VxspLinkMessage::conf && state != VXSP_LINK_SENDING_SYNC)
        reply = kVxspConfResponse;
    // The reply first: it is the only point that may block, and only until
    // the previous reply has gone out.
    if (reply && !send_link_reply(c, reply))
        return;
    pop(c->link_queue);
    packet_free(c, Direction::receive, p);
    if (m == VxspLinkMessage::sync_response && state == VXSP_LINK_SENDING_SYNC) {
        c->link_state = VXSP_LINK_SENDING_CONF;
        timer_start(c, c->link_timer, config(c)->link_established_period);
    } else if (m == VxspLinkMessage::conf_response && state == VXSP_LINK_SENDING_CONF) {
        c->link_state = VXSP_LINK_ESTABLISHED;
        c->conf_counter = config(c)->conf_count;
        __atomic_store_n(&c->established, 1, __ATOMIC_RELEASE);
        signal(c, c->link_up_event);
    }
}

using Task = void (*)(vxsp_context*);
const Task kTasks[VXSP_TASK_COUNT] = {
    &task_retransmit,    &task_transmit_select, &task_window_fill, &task_receive_dispatch,
    &task_slip_transmit, &task_slip_receive,    &task_send_intake, &task_deliver,
    &task_link_send,     &task_link_receive};

void take_in_requests(vxsp_context* c) {
    // Posting raises the flag under the lock and then wakes the host, which
    // runs the engine again: a run that misses a post is followed by one
    // that sees it, and a run with nothing posted takes no lock.
    if (!__atomic_load_n(&c->intake_posted, __ATOMIC_ACQUIRE))
        return;
    c->env->lock(c->env->user);
    __atomic_store_n(&c->intake_posted, 0, __ATOMIC_RELAXED);
    vxsp_request_list rx = c->rx_intake;
    vxsp_request_list tx = c->tx_intake;
    c->rx_intake = {};
    c->tx_intake = {};
    c->env->unlock(c->env->user);
    while (vxsp_request* r = list_pop(rx))
        put_request(c, c->receive_requests[r->channel & 0xF], r);
    while (vxsp_request* r = list_pop(tx))
        put_request(c, c->send_requests, r);
}

void post(vxsp_channel* channel, vxsp_request* request, vxsp_request_list vxsp_context::*list) {
    vxsp_context* c = channel->context;
    request->status = VXSP_STATUS_PENDING;
    request->channel = channel->channel;
    c->env->lock(c->env->user);
    list_append(c->*list, request);
    __atomic_store_n(&c->intake_posted, 1, __ATOMIC_RELEASE);
    c->env->unlock(c->env->user);
    c->env->wake(c->env->user);
}

void cancel(vxsp_context* c, vxsp_packet* p) {
    if (!p || p == &c->ack_record)
        return;
    if (p == &c->reply_record) {
        c->reply_record_busy = 0;
        return;
    }
    vxsp_request* r = p->request;
    p->request = nullptr;
    if (p->owned)
        c->env->free(c->env->user, p->payload);
    p->owned = 0;
    p->payload = nullptr;
    put(c, c->free_records, p);
    vxsp_request_complete(r, VXSP_STATUS_CANCELLED);
}

}  // namespace

bool vxsp_time_after(const vxsp_context* c, uint32_t a, uint32_t b) {
    const uint32_t m = mask(c);
    return ((a - b) & m) <= (m >> 1);
}

void vxsp_init(vxsp_context* context) {
    *context = vxsp_context{};
    context->config = vxsp_default_config();
    uint8_t size = context->config->window_size;
    context->window.size = size < 1 ? 1 : size > 7 ? 7 : size;
    context->env = vxsp_default_environment();
}

void vxsp_set_config(vxsp_context* context, const vxsp_config* config) {
    context->config = config;
}

const vxsp_environment* vxsp_default_environment() {
    return &kDefaultEnvironment;
}

void vxsp_set_environment(vxsp_context* context, const vxsp_environment* environment) {
    context->env = environment;
}

void vxsp_add_packet_record(vxsp_context* context, vxsp_packet* record) {
    *record = vxsp_packet{};
    put(context, context->free_records, record);
    ++context->records_total;
}

bool vxsp_open_channel(vxsp_channel* out, vxsp_context* context, int channel, bool reliable,
                       bool copy) {
    if (channel < 0 || channel >= kVxspChannels)
        return false;
    context->env->lock(context->env->user);
    uint8_t& flags = context->channel_flags[channel];
    const bool was_open = flags & VXSP_CHANNEL_OPEN;
    if (!was_open) {
        flags = uint8_t(VXSP_CHANNEL_OPEN | (reliable ? VXSP_CHANNEL_RELIABLE : 0) |
                        (copy ? VXSP_CHANNEL_COPY : 0));
    }
    context->env->unlock(context->env->user);
    if (was_open)
        return false;
    out->context = context;
    out->channel = uint8_t(channel);
    return true;
}

void vxsp_request_init(vxsp_request* request, uint8_t* buffer, uint16_t length,
                       vxsp_completion completion, void* argument) {
    *request = vxsp_request{};
    request->buffer = buffer;
    request->length = length;
    request->completion = completion;
    request->argument = argument;
}

void vxsp_request_set_buffer(vxsp_request* request, uint8_t* buffer, uint16_t length) {
    request->buffer = buffer;
    request->length = length;
}

void vxsp_send(vxsp_channel* channel, vxsp_request* request) {
    post(channel, request, &vxsp_context::tx_intake);
}

void vxsp_receive(vxsp_channel* channel, vxsp_request* request) {
    post(channel, request, &vxsp_context::rx_intake);
}

void vxsp_request_complete(vxsp_request* request, int status) {
    if (!request || !request->completion)
        return;
    request->status = status;
    request->completion(request, status, request->argument);
}

uint32_t vxsp_run(vxsp_context* c, uint32_t now) {
    c->now = now & mask(c);
    c->next_wakeup = (c->now + VXSP_IDLE_PERIOD) & mask(c);
    timer_check(c, c->retransmit_timer);
    timer_check(c, c->link_timer);
    take_in_requests(c);
    while (c->blocked != VXSP_ALL_TASKS) {
        for (int i = 0; i < VXSP_TASK_COUNT; ++i) {
            const uint16_t bit = uint16_t(1u << i);
            if (c->blocked & bit)
                continue;
            c->current_task = bit;
            kTasks[i](c);
        }
    }
    return c->next_wakeup;
}

bool vxsp_is_idle(const vxsp_context* c) {
    return c->blocked == VXSP_ALL_TASKS;
}

uint16_t vxsp_tx_bytes_available(const vxsp_context* c) {
    return c->tx_ring.count;
}

void vxsp_read_tx_bytes(vxsp_context* c, uint8_t* destination, uint16_t n) {
    ring_read(c, c->tx_ring, destination, n);
}

uint16_t vxsp_rx_space(const vxsp_context* c) {
    return ring_free(c->rx_ring);
}

void vxsp_write_rx_bytes(vxsp_context* c, const uint8_t* source, uint16_t n) {
    ring_write(c, c->rx_ring, source, n);
}

void vxsp_mark_link_established(vxsp_context* c) {
    __atomic_store_n(&c->established, 1, __ATOMIC_RELEASE);
    signal(c, c->link_up_event);
}

bool vxsp_is_link_established(const vxsp_context* c) {
    return __atomic_load_n(&c->established, __ATOMIC_ACQUIRE) != 0;
}

void vxsp_destroy(vxsp_context* c) {
    uint8_t scratch[VXSP_RING_BYTES];
    ring_read(c, c->tx_ring, scratch, c->tx_ring.count);
    ring_read(c, c->rx_ring, scratch, c->rx_ring.count);
    vxsp_run(c, 0);
    vxsp_packet* current = c->tx_current;
    c->tx_current = nullptr;
    cancel(c, current);
    for (vxsp_packet_queue* q : {&c->unreliable_queue, &c->reliable_queue, &c->deliver_queue,
                                 &c->link_queue, &c->received_queue}) {
        while (vxsp_packet* p = pop(*q))
            cancel(c, p);
    }
    cancel(c, c->slip_rx.packet);
    c->slip_rx.packet = nullptr;
    // Posted meanwhile and not yet taken in: these too.
    take_in_requests(c);
    while (vxsp_request* r = pop_request(c->send_requests))
        vxsp_request_complete(r, VXSP_STATUS_CANCELLED);
    for (vxsp_request_queue& q : c->receive_requests) {
        while (vxsp_request* r = pop_request(q))
            vxsp_request_complete(r, VXSP_STATUS_CANCELLED);
    }
    vxsp_window& w = c->window;
    for (uint8_t i = 0; i < w.in_window; ++i) {
        vxsp_packet* p = w.items[(w.oldest + i) % w.size];
        if (p != current)
            cancel(c, p);
    }
    w.in_window = w.unsent = 0;
    while (vxsp_packet* p = pop(c->free_records))
        c->env->release_record(c->env->user, p);
    c->records_total = 0;
}
