/*
 * Adapts an H4DSStack to the Transport interface. send routes each packet by channel: commands,
 * ACL and SCO go to the stack's matching queue, and every other channel goes to the tunnel. The
 * stack calls back packet_sent, packet_received and status, which this class passes on to the base
 * class as raise_sent, deliver and report_status. The transport owns the stack, and the destructor
 * closes it before deleting it.
 */
#include "transports/h4ds/h4ds_transport.h"

#include "transports/h4ds/h4ds_transport_config.h"

H4DSTransport::H4DSTransport(H4DSTransportConfig* config, ByteStream* stream, TransportSinks* sinks)
    : Transport("H4DSTransport", config->tunnel() == 1, sinks),
      stack(new H4DSStack(stream, this, config->burst_ms())) {
    // The stack asks whether the receive side has room through this static trampoline, with the
    // transport as context; on_receive_room resumes receiving.
    stack->set_receive_gate(&H4DSTransport::room, this);
}

bool H4DSTransport::room(void* context) {
    return static_cast<H4DSTransport*>(context)->receive_room();
}

H4DSTransport::~H4DSTransport() {
    close();
    delete stack;
}

bool H4DSTransport::open() {
    return stack->start();
}

// The time-out is ignored: the answer comes at once from is_usable.
bool H4DSTransport::wait_ready(int) {
    return stack->is_usable(0);
}

void H4DSTransport::close() {
    stack->RequestStop();
}

void H4DSTransport::set_trace_observer(TraceObserver* observer) {
    stack->set_trace_observer(observer);
}

void H4DSTransport::send(const Pdu& packet) {
    switch (packet.channel()) {
        case PDU_CHANNEL_HCI:
            stack->send_command(packet);
            break;
        case PDU_CHANNEL_ACL:
            stack->send_acl(packet);
            break;
        case PDU_CHANNEL_SCO:
            stack->send_sco(packet);
            break;
        default:
            tunnel_send(packet);
    }
}

void H4DSTransport::packet_sent(bool) {
    raise_sent();
}

void H4DSTransport::packet_received(Pdu& packet) {
    deliver(packet.channel(), packet.data(), static_cast<int>(packet.size()));
}

void H4DSTransport::status(int code) {
    report_status(code);
}

Transport* H4DSTransportConfig::create_transport(TransportSinks* sinks) {
    return transport_over_port<H4DSTransport>(this, port(), sinks);
}
