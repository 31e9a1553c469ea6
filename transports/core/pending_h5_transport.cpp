// Until the H5 transport adapter exists a H5 configuration makes no
// transport, so opening it fails like opening a missing device. The adapter's
// file defines this function and this file goes.
#include "transports/config/transport_config.h"

Transport* H5TransportConfig::create_transport(TransportSinks*) {
    return nullptr;
}
