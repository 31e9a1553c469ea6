// The receive path of an H5 stack: the framer and the frame checks over
// arbitrary bytes, in arbitrary cuts.
#include <cstddef>
#include <cstdint>

#include "transports/h5/h5_frame.h"

namespace {
void on_frame(const uint8_t* frame, int n, void*) {
    if (h5_frame_ok(frame, n)) {
        const H5Header h = h5_header_fields(frame);
        volatile uint8_t sink = h.length > 0 ? frame[kH5HeaderBytes + h.length - 1] : 0;
        (void)sink;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    H5FrameDecoder decoder(&on_frame, nullptr);
    size_t pos = 0;
    while (pos < size) {
        // The first byte of each piece says how long the piece is, like reads
        // of varying sizes.
        size_t n = 1 + data[pos] % 64;
        if (n > size - pos)
            n = size - pos;
        decoder.consume(data + pos, static_cast<int>(n));
        if (decoder.wanted() < 1 || decoder.wanted() > H5FrameDecoder::kReadLimit)
            __builtin_trap();
        pos += n;
    }
    return 0;
}
