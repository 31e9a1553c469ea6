#include "transports/slip/slip_frame.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "transports/slip/testing/frames.h"
#include "transports/slip/testing/plain_framing.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The register a bit at a time, as the polynomial defines it.
uint16_t crc_by_bits(const Bytes& data) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : data)
        crc = slip_testing::plain_crc(crc, b);
    return crc;
}

Bytes encode(uint32_t h, const Bytes& payload) {
    return slip_testing::frame(h, payload);
}
using slip_testing::header;

TEST(SlipCrc, TheTableGivesTheRegisterOfTheBitwiseDefinition) {
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(slip_crc_update(slip_crc_init(), check.data(), check.size()), 0x6F91);
    EXPECT_EQ(slip_crc_final(0x6F91), 0x89F6);
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        Bytes data(rng() % 300);
        for (uint8_t& b : data)
            b = uint8_t(rng());
        EXPECT_EQ(slip_crc_update(slip_crc_init(), data.data(), data.size()), crc_by_bits(data));
    }
    // Long runs go in lanes that are joined again: lengths about the point
    // where they start, with tails of every size, and whole frames.
    for (size_t length : {191, 192, 193, 199, 200, 207, 1025, 1031, 4101}) {
        Bytes data(length);
        for (uint8_t& b : data)
            b = uint8_t(rng());
        EXPECT_EQ(slip_crc_update(slip_crc_init(), data.data(), data.size()), crc_by_bits(data))
            << length;
        EXPECT_EQ(slip_crc_update(0x1D0F, data.data(), data.size()),
                  slip_crc_update(slip_crc_update(0x1D0F, data.data(), 100), data.data() + 100,
                                  data.size() - 100))
            << length;
    }
    for (uint32_t v : {0x0000u, 0x0001u, 0x8000u, 0x1234u, 0xFFFEu})
        EXPECT_EQ(slip_crc_reverse(uint16_t(v)), slip_testing::plain_reverse(uint16_t(v))) << v;
}

// The register over a then b is a's register carried over b's length, XOR b's
// own share: for every split, lengths of whole frames and beyond them.
TEST(SlipCrc, AShiftedRegisterAndAPayloadsShareMakeTheWholeRegister) {
    std::mt19937 rng(7);
    for (size_t length :
         {size_t(0), size_t(1), size_t(2), size_t(7), size_t(1025), size_t(4095), size_t(70000)}) {
        Bytes data(length + 4);
        for (uint8_t& b : data)
            b = uint8_t(rng());
        for (size_t head : {size_t(0), size_t(1), size_t(4)}) {
            const uint16_t a = slip_crc_update(slip_crc_init(), data.data(), head);
            const uint16_t share = slip_crc_update(0, data.data() + head, data.size() - head);
            EXPECT_EQ(slip_crc_shift(a, data.size() - head) ^ share, crc_by_bits(data))
                << length << " after " << head;
        }
    }
}

// A payload made ready ahead gives the frame slip_frame_encode gives, with
// special bytes in the header, the payload and the CRC, with and without CRC.
TEST(SlipFrame, APreparedPayloadGivesTheSameBytesAsEncodingAtOnce) {
    std::mt19937 rng(11);
    Bytes random(1025);
    for (uint8_t& b : random)
        b = uint8_t(rng() % 8 == 0 ? 0xC0 + (rng() % 2) * 0x1B : rng());
    const Bytes payloads[] = {
        {}, {0xC0}, {0xDB, 0xC0, 0xDB}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, random, Bytes(4095, 0xDB)};
    for (const Bytes& payload : payloads) {
        const int n = int(payload.size());
        for (bool crc : {false, true}) {
            // Sequence and acknowledgement 0-7 vary the header's bytes, some
            // of which then need stuffing.
            for (int seq = 0; seq < 8; ++seq) {
                const uint32_t h = header(seq, 7 - seq, crc, seq % 2 == 0, seq + 8, n);
                SlipPreparedPayload prepared;
                slip_prepare_payload(payload.data(), uint16_t(n), crc, prepared);
                Bytes wire = {0x55};
                slip_frame_encode_prepared(h, prepared, wire);
                Bytes expected = {0x55};
                slip_frame_encode(h, payload.data(), expected);
                EXPECT_EQ(wire, expected) << n << " crc " << crc << " seq " << seq;
            }
        }
    }
}

