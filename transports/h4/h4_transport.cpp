/*
 * Puts the Transport interface on an H4Stack. The constructor points each stack receive callback
 * at a ReceiveContext that names the channel, and points the receive gate at receive_room. open
 * starts the stack and only then sets the status callbacks. send maps channels 5 to 7 onto the
 * stack's three send calls and passes other channels to tunnel_send. Each native send carries a
 * heap SendRecord that keeps the Pdu alive until its completion deletes it.
 */
#include "transports/h4/h4_transport.h"

#include "transports/h4/h4_transport_config.h"

H4Transport::H4Transport(H4TransportConfig* config, ByteStream* stream, TransportSinks* sinks)
    : Transport("H4Transport", config->tunnel() == 1, sinks),
      stack(stream),
      contexts{{this, PDU_CHANNEL_HCI}, {this, PDU_CHANNEL_ACL}, {this, PDU_CHANNEL_SCO}} {
    stack.set_command_callback(&contexts[0], &H4Transport::receive);
    stack.set_event_callback(&contexts[0], &H4Transport::receive);
    stack.set_acl_callback(&contexts[1], &H4Transport::receive);
    stack.set_sco_callback(&contexts[2], &H4Transport::receive);
    // Set in the constructor because the gate must be in place before the stack starts.
    stack.set_receive_gate(&H4Transport::room, this);
}

H4Transport::~H4Transport() {
    close();
}

// Status callbacks are set only after a successful start, so a failed open reports no code.
bool H4Transport::open() {
    if (!stack.start())
        return false;
    stack.set_sync_lost_callback(&H4Transport::sync_lost, this);
    stack.set_error_callback(&H4Transport::stream_error, this);
    stack.set_back_callback(&H4Transport::port_back, this);
    return true;
}

// The time-out is ignored; being ready means the stack's thread is running.
bool H4Transport::wait_ready(int) {
    return stack.is_running();
}

void H4Transport::close() {
    // Also called by the destructor; a second stop does nothing.
    stack.RequestStop();
}

void H4Transport::set_trace_observer(TraceObserver* observer) {
    stack.set_trace_observer(observer);
}

void H4Transport::send(const Pdu& packet) {
    const int channel = packet.channel();
    // Relies on HCI, ACL and SCO being the consecutive channels 5, 6 and 7.
    if (channel < PDU_CHANNEL_HCI || channel > PDU_CHANNEL_SCO) {
        tunnel_send(packet);
        return;
    }
    auto* record = new SendRecord{packet, this};
    auto* completion = new PacketCompletion;
    completion->set(record, &H4Transport::sent);
    // Points into the record's copy of the Pdu, which lives until the completion runs, not into
    // the caller's.
    const uint8_t* data = record->packet.data();
    const uint32_t size = record->packet.size();
    if (channel == PDU_CHANNEL_HCI) {
        stack.send_command(data, static_cast<uint16_t>(size), completion);
    } else if (channel == PDU_CHANNEL_ACL) {
        stack.send_acl(data, static_cast<int>(size), completion);
    } else {
        stack.send_sco(data, static_cast<uint16_t>(size), completion);
    }
}

void H4Transport::receive(const uint8_t* packet, int length, void* context) {
    auto* c = static_cast<ReceiveContext*>(context);
    c->transport->deliver(c->channel, packet, length);
}

bool H4Transport::room(void* context) {
    return static_cast<H4Transport*>(context)->receive_room();
}

// The result is ignored: written and dropped packets both raise sent and free the record.
void H4Transport::sent(int, void* context) {
    auto* record = static_cast<SendRecord*>(context);
    record->transport->raise_sent();
    delete record;
}

void H4Transport::sync_lost(void* context) {
    static_cast<H4Transport*>(context)->report_status(TRANSPORT_STATUS_SYNC_LOST);
}

void H4Transport::stream_error(void* context) {
    static_cast<H4Transport*>(context)->report_status(TRANSPORT_STATUS_STREAM_ERROR);
}

void H4Transport::port_back(void* context) {
    static_cast<H4Transport*>(context)->report_status(TRANSPORT_STATUS_PORT_BACK);
}

Transport* H4TransportConfig::create_transport(TransportSinks* sinks) {
    return transport_over_port<H4Transport>(this, port(), sinks);
}
