#pragma once
// H4's configuration and its entry in the transport registry. A configuration
// never changes after construction; create_transport is defined with the
// adapter (h4_transport.cpp).
#include "transports/config/transport_kind.h"
#include "transports/devices/serial_transport_config.h"

// 8 data bits, no parity, one stop bit, RTS/CTS.
class H4TransportConfig : public SerialTransportConfig {
  public:
    H4TransportConfig(const PortHandle& port, bool tunnel);
    H4TransportConfig(const wchar_t* port_path, int baud, bool tunnel);

    int type_id() const override { return TRANSPORT_TYPE_H4; }
    TransportConfig* clone() const override;
    Transport* create_transport(TransportSinks* sinks) override;
};

// The kind in choice paths and the chooser (transport_kind.h).
extern const TransportKind kH4Transport;
