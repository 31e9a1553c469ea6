#include "transports/usb/usb_transport_config.h"

USBTransportConfig::USBTransportConfig(const USBDeviceSpec& spec, bool tunnel)
    : TransportConfig(tunnel), spec_(spec) {}

TransportConfig* USBTransportConfig::clone() const {
    return new USBTransportConfig(spec_, tunnel() == 1);
}
