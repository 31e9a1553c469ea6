#include "transports/h4/h4_transport_config.h"

#include "transports/devices/serial_transport_config.h"

H4TransportConfig::H4TransportConfig(const PortHandle& port, bool tunnel)
    : SerialTransportConfig(port, tunnel) {}

H4TransportConfig::H4TransportConfig(const wchar_t* port_path, int baud, bool tunnel)
    : SerialTransportConfig(PortHandle(port_path, baud, 0, 1, true, 1), tunnel) {}

TransportConfig* H4TransportConfig::clone() const {
    return new H4TransportConfig(port(), tunnel() == 1);
}
