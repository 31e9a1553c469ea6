/*
 * Holds the transport a configuration creates and passes calls on to it. Every call does nothing,
 * or answers false, when there is no transport, whether because the configuration was null or
 * because destroy() has run.
 */
#include "transports/core/transport_handle.h"

#include "transports/config/transport_config.h"

TransportHandle::TransportHandle(TransportConfig* config, TransportSinks* sinks)
    : transport_(config ? config->create_transport(sinks) : nullptr) {}

TransportHandle::~TransportHandle() {
    destroy();
}

// Nulling the pointer means a second destroy, such as the destructor's after the router's, deletes
// nothing.
void TransportHandle::destroy() {
    delete transport_;
    transport_ = nullptr;
}

bool TransportHandle::open() {
    return transport_ && transport_->open();
}

bool TransportHandle::wait_ready(int timeout_ms) {
    return transport_ && transport_->wait_ready(timeout_ms);
}

void TransportHandle::close() {
    if (transport_)
        transport_->close();
}

void TransportHandle::send(const Pdu& packet) {
    if (transport_)
        transport_->send(packet);
}

void TransportHandle::send_and_wait(const Pdu& packet, int timeout_ms) {
    if (transport_)
        transport_->send_and_wait(packet, timeout_ms);
}
