#include "transports/h4ds/h4ds_stack.h"

#include <algorithm>

#include "transports/core/transport.h"

namespace {
// Messages and packets written in one transmit step.
constexpr int kTransmitPass = 32;
}  // namespace

H4DSStack::H4DSStack(ByteStream* stream, H4DSStackCallbacks* cb, int burst_ms, H4Side side)
    : callbacks(cb),
      protocol(this, cb, stream->baud_rate(), burst_ms, side),
      driver(stream, this) {}

H4DSStack::~H4DSStack() {
    // Packets queued while the thread never ran are released as well.
    driver.shut();
}

bool H4DSStack::is_usable(int) {
    const int link = protocol.link_state();
    return IsRunning() && (link == H4DS_LINK_CONF || link == H4DS_LINK_UP);
}

void H4DSStack::enqueue(const Pdu& packet, uint8_t type) {
    auto* item = new Item(packet, type);
    if (driver.post(item))
        return;
    delete item;
    callbacks->packet_sent(false);
}

void H4DSStack::take(LinkItem* item) {
    auto* i = static_cast<Item*>(item);
    protocol.push(i->packet, i->type);
    delete i;
    // Nothing can go while the port fails: the sender is told at once.
    if (driver.port_failed())
        protocol.drop_queued();
}

bool H4DSStack::write(const uint8_t* data, int length) {
    ++writes;
    return driver.write(data, length);
}

void H4DSStack::link_start(LinkDriver& d, uint32_t now) {
    // Bounded: a peer that never stops sending must not keep the link from
    // starting; what is left is classified like any other input.
    d.drain(read_buffer, kReadBufferSize, kDrainBytes);
    protocol.start_link(now);
}

void H4DSStack::transmit(uint32_t now) {
    for (int i = 0; i < kTransmitPass && !protocol.is_write_pending(); ++i) {
        const int before = writes;
        protocol.send_step(now);
        if (writes == before)
            return;
    }
}

int H4DSStack::read_room(uint8_t** buffer) {
    *buffer = read_buffer;
    return std::min(protocol.bytes_needed(), kReadBufferSize);
}

uint32_t H4DSStack::service(uint32_t now) {
    const unsigned t = protocol.service_timers(now);
    if (protocol.kick_wanted())
        driver.wake();
    return t;
}

void H4DSStack::port_failed() {
    protocol.drop_queued();
    callbacks->status(TRANSPORT_STATUS_STREAM_ERROR);
}

void H4DSStack::port_back() {
    callbacks->status(TRANSPORT_STATUS_PORT_BACK);
}
