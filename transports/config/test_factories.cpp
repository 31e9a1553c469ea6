// Stand-ins for the factories that the stream, adapter and USB libraries
// define, so these tests link without them. Each makes nothing.
#include "transports/config/ports.h"
#include "transports/config/transport_config.h"

ByteStream* SerialPortDescriptor::create_port() const {
    return nullptr;
}
ByteStream* PipeDescriptor::create_port() const {
    return nullptr;
}
USBDevice* USBDeviceSpec::open() const {
    return nullptr;
}
Transport* USBTransportConfig::create_transport(TransportSinks*) {
    return nullptr;
}
Transport* H4TransportConfig::create_transport(TransportSinks*) {
    return nullptr;
}
Transport* H4DSTransportConfig::create_transport(TransportSinks*) {
    return nullptr;
}
Transport* VXSPTransportConfig::create_transport(TransportSinks*) {
    return nullptr;
}
Transport* H5TransportConfig::create_transport(TransportSinks*) {
    return nullptr;
}
