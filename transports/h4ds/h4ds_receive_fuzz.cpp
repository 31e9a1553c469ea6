// Arbitrary bytes into the H4DS receive path of a host whose link is up and
// awake, cut into reads no bigger than the path asks for, with the clock
// moving between reads so that the machines run as well. Every packet handed
// out must be consistent, the path must keep asking for at least a byte, and
// each loss of step must be reported once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transports/devices/testing/h4_packet_check.h"
#include "transports/h4ds/testing/h4ds_pair.h"

namespace {

void check(int channel, const h4ds_testing::Bytes& p) {
    const uint8_t type = channel == PDU_CHANNEL_ACL   ? H4_ACL
                         : channel == PDU_CHANNEL_SCO ? H4_SCO
                                                      : H4_EVENT;
    if (!transports_testing::h4_packet_consistent(type, p.data(), static_cast<int>(p.size())))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const unsigned cuts = data[0];
    data += 1;
    size -= 1;
    h4ds_testing::Pair pair;
    pair.host.start();
    pair.chip.start();
    pair.settle();
    pair.chip_to_host = false;  // from here the host hears only the input
    H4DSProtocol& host = *pair.host.protocol;
    size_t at = 0;
    unsigned step = 0;
    while (at < size) {
        const int needed = host.bytes_needed();
        if (needed < 1 || needed > 0x10000 + 4)
            abort();
        size_t n = static_cast<size_t>(needed);
        const unsigned cut = (cuts >> (step % 8)) & 3;
        if (n > cut)
            n -= cut;
        if (n > size - at)
            n = size - at;
        pair.host.received(data + at, static_cast<int>(n));
        at += n;
        if (++step % 16 == 0)
            pair.run_for(static_cast<int>(cuts % 64));
        else if (cuts & 0x80 && step % 61 == 0)
            pair.run_for(2 * H4DSProtocol::kPacketGapMs + 1);  // a packet left open is given up
        else
            pair.settle();
    }
    for (const auto& [channel, bytes] : pair.host.recorder.packets)
        check(channel, bytes);
    // Each loss of step is reported once: a new report only after the last
    // one was followed by its count. A peer restart (1) brings its own 3.
    size_t lost = 0;
    size_t restarts = 0;
    for (int code : pair.host.recorder.statuses) {
        lost += code == 3;
        restarts += code == 1;
    }
    if (lost > pair.host.recorder.regained.size() + 1 + restarts)
        abort();
    return 0;
}