// The run scanner against a byte at a time: a special byte at every place
// of an eight-byte step and of the tail, from every alignment.
TEST(SlipPlainRun, StopsAtTheFirstDelimiterOrEscape) {
    auto by_bytes = [](const uint8_t* d, size_t n) {
        size_t i = 0;
        while (i < n && d[i] != kSlipDelimiter && d[i] != kSlipEscape)
            ++i;
        return i;
    };
    struct Case {
        Bytes data;
        size_t run;
    };
    const Case table[] = {
        {{}, 0},
        {{0xC0}, 0},
        {{0xDB}, 0},
        {{0x01, 0xC0}, 1},
        {{1, 2, 3, 4, 5, 6, 7, 0xDB}, 7},
        {{1, 2, 3, 4, 5, 6, 7, 8, 0xC0}, 8},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xDB, 0xC0}, 15},
        // Neighbours of the special values, and bytes whose difference from
        // them borrows across a byte.
        {{0xBF, 0xC1, 0xDA, 0xDC, 0xDD, 0x00, 0xFF, 0x80, 0x40, 0x1B, 0x9B}, 11},
        {{0x00, 0xC0, 0xDB, 0x00}, 1},
        {{0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC0}, 7},
    };
    for (const Case& c : table)
        EXPECT_EQ(slip_plain_run(c.data.data(), c.data.size()), c.run) << c.data.size();
    std::mt19937 rng(5);
    Bytes buffer(64 + 8);
    for (int round = 0; round < 5000; ++round) {
        const size_t offset = rng() % 8, length = rng() % 64;
        for (uint8_t& b : buffer) {
            const unsigned pick = rng() % 64;
            b = pick == 0 ? 0xC0 : pick == 1 ? 0xDB : uint8_t(rng());
        }
        const uint8_t* d = buffer.data() + offset;
        ASSERT_EQ(slip_plain_run(d, length), by_bytes(d, length)) << round;
    }
}

TEST(SlipFrame, StuffsEveryDelimiterAndEscapeInHeaderPayloadAndCrc) {
    Bytes payload = {0xC0, 0x01, 0xDB, 0xDB, 0xC0};
    const Bytes wire = encode(header(0, 0, true, true, 0xC, int(payload.size())), payload);
    ASSERT_EQ(wire.front(), 0xC0);
    ASSERT_EQ(wire.back(), 0xC0);
    for (size_t i = 1; i + 1 < wire.size(); ++i) {
        EXPECT_NE(wire[i], 0xC0) << i;
        if (wire[i] == 0xDB) {
            EXPECT_TRUE(wire[i + 1] == 0xDC || wire[i + 1] == 0xDD) << i;
        }
    }
    SlipFrameParser p;
    std::vector<Bytes> got;
    p.feed(
        wire.data(), wire.size(),
        [](uint32_t, const uint8_t* d, int n, void* c) {
            static_cast<std::vector<Bytes>*>(c)->emplace_back(d, d + n);
        },
        &got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], payload);
}

// A frame of header h carrying payload but the CRC of crc_payload.
Bytes with_crc_of(uint32_t h, const Bytes& payload, const Bytes& crc_payload) {
    Bytes head(kSlipHeaderBytes);
    for (int k = 0; k < kSlipHeaderBytes; ++k)
        head[size_t(k)] = slip_hdr_byte(h, k);
    Bytes covered = head;
    covered.insert(covered.end(), crc_payload.begin(), crc_payload.end());
    const uint16_t crc =
        slip_crc_final(slip_crc_update(slip_crc_init(), covered.data(), covered.size()));
    Bytes body = head;
    body.insert(body.end(), payload.begin(), payload.end());
    body.push_back(uint8_t(crc >> 8));
    body.push_back(uint8_t(crc));
    Bytes wire(1 + 2 * body.size() + 1);
    wire[0] = kSlipDelimiter;
    wire.resize(1 + slip_stuff(body.data(), body.size(), wire.data() + 1));
    wire.push_back(kSlipDelimiter);
    return wire;
}

