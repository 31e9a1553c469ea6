/*
 * Adapts a VXSP stack to the Transport interface. The constructor copies the configuration's
 * timing values into the engine, routes the stack's four callbacks to status reports, and keeps
 * one receive request posted on every channel. Outgoing packets on channels inside the configured
 * bounds become engine send requests; the rest go to the tunnel when it is on. Each received
 * packet is delivered and its request re-posted, or parked in held while the sinks have no room
 * until on_receive_room re-posts it; held_lock and closing keep that parking from racing teardown.
 */
#include "transports/vxsp/vxsp_transport.h"

#include "transports/devices/serial_transport_config.h"
#include "transports/vxsp/vxsp_transport_config.h"

namespace {
constexpr int kScoChannel = 7;
}

VXSPTransport::VXSPTransport(VXSPTransportConfig* c, ByteStream* stream, TransportSinks* sinks)
    : Transport("VXSPTransport", c->tunnel() == 1, sinks),
      channel_limit(c->channel_limit()),
      channel_floor(c->channel_floor()),
      config{c->retransmit_timeout(),
             c->retransmit_limit(),
             c->link_resend_period(),
             c->link_established_period(),
             c->conf_count(),
             c->window_size(),
             c->use_crc(),
             c->use_link_establishment()},
      stack(stream),
      context(stack.engine()) {
    vxsp_set_config(context, &config);
    stack.set_peer_restarted_callback(&VXSPTransport::peer_restarted, this);
    stack.set_retransmit_limit_callback(&VXSPTransport::retransmit_limit, this);
    stack.set_error_callback(&VXSPTransport::stream_error, this);
    stack.set_back_callback(&VXSPTransport::port_back, this);
    for (int ch = 0; ch < kVxspChannels; ++ch) {
        auto* record = new ReceiveRecord{{}, this, ch, new uint8_t[receive_buffer_size]};
        // Channel 7 is opened with the fourth argument false, unlike every other channel.
        vxsp_open_channel(&channels[ch], context, ch, ch != kScoChannel, false);
        vxsp_request_init(&record->request, record->buffer, receive_buffer_size,
                          &VXSPTransport::received, record);
        vxsp_receive(&channels[ch], &record->request);
    }
}

// The stack's destructor stops its thread and cancels every posted request,
// which frees those receive records; the ones held back are freed here.
VXSPTransport::~VXSPTransport() {
    CriticalSectionGuard guard(held_lock);
    // Set before the stack member is destroyed after this body. From then on a completing receive
    // is re-posted instead of parked, and on_receive_room re-posts nothing; the stack's teardown
    // then cancels and frees what is posted.
    closing = true;
    for (ReceiveRecord*& record : held) {
        if (record) {
            delete[] record->buffer;
            delete record;
            record = nullptr;
        }
    }
}

void VXSPTransport::on_receive_room() {
    CriticalSectionGuard guard(held_lock);
    if (closing)
        return;
    for (int ch = 0; ch < kVxspChannels; ++ch) {
        if (ReceiveRecord* record = held[ch]) {
            held[ch] = nullptr;
            vxsp_receive(&channels[ch], &record->request);
        }
    }
}

bool VXSPTransport::open() {
    return stack.start();
}

bool VXSPTransport::wait_ready(int timeout_ms) {
    return stack.wait_link_up(timeout_ms);
}

void VXSPTransport::close() {
    stack.RequestStop();
}

void VXSPTransport::set_trace_observer(TraceObserver* observer) {
    stack.set_trace_observer(observer);
}

void VXSPTransport::send(const Pdu& packet) {
    const int channel = packet.channel();
    // Only the sixteen opened channels can go natively, whatever the bounds say.
    if (channel > channel_floor && channel < channel_limit && channel < kVxspChannels) {
        auto* record = new SendRecord{packet, this, {}};
        // The request length is 16-bit, so a packet of 70000 bytes goes out cut to 65535. The
        // record keeps record->packet alive until sent deletes it.
        vxsp_request_init(
            &record->request, const_cast<uint8_t*>(record->packet.data()),
            static_cast<uint16_t>(record->packet.size() > 0xFFFF ? 0xFFFF : record->packet.size()),
            &VXSPTransport::sent, record);
        vxsp_send(&channels[channel], &record->request);
        return;
    }
    // With the tunnel off, such a packet is dropped without any report.
    if (tunnel())
        tunnel_send(packet);
}

void VXSPTransport::sent(vxsp_request*, int, void* argument) {
    auto* record = static_cast<SendRecord*>(argument);
    // Reported as sent whatever the status, a cancellation at teardown included.
    record->transport->raise_sent();
    delete record;
}

void VXSPTransport::received(vxsp_request* request, int status, void* argument) {
    auto* record = static_cast<ReceiveRecord*>(argument);
    VXSPTransport* self = record->transport;
    if (status == VXSP_STATUS_CANCELLED) {
        delete[] record->buffer;
        delete record;
        return;
    }
    self->deliver(record->channel, record->buffer, request->length);
    // The completion left the received count in request->length; the buffer and its full size are
    // set again before the request is reused.
    vxsp_request_set_buffer(request, record->buffer, self->receive_buffer_size);
    {
        // Held under the lock that the room callback takes, so that room
        // coming back between the question and the holding is not missed.
        CriticalSectionGuard guard(self->held_lock);
        // While closing, the request is re-posted rather than parked, so the stack's cancellation
        // frees it instead of the held array.
        if (!self->closing && !self->receive_room()) {
            self->held[record->channel] = record;
            return;
        }
    }
    vxsp_receive(&self->channels[record->channel], request);
}

void VXSPTransport::peer_restarted(void* context) {
    static_cast<VXSPTransport*>(context)->report_status(TRANSPORT_STATUS_PEER_RESTARTED);
}

void VXSPTransport::retransmit_limit(void* context) {
    static_cast<VXSPTransport*>(context)->report_status(TRANSPORT_STATUS_RETRANSMIT_LIMIT);
}

void VXSPTransport::stream_error(void* context) {
    static_cast<VXSPTransport*>(context)->report_status(TRANSPORT_STATUS_STREAM_ERROR);
}

void VXSPTransport::port_back(void* context) {
    static_cast<VXSPTransport*>(context)->report_status(TRANSPORT_STATUS_PORT_BACK);
}

Transport* VXSPTransportConfig::create_transport(TransportSinks* sinks) {
    return transport_over_port<VXSPTransport>(this, port(), sinks);
}
