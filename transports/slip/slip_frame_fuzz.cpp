// Arbitrary bytes into the shared SLIP frame parser under both delimiter
// rules, in pieces of varying size: the pieces must give the frames that
// single bytes give, and every frame must encode back to one that parses the
// same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transports/slip/slip_frame.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

void collect(uint32_t header, const uint8_t* payload, int length, void* context) {
    auto* frames = static_cast<Frames*>(context);
    std::vector<uint8_t> f(4);
    for (int i = 0; i < 4; ++i)
        f[size_t(i)] = slip_hdr_byte(header, i);
    f.insert(f.end(), payload, payload + length);
    frames->push_back(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const bool skip = data[0] & 1;
    const size_t piece = 1 + data[0] % 97;
    Frames single, pieces;
    SlipFrameParser a(skip);
    for (size_t i = 1; i < size; ++i)
        a.feed(data + i, 1, &collect, &single);
    SlipFrameParser b(skip);
    for (size_t i = 1; i < size; i += piece)
        b.feed(data + i, i + piece <= size ? piece : size - i, &collect, &pieces);
    if (single != pieces)
        abort();
    for (const auto& f : single) {
        const uint32_t h = slip_hdr_from_bytes(f.data());
        if (slip_hdr_checksum(h) != slip_hdr_checksum_of(h) || f.size() != 4u + slip_hdr_length(h))
            abort();
        std::vector<uint8_t> again;
        slip_frame_encode(h, f.data() + 4, again);
        Frames back;
        SlipFrameParser c(skip);
        c.feed(again.data(), again.size(), &collect, &back);
        if (back.size() != 1 || back[0] != f)
            abort();
    }
    return 0;
}
