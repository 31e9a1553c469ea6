#pragma once
// The transport over an H4 stack: commands and events on channel 5, ACL data
// on 6, SCO data on 7; every other channel goes through the tunnel.
#include "transports/config/transport_config.h"
#include "transports/core/transport.h"
#include "transports/h4/h4_stack.h"
#include "transports/h4/h4_transport_config.h"

class H4Transport : public Transport {
  public:
    // The stack takes its own reference to the stream.
    H4Transport(H4TransportConfig* config, ByteStream* stream, TransportSinks* sinks);
    ~H4Transport() override;

    bool open() override;
    bool wait_ready(int timeout_ms) override;
    void close() override;
    void send(const Pdu& packet) override;
    void set_trace_observer(TraceObserver* observer) override;

  private:
    struct ReceiveContext {
        H4Transport* transport;
        int channel;
    };
    // Lives while the stack holds the packet: keeps its bytes alive.
    struct SendRecord {
        Pdu packet;
        H4Transport* transport;
    };

    void on_receive_room() override { stack.resume_receive(); }

    static void receive(const uint8_t* packet, int length, void* context);
    static bool room(void* context);
    static void sent(int ok, void* context);
    static void sync_lost(void* context);
    static void stream_error(void* context);
    static void port_back(void* context);

    H4Stack stack;
    ReceiveContext contexts[3];
};
