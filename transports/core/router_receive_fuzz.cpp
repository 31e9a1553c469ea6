// Arbitrary packets from the device into a router over a tunnelling
// transport, mixed with queued sends and passes of the worker: tunnel events,
// credit updates, chip requests and dispatch must cope with any content.
#include <cstddef>
#include <cstdint>

#include "transports/core/testing/memory_transport_config.h"
#include "transports/core/testing/recording_handler.h"
#include "transports/core/transport_worker.h"

namespace {

// Channels of interest come up often; the rest stand for every other number.
constexpr int kChannels[] = {5, 5, 5, 2, 3, 6, 7, 11, 13, 0, 4, 63};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryTransportConfig config(true);
    RecordingHandler handler;
    TransportWorker router(&config, &handler);
    MemoryTransport* transport = config.transport();
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        const uint8_t op = next();
        const int channel = kChannels[next() % (sizeof kChannels / sizeof kChannels[0])];
        switch (op % 4) {
            case 0: {  // a packet from the device
                size_t length = next();
                if (length > size - at)
                    length = size - at;
                transport->receive_bytes(channel, data + at, static_cast<int>(length));
                at += length;
                break;
            }
            case 1: {  // a queued send
                const size_t length = next() % 32;
                Pdu packet(channel, static_cast<uint32_t>(length));
                for (size_t i = 0; i < length; ++i)
                    packet.set_u8(i, next());
                router.send(packet, (op & 0x10) == 0);
                break;
            }
            case 2:
                router.pump();
                transport->take_sent();
                handler.take();
                break;
            default:
                (void)router.acl_backlog(next() | next() << 8);
                break;
        }
    }
    router.pump();
    return 0;
}