// The CRC is checked over the whole payload once its last byte is in, whether
// that byte came escaped or in a run, and wherever the bytes were cut.
TEST(SlipFrameParser, TheCrcHoldsWithSpecialBytesAtThePayloadsEdges) {
    const Bytes table[] = {
        {0xC0},
        {0xDB},
        {0xC0, 0xDB},
        {0xDB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xC0},
        {1, 2, 3, 4, 5, 6, 7, 0xC0},
        {0xC0, 1, 2, 3, 4, 5, 6, 7, 8},
        {0xDC, 0xDD, 0xDB, 0xDC, 0xC0, 0xDD},
    };
    for (const Bytes& payload : table) {
        const Bytes wire = encode(header(3, 4, true, true, 6, int(payload.size())), payload);
        for (size_t cut = 1; cut < wire.size(); ++cut) {
            SlipFrameParser p;
            std::vector<Bytes> got;
            auto collect = [](uint32_t, const uint8_t* d, int n, void* c) {
                static_cast<std::vector<Bytes>*>(c)->emplace_back(d, d + n);
            };
            p.feed(wire.data(), cut, collect, &got);
            p.feed(wire.data() + cut, wire.size() - cut, collect, &got);
            ASSERT_EQ(got, std::vector<Bytes>{payload}) << payload.size() << " cut " << cut;
        }
        // Any payload byte changed on the way (into a byte that is not
        // special): the CRC, taken over the whole payload, drops the frame.
        for (size_t i = 0; i < payload.size(); ++i) {
            Bytes changed = payload;
            changed[i] = changed[i] == 0x01 ? 0x02 : 0x01;
            const Bytes bad =
                with_crc_of(header(3, 4, true, true, 6, int(payload.size())), changed, payload);
            SlipFrameParser p;
            int frames = 0;
            for (uint8_t b : bad)
                frames += p.push(b) == SlipFrameParser::Event::frame;
            EXPECT_EQ(frames, 0) << payload.size() << " at " << i;
            EXPECT_EQ(p.drops(SlipFrameParser::Drop::crc), 1u) << payload.size() << " at " << i;
        }
    }
}

// The one rule that differs: what a run of delimiters before a frame means.
TEST(SlipFrameParser, RunsOfDelimitersEndAFrameOnlyWhenNotSkipped) {
    const Bytes frame = encode(header(1, 2, true, true, 5, 3), {7, 8, 9});
    for (int extra = 0; extra < 4; ++extra) {
        Bytes wire(size_t(extra), 0xC0);
        wire.insert(wire.end(), frame.begin(), frame.end());
        for (bool skip : {false, true}) {
            SlipFrameParser p(skip);
            int frames = 0;
            for (uint8_t b : wire)
                frames += p.push(b) == SlipFrameParser::Event::frame;
            // Without skipping, C0 C0 is one boundary, a third delimiter ends
            // an empty frame and a fourth starts the next one.
            EXPECT_EQ(frames, skip || extra != 2 ? 1 : 0) << extra << " " << skip;
        }
    }
}

// Bytes taken in pieces give the events byte-at-a-time pushing gives, and
// wanted() never asks beyond the frame in progress.
TEST(SlipFrameParser, PiecesGiveTheSameFramesAsSingleBytes) {
    std::mt19937 rng(11);
    Bytes wire;
    for (int i = 0; i < 60; ++i) {
        Bytes payload(rng() % 200);
        for (uint8_t& b : payload)
            b = uint8_t(rng() % 4 == 0 ? 0xC0 + (rng() % 2) * 0x1B : rng());
        Bytes f = encode(header(i % 8, 0, rng() % 2, true, 6, int(payload.size())), payload);
        if (i % 7 == 3)
            f[f.size() / 2] ^= 0x20;  // damaged on the way
        wire.insert(wire.end(), f.begin(), f.end());
    }
    std::vector<Bytes> single, pieces;
    auto collect = [](uint32_t, const uint8_t* d, int n, void* c) {
        static_cast<std::vector<Bytes>*>(c)->emplace_back(d, d + n);
    };
    SlipFrameParser a;
    for (uint8_t b : wire) {
        if (a.push(b) == SlipFrameParser::Event::frame)
            single.emplace_back(a.payload(), a.payload() + a.length());
    }
    SlipFrameParser b;
    size_t at = 0;
    while (at < wire.size()) {
        const size_t n = std::min<size_t>(wire.size() - at, size_t(b.wanted()));
        ASSERT_GE(n, 1u);
        // What wanted() asked for never runs past the frame's closing delimiter.
        b.feed(wire.data() + at, n, collect, &pieces);
        at += n;
    }
    EXPECT_EQ(pieces, single);
    EXPECT_GE(single.size(), 50u);
    EXPECT_LT(single.size(), 60u);
}

// What the benchmarks and the paced-line tests hold a stack's frames against:
// delimiters, header, payload and CRC, whatever escapes the header and CRC of
// one frame happen to need (the frame with sequence 0 of a full-size ACL
// packet needs one).
TEST(SlipFrameBytes, AFrameOnTheWireWithoutEscapes) {
    for (const bool crc : {false, true}) {
        for (const int length : {0, 1, 204, 1025}) {
            for (const int channel : {0, 1, 2}) {
                EXPECT_EQ(slip_testing::frame_bytes(channel, length, crc, true),
                          size_t(2 + 4 + length + (crc ? 2 : 0)))
                    << "channel " << channel << ", " << length << " bytes, crc " << crc;
            }
        }
    }
}

}  // namespace
