#pragma once
// The transport over an H4DS stack: commands and events on channel 5, ACL
// data on 6, SCO data on 7; every other channel goes through the tunnel.
#include "transports/config/transport_config.h"
#include "transports/core/transport.h"
#include "transports/h4ds/h4ds_stack.h"
#include "transports/h4ds/h4ds_transport_config.h"

class H4DSTransport : public Transport, public H4DSStackCallbacks {
  public:
    // The stack takes its own reference to the stream.
    H4DSTransport(H4DSTransportConfig* config, ByteStream* stream, TransportSinks* sinks);
    ~H4DSTransport() override;

    bool open() override;
    // Answers at once: the stack is usable.
    bool wait_ready(int timeout_ms) override;
    void close() override;
    void send(const Pdu& packet) override;
    void set_trace_observer(TraceObserver* observer) override;

    // From the stack's thread (packet_sent(false) also from a sender's).
    void packet_sent(bool written) override;
    void packet_received(Pdu& packet) override;
    void status(int code) override;

  private:
    void on_receive_room() override { stack->resume_receive(); }
    static bool room(void* context);

    H4DSStack* stack;
};
