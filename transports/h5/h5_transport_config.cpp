/*
 * Builds H5 configurations whose link parameters sit in a counted H5LinkParams. Each
 * configuration, clones included, holds one count: it is taken in the private constructor and
 * dropped in the destructor. clone shares the same parameters, so a change made through
 * link_params is seen by every clone.
 */
#include "transports/h5/h5_transport_config.h"

#include "transports/devices/serial_port_level.h"

H5LinkParams::H5LinkParams(const PortHandle& port, bool integrity)
    : port(port), integrity(integrity ? 1 : 0) {}

H5TransportConfig::H5TransportConfig(const wchar_t* port_path, int baud, bool integrity)
    : H5TransportConfig(new H5LinkParams(PortHandle(port_path, baud, 2, 1, false, 1), integrity)) {}

H5TransportConfig::H5TransportConfig(const PortHandle& port, bool integrity)
    : H5TransportConfig(new H5LinkParams(port, integrity)) {}

H5TransportConfig::H5TransportConfig(H5LinkParams* params)
    : TransportConfig(true), params_(params) {
    add_ref(params_);
}

H5TransportConfig::~H5TransportConfig() {
    release(params_);
}

TransportConfig* H5TransportConfig::clone() const {
    return new H5TransportConfig(params_);
}

namespace {

// Data integrity on. Over a named pipe H5 runs as the registry's pipe kind.
TransportConfig* over_com(const wchar_t* port_path, int baud) {
    return new H5TransportConfig(port_path, baud, true);
}

}  // namespace

// over_com is the entry's factory, called with a port path and baud.
const TransportKind kH5Transport = {"h5", "H5", serial_port_level, nullptr, nullptr, over_com};
