#pragma once
// The part of a configuration that the serial kinds share: one counted port
// descriptor, which also answers the name operations. Built on the
// user-interface thread, never changed after.
#include "transports/config/transport_config.h"
#include "transports/devices/byte_stream.h"
#include "transports/devices/ports.h"

// Shares one port descriptor and supplies the name operations from it.
class SerialTransportConfig : public TransportConfig {
  public:
    bool name_is_wide() const override { return port_.name_is_wide(); }
    const char* narrow_name() const override { return port_.narrow_name(); }
    const wchar_t* wide_name() const override { return port_.wide_name(); }
    const wchar_t* wide_name(const wchar_t** out) const override { return port_.wide_name(out); }
    const char* narrow_name(const char** out) const override { return port_.narrow_name(out); }

    const PortHandle& port() const { return port_; }

  protected:
    SerialTransportConfig(const PortHandle& port, bool tunnel)
        : TransportConfig(tunnel), port_(port) {}

  private:
    PortHandle port_;
};

// A new transport T of config over a new stream on port, for the kinds'
// create_transport: the transport holds the stream's only reference.
template <class T, class Config>
Transport* transport_over_port(Config* config, const PortHandle& port, TransportSinks* sinks) {
    ByteStream* stream = port.create_port();
    add_ref(stream);
    Transport* transport = new T(config, stream, sinks);
    release(stream);
    return transport;
}
