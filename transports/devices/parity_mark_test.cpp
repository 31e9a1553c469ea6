#include "transports/devices/parity_mark.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes decode_in_pieces(const Bytes& marked, size_t cut1, size_t cut2) {
    ParityMarkDecoder d;
    Bytes out;
    size_t cuts[] = {0, cut1, cut2, marked.size()};
    for (int i = 0; i < 3; ++i) {
        Bytes chunk(marked.begin() + cuts[i], marked.begin() + cuts[i + 1]);
        size_t n = d.decode(chunk.data(), chunk.size());
        EXPECT_LE(n, chunk.size());
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    return out;
}

struct Case {
    Bytes marked;  // as the kernel hands it over with PARMRK
    Bytes plain;   // as the reader gets it
};

TEST(ParityMarkDecoder, GivesTheBytesSentWithErrorsAsC0WhereverTheReadsAreCut) {
    const Case cases[] = {
        {{0x41, 0x42}, {0x41, 0x42}},
        {{0xFF, 0x00, 0x41}, {0xC0}},  // parity error on 0x41
        {{0xFF, 0x00, 0x00}, {0xC0}},  // error on a zero byte (or a break)
        {{0xFF, 0xFF}, {0xFF}},        // a real FF is doubled
        {{0x01, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0x02}, {0x01, 0xFF, 0xC0, 0x02}},
        {{0xFF, 0x00, 0xFF, 0xFF, 0xFF}, {0xC0, 0xFF}},  // error on FF, then FF
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x7E}, {0xFF, 0xFF, 0x00, 0x7E}},
    };
    for (const Case& c : cases) {
        for (size_t a = 0; a <= c.marked.size(); ++a) {
            for (size_t b = a; b <= c.marked.size(); ++b) {
                EXPECT_EQ(decode_in_pieces(c.marked, a, b), c.plain) << "cut " << a << "," << b;
            }
        }
    }
}

TEST(ParityMarkDecoder, ResetForgetsAMarkingCutOff) {
    ParityMarkDecoder d;
    Bytes a = {0x10, 0xFF};
    EXPECT_EQ(d.decode(a.data(), a.size()), 1u);
    d.reset();
    Bytes b = {0x00, 0x20};
    ASSERT_EQ(d.decode(b.data(), b.size()), 2u);
    EXPECT_EQ(b, (Bytes{0x00, 0x20}));
}

}  // namespace
