// Until the VXSP transport adapter exists a VXSP configuration makes no
// transport, so opening it fails like opening a missing device. The adapter's
// file defines this function and this file goes.
#include "transports/config/transport_config.h"

Transport* VXSPTransportConfig::create_transport(TransportSinks*) {
    return nullptr;
}
