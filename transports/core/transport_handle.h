#pragma once
// The router's owner of the one transport a configuration creates.
#include "transports/core/transport.h"

class TransportConfig;

class TransportHandle {
  public:
    // The configuration always yields a transport; it is not opened here.
    TransportHandle(TransportConfig* config, TransportSinks* sinks);
    ~TransportHandle();
    TransportHandle(const TransportHandle&) = delete;
    TransportHandle& operator=(const TransportHandle&) = delete;

    // Deletes the transport; the router calls it before it frees the handle.
    void destroy();

    bool open();
    bool wait_ready(int timeout_ms);
    void close();
    void send(const Pdu& packet);
    void send_and_wait(const Pdu& packet, int timeout_ms);

    Transport* transport() const { return transport_; }

  private:
    Transport* transport_;
};
