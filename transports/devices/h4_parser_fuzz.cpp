// Arbitrary bytes into the H4 receive parser, cut into reads of varying size
// the way the stack reads them; every packet it hands out must be consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transports/devices/h4_parser.h"
#include "transports/devices/testing/h4_packet_check.h"

namespace {

void check_packet(uint8_t type, const uint8_t* p, int n, void*) {
    if (!H4Parser::accepts(H4Side::host, type) ||
        !transports_testing::h4_packet_consistent(type, p, n))
        abort();
    uint8_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum ^ p[i]);  // every byte readable
    volatile uint8_t sink = sum;
    (void)sink;
}

void sync_lost(void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte sets how short the reads fall of what the parser asks.
    const unsigned shortfall = data[0];
    ++data;
    --size;
    H4Parser parser(&check_packet, &sync_lost, nullptr);
    size_t at = 0;
    unsigned step = 0;
    while (at < size) {
        int want = parser.wanted();
        if (want < 1)
            abort();
        size_t n = static_cast<size_t>(want);
        unsigned cut = (shortfall >> (step++ % 8)) & 3;
        if (n > cut)
            n -= cut;
        if (n > size - at)
            n = size - at;
        std::memcpy(parser.next_buffer(), data + at, n);
        parser.consume(static_cast<int>(n));
        at += n;
    }
    // And the same bytes through feed() in one go.
    H4Parser again(&check_packet, &sync_lost, nullptr);
    again.feed(data, size);
    return 0;
}
