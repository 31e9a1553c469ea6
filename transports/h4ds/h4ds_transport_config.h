#pragma once
// H4DS's configuration and its entry in the transport registry. A
// configuration never changes after construction; create_transport is defined
// with the adapter (h4ds_transport.cpp).
#include "transports/config/transport_kind.h"
#include "transports/devices/serial_transport_config.h"

// As H4, with the duration of the wake-up burst.
class H4DSTransportConfig : public SerialTransportConfig {
  public:
    H4DSTransportConfig(const wchar_t* port_path, int baud, bool tunnel, int burst_ms);
    // Over any port, a pipe included.
    H4DSTransportConfig(const PortHandle& port, bool tunnel, int burst_ms);

    int type_id() const override { return TRANSPORT_TYPE_H4DS; }
    TransportConfig* clone() const override;
    Transport* create_transport(TransportSinks* sinks) override;

    int burst_ms() const { return burst_ms_; }

  private:
    int burst_ms_;
};

// The kind in choice paths and the chooser (transport_kind.h).
extern const TransportKind kH4DSTransport;
