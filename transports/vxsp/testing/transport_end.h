#pragma once
// Test support: a VXSPTransport over a descriptor (one end of a socket pair,
// a dup of it, a relay's end), with sinks that keep what it hands up.
#include <string>

#include "transports/core/testing/recording_sinks.h"
#include "transports/devices/fd_device.h"
#include "transports/vxsp/vxsp_transport.h"
#include "transports/vxsp/vxsp_transport_config.h"

namespace vxsp_testing {

struct TransportEnd {
    struct Options {
        bool crc = true;
        bool tunnel = false;
        int channel_limit = 16;
        int channel_floor = 0;
    };

    explicit TransportEnd(int fd) : TransportEnd(new FdDevice(fd, "vxsp-test"), Options{}) {}
    // Received packets go to packets when given, else to sinks.
    TransportEnd(int fd, const Options& o, PacketSink* packets = nullptr)
        : TransportEnd(new FdDevice(fd, "vxsp-test"), o, packets) {}
    // Takes the device.
    TransportEnd(PortDevice* device, const Options& o, PacketSink* packets = nullptr) {
        if (packets)
            pair.packets = packets;
        config = new VXSPTransportConfig(PortHandle("\\\\.\\pipe\\vxsp-test"), o.crc, o.tunnel,
                                         o.channel_limit, o.channel_floor);
        add_ref(config);
        ByteStream* stream = new ByteStream(device);
        add_ref(stream);
        transport = new VXSPTransport(config, stream, &pair);
        release(stream);
    }
    ~TransportEnd() {
        delete transport;
        release(config);
    }
    TransportEnd(const TransportEnd&) = delete;
    TransportEnd& operator=(const TransportEnd&) = delete;

    VXSPTransportConfig* config = nullptr;
    VXSPTransport* transport = nullptr;
    RecordingSinks sinks;
    TransportSinks pair{&sinks, &sinks};
};

}  // namespace vxsp_testing
