/*
 * Builds H4 configurations, from a port handle or from a port path and baud rate, and registers
 * the "h4" transport kind. The pipe and COM factories in that entry both turn the tunnel on.
 */
#include "transports/h4/h4_transport_config.h"

#include "transports/devices/serial_port_level.h"

H4TransportConfig::H4TransportConfig(const PortHandle& port, bool tunnel)
    : SerialTransportConfig(port, tunnel) {}

H4TransportConfig::H4TransportConfig(const wchar_t* port_path, int baud, bool tunnel)
    : SerialTransportConfig(PortHandle(port_path, baud, 0, 1, true, 1), tunnel) {}

TransportConfig* H4TransportConfig::clone() const {
    // tunnel() is an int here, so comparing with 1 turns it back into the bool the constructor
    // takes.
    return new H4TransportConfig(port(), tunnel() == 1);
}

namespace {

TransportConfig* over_pipe(const wchar_t* pipe_path) {
    return new H4TransportConfig(PortHandle(pipe_path), true);
}

TransportConfig* over_com(const wchar_t* port_path, int baud) {
    return new H4TransportConfig(port_path, baud, true);
}

}  // namespace

const TransportKind kH4Transport = {"h4", "H4", serial_port_level, nullptr, over_pipe, over_com};
