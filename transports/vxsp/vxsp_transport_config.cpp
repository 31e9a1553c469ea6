/*
 * Builds VXSP configurations, each with its own link record: it starts as a copy of the stack's
 * defaults, and the caller sets only the CRC flag, the port and the channel bounds. The
 * path-and-baud constructor wraps its arguments in a port handle and passes them to the main
 * constructor. The pipe and COM factories both turn on CRC and the tunnel and use the same fixed
 * bounds, and the registry entry exposes them.
 */
#include "transports/vxsp/vxsp_transport_config.h"

#include "transports/devices/serial_port_level.h"

VXSPTransportConfig::VXSPTransportConfig(const PortHandle& port, bool crc, bool tunnel,
                                         int channel_limit, int channel_floor)
    : TransportConfig(tunnel),
      channel_floor_(channel_floor),
      channel_limit_(channel_limit),
      record_(new vxsp_config(*vxsp_default_config())),
      port_(port) {
    // Only the CRC flag departs from the defaults; timers, window size and the other link settings
    // keep the values copied above.
    record_->use_crc = crc ? 1 : 0;
}

VXSPTransportConfig::VXSPTransportConfig(const wchar_t* port_path, int baud, bool crc, bool tunnel,
                                         int channel_limit, int channel_floor)
    : VXSPTransportConfig(PortHandle(port_path, baud, 2, 1, false, 1), crc, tunnel, channel_limit,
                          channel_floor) {}

// The clone gets its own record and shares the port.
VXSPTransportConfig::VXSPTransportConfig(const VXSPTransportConfig& other)
    : TransportConfig(other.tunnel() == 1),
      channel_floor_(other.channel_floor_),
      channel_limit_(other.channel_limit_),
      record_(new vxsp_config(*other.record_)),
      port_(other.port_) {}

// The clone copies the record's contents into a fresh allocation, so neither configuration's
// destructor frees the other's record.
TransportConfig* VXSPTransportConfig::clone() const {
    return new VXSPTransportConfig(*this);
}

namespace {

// CRC on; channels 1 to 15 travel natively, the rest in the tunnel.
constexpr int kChannelLimit = 16;
constexpr int kChannelFloor = 0;

// Both factories allocate with new and return a raw pointer, leaving deletion to the caller.
TransportConfig* over_pipe(const wchar_t* pipe_path) {
    return new VXSPTransportConfig(PortHandle(pipe_path), true, true, kChannelLimit, kChannelFloor);
}

TransportConfig* over_com(const wchar_t* port_path, int baud) {
    return new VXSPTransportConfig(port_path, baud, true, true, kChannelLimit, kChannelFloor);
}

}  // namespace

const TransportKind kVXSPTransport = {"vxsp",  "VXSP",    serial_port_level,
                                      nullptr, over_pipe, over_com};
