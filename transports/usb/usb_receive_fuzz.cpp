// Arbitrary bytes into the USB devices' receive paths: the packet cutter of
// each reader (BTW events, ACL and SCO; QNT events and ACL, with their own
// buffers and read sizes), fed in reads of varying size, and the SCO receive
// parser in both modes, fed buffer after buffer. Every packet handed on must
// lie inside its buffer and have the length its header gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transports/usb/btw_usb_device.h"
#include "transports/usb/qnt_usb_device.h"
#include "transports/usb/sco_buffer_pool.h"
#include "transports/usb/usb_device.h"

namespace {

struct Reader {
    UsbStream stream;
    int capacity;
    int chunk;
};
// As the devices build them.
constexpr Reader kReaders[] = {
    {UsbStream::event, 2 * BTW_EVENT_READ_SIZE, BTW_EVENT_READ_SIZE},
    {UsbStream::acl, 2 * BTW_DATA_READ_SIZE, BTW_DATA_READ_SIZE},
    {UsbStream::sco, 2 * BTW_DATA_READ_SIZE, BTW_DATA_READ_SIZE},
    {UsbStream::event, QNT_EVENT_BUFFER, QNT_READ_CHUNK},
    {UsbStream::acl, QNT_ACL_BUFFER, QNT_READ_CHUNK},
};

void touch(const uint8_t* p, int n) {
    uint8_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum ^ p[i]);  // every byte readable
    volatile uint8_t sink = sum;
    (void)sink;
}

void cut(const Reader& r, uint8_t cuts, const uint8_t* data, size_t size) {
    // Exactly the capacity, so a read past it is caught.
    std::vector<uint8_t> buffer(static_cast<size_t>(r.capacity));
    UsbPacketCutter cutter(r.stream, buffer.data(), r.capacity, r.chunk);
    size_t at = 0;
    unsigned step = 0;
    cutter.run(
        [&](uint8_t* dest, int max) {
            if (max <= 0 || dest < buffer.data() || dest + max > buffer.data() + buffer.size())
                abort();
            // A read returns from nothing up to what was asked.
            size_t n = (cuts >> (step++ % 8)) & 1 ? 0 : static_cast<size_t>(max);
            if (n == 0 && step % 3 == 0)
                n = 1;
            n = std::min(n, size - at);
            std::memcpy(dest, data + at, n);
            at += n;
            return static_cast<int>(n);
        },
        [&] { return at >= size; },
        [&](const uint8_t* packet, int length) {
            const int header = usb_header_length(r.stream);
            if (packet != buffer.data() || length < header || length > r.capacity ||
                length != usb_packet_length(r.stream, packet))
                abort();
            touch(packet, length);
        });
}

void parse_sco(uint8_t control, const uint8_t* data, size_t size) {
    const int mode = (control & 1) + 1;
    const int setting = (control >> 1) % 5 + 1;
    const int fs = sco_frame_size(setting, mode);
    const size_t transfer = static_cast<size_t>(fs) * SCO_FRAMES_PER_TRANSFER;
    SCOReceiveParser parser;
    parser.reset(mode, fs);
    size_t at = 0;
    while (at < size) {
        // Each receive returns up to one transfer; the first byte says how much.
        size_t n = std::min<size_t>(size - at - 1, data[at] % 2 ? transfer : data[at] * fs / 8);
        n = std::min(n, transfer);
        ++at;
        std::vector<uint8_t> received(data + at, data + at + n);
        parser.parse(received.data(), static_cast<int>(n), [&](const uint8_t* packet, int length) {
            if (length < 3 || length > 3 * fs)
                abort();
            if (mode == 2 && (packet[0] == 0 || length > fs))
                abort();
            if (mode == 1 && (length != 3 * fs || packet[2] + 3 != length))
                abort();
            touch(packet, length);
        });
        at += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t which = data[0];
    const uint8_t control = data[1];
    data += 2;
    size -= 2;
    constexpr size_t kCutters = sizeof kReaders / sizeof kReaders[0];
    if (which % (kCutters + 1) < kCutters)
        cut(kReaders[which % (kCutters + 1)], control, data, size);
    else
        parse_sco(control, data, size);
    return 0;
}
