// Until the H4DS transport adapter exists a H4DS configuration makes no
// transport, so opening it fails like opening a missing device. The adapter's
// file defines this function and this file goes.
#include "transports/config/transport_config.h"

Transport* H4DSTransportConfig::create_transport(TransportSinks*) {
    return nullptr;
}
