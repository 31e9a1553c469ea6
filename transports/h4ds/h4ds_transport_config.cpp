/*
 * Builds H4DS configurations over a serial port path or any PortHandle, carrying the wake-up burst
 * length for the stack. It also registers the kind kH4DSTransport, whose COM-port factory turns on
 * the tunnel and uses a 10 ms burst.
 */
#include "transports/h4ds/h4ds_transport_config.h"

#include "transports/devices/serial_port_level.h"

H4DSTransportConfig::H4DSTransportConfig(const wchar_t* port_path, int baud, bool tunnel,
                                         int burst_ms)
    : H4DSTransportConfig(PortHandle(port_path, baud, 0, 1, true, 1), tunnel, burst_ms) {}

H4DSTransportConfig::H4DSTransportConfig(const PortHandle& port, bool tunnel, int burst_ms)
    : SerialTransportConfig(port, tunnel), burst_ms_(burst_ms) {}

TransportConfig* H4DSTransportConfig::clone() const {
    // tunnel() is compared with 1 to turn it back into the bool the constructor takes.
    return new H4DSTransportConfig(port(), tunnel() == 1, burst_ms_);
}

namespace {

// A 10 ms wake-up burst. Over a named pipe H4DS runs as the registry's pipe kind.
TransportConfig* over_com(const wchar_t* port_path, int baud) {
    return new H4DSTransportConfig(port_path, baud, true, 10);
}

}  // namespace

const TransportKind kH4DSTransport = {"h4ds",  "H4DS",  serial_port_level,
                                      nullptr, nullptr, over_com};
