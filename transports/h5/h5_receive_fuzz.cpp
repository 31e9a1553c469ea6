// Arbitrary bytes into the receive path of an H5 host whose link is up, cut
// into reads no bigger than the path asks for, with the time moving between
// reads so that the timers run as well. Every packet handed out must fit a
// frame, the path must keep asking for at least a byte, and no more packets
// may be out than the window allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transports/h5/testing/h5_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const unsigned cuts = data[0];
    data += 1;
    size -= 1;
    h5_testing::Pair pair(h5_testing::host_settings(4, (cuts & 0x40) != 0));
    pair.start();
    if (!pair.run_until([&] { return pair.link_up(); }, 1000))
        abort();
    // From here the host hears only the input.
    pair.damage = [](h5_testing::Bytes& b, int direction) {
        if (direction == 1)
            b.clear();
    };
    const uint8_t queued[] = {0x01, 0x02, 0x03};
    pair.host.protocol->send(Pdu(PDU_CHANNEL_ACL, queued, sizeof queued));
    H5Protocol& host = *pair.host.protocol;
    size_t at = 0;
    unsigned step = 0;
    while (at < size) {
        uint8_t* buffer = nullptr;
        const int room = host.read_room(&buffer);
        if (room < 1 || room > H5FrameDecoder::kReadLimit)
            abort();
        size_t n = static_cast<size_t>(room);
        const unsigned cut = (cuts >> (step % 8)) & 3;
        if (n > cut)
            n -= cut;
        if (n > size - at)
            n = size - at;
        pair.host.feed(h5_testing::Bytes(data + at, data + at + n));
        at += n;
        if (host.unacknowledged() > host.window_size())
            abort();
        if (++step % 16 == 0)
            pair.run_for(static_cast<int>(cuts % 64));
        else
            pair.settle();
    }
    for (const h5_testing::Received& r : pair.host.recorder.packets_now()) {
        if (r.bytes.empty() || r.bytes.size() > kH5MaxPayload)
            abort();
    }
    return 0;
}
