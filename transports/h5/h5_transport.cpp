/*
 * Adapts an H5Stack to the Transport interface, with this object as the stack's callbacks. The
 * constructor builds the stack from the configuration's periods, window, integrity and passive
 * flag, and installs a receive gate. open starts the stack's thread, close asks it to stop, and
 * the destructor deletes the stack. send hands the stack only channels from HCI through SCO; any
 * other channel goes to the tunnel.
 */
#include "transports/h5/h5_transport.h"

#include "transports/devices/serial_transport_config.h"
#include "transports/h5/h5_transport_config.h"

H5Transport::H5Transport(H5TransportConfig* config, ByteStream* stream, TransportSinks* sinks)
    : Transport("H5Transport", true, sinks),
      stack_(new H5Stack(stream, this, static_cast<int>(config->retransmit_period()),
                         static_cast<int>(config->sync_period()),
                         static_cast<int>(config->config_period()), config->integrity() != 0, false,
                         static_cast<int>(config->window_size()),
                         static_cast<int>(config->wakeup_period()), config->passive_start() != 0)) {
    // The stack asks room, with this as context, whether receive_room holds; on_receive_room then
    // calls resume_receive on the stack.
    stack_->set_receive_gate(&H5Transport::room, this);
}

H5Transport::~H5Transport() {
    // The stack's destructor stops its thread, the only caller of the callbacks.
    delete stack_;
}

bool H5Transport::open() {
    return stack_->start();
}

bool H5Transport::wait_ready(int timeout_ms) {
    return stack_->wait_ready(timeout_ms);
}

void H5Transport::close() {
    stack_->RequestStop();
}

void H5Transport::send(const Pdu& packet) {
    const int channel = packet.channel();
    // For example, channel 8 is above SCO, so it never reaches the stack.
    if (channel < PDU_CHANNEL_HCI || channel > PDU_CHANNEL_SCO) {
        tunnel_send(packet);
        return;
    }
    stack_->send(packet);
}

void H5Transport::set_trace_observer(TraceObserver* observer) {
    stack_->set_trace_observer(observer);
}

bool H5Transport::set_sleep(bool sleep) {
    if (sleep) {
        stack_->request_sleep();
    } else {
        stack_->request_wake();
    }
    // Returns true without checking what the stack does with the request.
    return true;
}

// Every capability is reported as present.
bool H5Transport::has_capability(int) {
    return true;
}

Transport* H5TransportConfig::create_transport(TransportSinks* sinks) {
    return transport_over_port<H5Transport>(this, link_params()->port, sinks);
}
