/*
 * Tests the VXSP frame layer: header-field packing and checksum, the CRC, hand-worked wire
 * examples, link-message matching, byte stuffing, and how the parser handles split, corrupted or
 * garbage-padded streams. Most checks are round trips. Bytes are encoded with vxsp_testing::frame
 * or vxsp_frame_encode, then decoded through a Collector that gathers what the parser's feed
 * callback reports. One test drives push() directly to see the header and frame events.
 */
#include "transports/vxsp/vxsp_frame.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "transports/vxsp/testing/frames.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vxsp_testing::frame;
using vxsp_testing::header;

struct Frame {
    uint32_t header;
    Bytes payload;
    bool operator==(const Frame& o) const { return header == o.header && payload == o.payload; }
};

// Copies each payload at once inside on_frame, so nothing depends on the parser's buffer after the
// callback. One parser serves every feed call, so a frame split between calls must still come out
// whole.
struct Collector {
    VxspFrameParser parser;
    std::vector<Frame> frames;
    static void on_frame(uint32_t h, const uint8_t* p, int n, void* c) {
        static_cast<Collector*>(c)->frames.push_back({h, Bytes(p, p + n)});
    }
    void feed(const Bytes& b) { feed(b.data(), b.size()); }
    void feed(const uint8_t* d, size_t n) { parser.feed(d, n, &Collector::on_frame, this); }
};

// The expected values trace the header layout: seq in bits 0–2, ack in bits 3–5 (0xFF masks to
// 0x38), CRC flag in bit 6, reliable in bit 7, channel in bits 8–11 (0x1F gives 0xF00) and length
// in bits 12–23 (0x1ABC gives 0xABC000).
TEST(VxspHeader, SettersMaskTheirFieldAndKeepTheOthers) {
    uint32_t h = 0xFFFFFFFF;
    h = vxsp_hdr_set_seq(h, 0);
    EXPECT_EQ(h, 0xFFFFFFF8u);
    h = vxsp_hdr_set_seq(h, 9);  // 9 & 7
    EXPECT_EQ(vxsp_hdr_seq(h), 1);
    h = vxsp_hdr_set_ack(0, 0xFF);
    EXPECT_EQ(h, 0x38u);
    EXPECT_EQ(vxsp_hdr_set_channel(0, 0x1F), 0xF00u);
    EXPECT_EQ(vxsp_hdr_set_length(0, 0x1ABC), 0xABC000u);
    EXPECT_EQ(vxsp_hdr_length(0xFFABCFFFu), 0xABC);
    EXPECT_TRUE(vxsp_hdr_unreliable(0x7F));
    EXPECT_FALSE(vxsp_hdr_unreliable(0x80));
    EXPECT_TRUE(vxsp_hdr_crc_present(0x40));
    // From raw bytes, the high nibble of byte 1 gives the length's low four bits and byte 2 its
    // high eight, so 0x50 and 0x12 give 0x125.
    const uint8_t bytes[4] = {0, 0x50, 0x12, 0};
    EXPECT_EQ(vxsp_hdr_length_of(bytes), 0x125);
}

TEST(VxspHeader, ChecksumIsTheComplementOfTheSum) {
    // 0x58 + 0 + 0 -> ~0x58
    EXPECT_EQ(vxsp_hdr_checksum_of(0x58), 0xA7);
    // 0xEA + 0x45 + 0x00 = 0x12F -> 0x2F -> 0xD0
    EXPECT_EQ(vxsp_hdr_checksum_of(0x0045EA), 0xD0);
    // Setting the checksum replaces the top byte (0x12 here) with the checksum of the lower three
    // bytes only.
    EXPECT_EQ(vxsp_hdr_checksum(vxsp_hdr_set_checksum(0x12345678)), vxsp_hdr_checksum_of(0x345678));
}

TEST(VxspCrc, CheckValueOfTheNineDigits) {
    const char* digits = "123456789";
    uint16_t crc = vxsp_crc_update(vxsp_crc_init(), (const uint8_t*)digits, 9);
    EXPECT_EQ(crc, 0x6F91);
    EXPECT_EQ(vxsp_crc_final(crc), 0x89F6);
    EXPECT_EQ(vxsp_crc_reverse(0x0001), 0x8000);
    EXPECT_EQ(vxsp_crc_reverse(0x8408), 0x1021);
}

// The examples of the wire format, by hand.
TEST(VxspFrame, KnownFramesEncodeAndDecode) {
    struct Case {
        const char* what;
        uint32_t header;
        Bytes payload;
        Bytes wire;
    };
    // The header arguments run seq, ack, CRC flag, reliable, channel, length. For example
    // header(2, 5, true, true, 5, 4) gives 2 | 5<<3 | 0x40 | 0x80 = 0xEA and then 0x45 (channel 5,
    // length nibble 4). In the last case 0xC0 and 0xDB become DB DC and DB DD.
    const Case cases[] = {
        {"ack 3 with crc",
         header(0, 3, true, false, 0, 0),
         {},
         {0xC0, 0x58, 0x00, 0x00, 0xA7, 0x5A, 0x47, 0xC0}},
        {"ack 3 without crc",
         header(0, 3, false, false, 0, 0),
         {},
         {0xC0, 0x18, 0x00, 0x00, 0xE7, 0xC0}},
        {"sync with crc",
         header(0, 0, true, false, 1, 4),
         {0xDA, 0xDC, 0xED, 0xED},
         {0xC0, 0x40, 0x41, 0x00, 0x7E, 0xDA, 0xDC, 0xED, 0xED, 0xA9, 0x7A, 0xC0}},
        {"reliable seq 2 ack 5 channel 5",
         header(2, 5, true, true, 5, 4),
         {0x01, 0x03, 0x0C, 0x00},
         {0xC0, 0xEA, 0x45, 0x00, 0xD0, 0x01, 0x03, 0x0C, 0x00, 0x8A, 0x0B, 0xC0}},
        {"payload delimiter and escape, no crc",
         header(1, 0, false, true, 6, 3),
         {0xC0, 0xDB, 0x11},
         {0xC0, 0x81, 0x36, 0x00, 0x48, 0xDB, 0xDC, 0xDB, 0xDD, 0x11, 0xC0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame(c.header, c.payload), c.wire) << c.what;
        Collector col;
        col.feed(c.wire);
        ASSERT_EQ(col.frames.size(), 1u) << c.what;
        EXPECT_EQ(col.frames[0], (Frame{c.header, c.payload})) << c.what;
    }
}

// Only the exact four bytes count: a length of 3 or 5, or one flipped bit, gives none.
TEST(VxspFrame, EveryLinkMessageIsRecognisedOnlyWhole) {
    struct Case {
        const uint8_t* bytes;
        VxspLinkMessage message;
        Bytes wire;  // unreliable, channel 1, ack 0, no CRC
    };
    const Case cases[] = {
        {kVxspSync,
         VxspLinkMessage::sync,
         {0xC0, 0x00, 0x41, 0x00, 0xBE, 0xDA, 0xDC, 0xED, 0xED, 0xC0}},
        {kVxspSyncResponse,
         VxspLinkMessage::sync_response,
         {0xC0, 0x00, 0x41, 0x00, 0xBE, 0xAC, 0xAF, 0xEF, 0xEE, 0xC0}},
        {kVxspConf,
         VxspLinkMessage::conf,
         {0xC0, 0x00, 0x41, 0x00, 0xBE, 0xAD, 0xEF, 0xAC, 0xED, 0xC0}},
        {kVxspConfResponse,
         VxspLinkMessage::conf_response,
         {0xC0, 0x00, 0x41, 0x00, 0xBE, 0xDE, 0xAD, 0xD0, 0xD0, 0xC0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vxsp_link_message(c.bytes, 4), c.message);
        EXPECT_EQ(vxsp_link_message(c.bytes, 3), VxspLinkMessage::none);
        Bytes longer(c.bytes, c.bytes + 4);
        longer.push_back(0);
        EXPECT_EQ(vxsp_link_message(longer.data(), 5), VxspLinkMessage::none);
        Bytes bent(c.bytes, c.bytes + 4);
        bent[3] ^= 1;
        EXPECT_EQ(vxsp_link_message(bent.data(), 4), VxspLinkMessage::none);
        EXPECT_EQ(frame(header(0, 0, false, false, 1, 4), Bytes(c.bytes, c.bytes + 4)), c.wire);
    }
}

TEST(VxspFrame, HeaderAndCrcBytesAreStuffedLikeAnyOther) {
    // Length 0xC0 puts 0x0C into byte 2 and 0 into the top of byte 1; find a
    // header whose checksum is 0xC0 or 0xDB and a payload whose CRC holds one.
    bool header_stuffed = false, crc_stuffed = false;
    // Stops once both kinds of stuffing have been seen, and fails if neither a header checksum nor
    // a CRC byte ever landed on 0xC0 or 0xDB. Every frame tried must also round trip.
    for (int len = 0; len < 64 && !(header_stuffed && crc_stuffed); ++len) {
        for (int ch = 2; ch < 16; ++ch) {
            uint32_t h = header(len & 7, 0, true, true, ch, len);
            Bytes payload(len, 0x55);
            Bytes wire = frame(h, payload);
            uint8_t sum = vxsp_hdr_checksum(h);
            if (sum == 0xC0 || sum == 0xDB)
                header_stuffed = true;
            // Recomputes the CRC over the header word's in-memory bytes and then the payload, to
            // see whether either CRC byte needs escaping.
            uint16_t crc = vxsp_crc_final(vxsp_crc_update(
                vxsp_crc_update(vxsp_crc_init(), (const uint8_t*)&h, 4), payload.data(), len));
            if ((crc >> 8) == 0xC0 || (crc >> 8) == 0xDB || (crc & 0xFF) == 0xC0 ||
                (crc & 0xFF) == 0xDB)
                crc_stuffed = true;
            // Only the delimiters are raw 0xC0.
            for (size_t i = 1; i + 1 < wire.size(); ++i)
                ASSERT_NE(wire[i], 0xC0);
            Collector col;
            col.feed(wire);
            ASSERT_EQ(col.frames.size(), 1u);
            EXPECT_EQ(col.frames[0], (Frame{h, payload}));
        }
    }
    EXPECT_TRUE(header_stuffed);
    EXPECT_TRUE(crc_stuffed);
}

// Two delimiters around four header bytes, plus two CRC bytes when the flag is set.
TEST(VxspFrame, LengthZeroFramesAreSixOrEightBytes) {
    EXPECT_EQ(frame(header(0, 1, false, false, 0, 0), {}).size(), 6u);
    EXPECT_EQ(frame(header(0, 1, true, false, 0, 0), {}).size(), 8u);
}

// A stream of frames of every kind and the frames it holds.
struct Stream {
    Bytes wire;
    std::vector<Frame> frames;
    void add(uint32_t h, const Bytes& p) {
        vxsp_frame_encode(h, p.data(), wire);
        frames.push_back({h, p});
    }
};

// Seed 5 makes the stream the same in every test. Frame 5 has length 4095, the largest twelve bits
// hold. Even frames draw bytes from 0xC0 to 0xDB, so many need escaping, and flags, seq, ack and
// channels 2–15 vary with i.
Stream mixed_stream() {
    Stream s;
    std::mt19937 rng(5);
    s.add(header(0, 3, true, false, 0, 0), {});
    s.add(header(0, 0, true, false, 1, 4), Bytes(kVxspSync, kVxspSync + 4));
    for (int i = 0; i < 12; ++i) {
        int len = i == 5 ? 4095 : int(rng() % 300);
        Bytes p(len);
        for (auto& b : p)
            b = (i & 1) ? uint8_t(rng()) : uint8_t(0xC0 + (rng() % 28));  // many escapes
        s.add(header(i & 7, (i + 3) & 7, i % 3 != 0, i % 4 != 0, 2 + i % 14, len), p);
    }
    return s;
}

TEST(VxspFrame, SameStreamCutAtEveryPointGivesTheSameFrames) {
    Stream s = mixed_stream();
    // Every cut in the first 400 bytes, then every 37th, splits the stream into two feeds; partial
    // frames must carry across.
    for (size_t cut = 0; cut <= s.wire.size(); cut += (cut < 400 ? 1 : 37)) {
        Collector c;
        c.feed(s.wire.data(), cut);
        c.feed(s.wire.data() + cut, s.wire.size() - cut);
        ASSERT_EQ(c.frames, s.frames) << "cut at " << cut;
    }
}

TEST(VxspFrame, SameStreamCutAtRandomPointsGivesTheSameFrames) {
    Stream s = mixed_stream();
    std::mt19937 rng(1234);
    for (int round = 0; round < 100; ++round) {
        Collector c;
        size_t at = 0;
        while (at < s.wire.size()) {
            size_t n = std::min<size_t>(1 + rng() % 40, s.wire.size() - at);
            c.feed(s.wire.data() + at, n);
            at += n;
        }
        ASSERT_EQ(c.frames, s.frames) << "round " << round;
    }
}

// One frame made bad between two good ones: only the bad one is lost.
TEST(VxspFrame, ABadFrameIsDroppedAndNothingElse) {
    const uint32_t good = header(1, 2, true, true, 5, 3);
    const Bytes payload = {0x01, 0x02, 0x03};
    const Bytes whole = frame(good, payload);  // C0 h0 h1 h2 h3 01 02 03 c c C0
    struct Case {
        const char* what;
        Bytes bad;
        VxspFrameParser::Drop why;
    };
    // Index 4 is the header's checksum byte, index 9 the second CRC byte, and index 6 a payload
    // byte that only the CRC can catch.
    Bytes bad_sum = whole;
    bad_sum[4] ^= 0x01;
    Bytes bad_crc = whole;
    bad_crc[9] ^= 0x10;
    Bytes bad_payload = whole;
    bad_payload[6] ^= 0x04;
    Bytes no_end = whole;
    no_end.back() = 0x00;
    no_end.push_back(0xC0);  // and then a delimiter the next frame may not share
    // C0, the four header bytes and one of the three announced payload bytes, then a delimiter.
    Bytes cut = {whole.begin(), whole.begin() + 6};
    cut.push_back(0xC0);
    Bytes bad_escape = whole;
    bad_escape[6] = 0xDB;  // DB 03
    const Case cases[] = {
        {"checksum", bad_sum, VxspFrameParser::Drop::checksum},
        {"crc", bad_crc, VxspFrameParser::Drop::crc},
        {"payload under crc", bad_payload, VxspFrameParser::Drop::crc},
        {"no closing delimiter", no_end, VxspFrameParser::Drop::no_delimiter},
        {"cut short", cut, VxspFrameParser::Drop::cut_short},
        {"bad escape", bad_escape, VxspFrameParser::Drop::bad_escape},
    };
    const uint32_t other = header(2, 2, true, true, 6, 1);
    // Each bad frame sits between good frames with payloads 0x42 and 0x43. Both must arrive, with
    // exactly one drop of the expected kind counted.
    for (const Case& c : cases) {
        Bytes wire = frame(other, {0x42});
        wire.insert(wire.end(), c.bad.begin(), c.bad.end());
        vxsp_frame_encode(other, (const uint8_t*)"\x43", wire);
        Collector col;
        col.feed(wire);
        ASSERT_EQ(col.frames.size(), 2u) << c.what;
        EXPECT_EQ(col.frames[0].payload, Bytes{0x42}) << c.what;
        EXPECT_EQ(col.frames[1].payload, Bytes{0x43}) << c.what;
        EXPECT_EQ(col.parser.last_drop(), c.why) << c.what;
        EXPECT_EQ(col.parser.drops(c.why), 1u) << c.what;
    }
}

TEST(VxspFrame, ADroppedHeaderReadsNoPayload) {
    // Bad checksum: what follows is hunted through, so a frame hidden in the
    // announced payload is still found.
    Bytes wire = {0xC0, 0x80, 0x52, 0x00, 0x00};
    // Header 80 52 00 00 fails its checksum yet announces length 5. Reading five payload bytes
    // would swallow most of the seven-byte frame appended here.
    vxsp_frame_encode(header(0, 0, false, true, 2, 1), (const uint8_t*)"\x07", wire);
    Collector col;
    col.feed(wire);
    ASSERT_EQ(col.frames.size(), 1u);
    EXPECT_EQ(col.frames[0].payload, Bytes{0x07});
}

TEST(VxspFrame, DelimitersBetweenFrames) {
    const Bytes ack = frame(header(0, 3, false, false, 0, 0), {});
    // C0 C0 between frames is the end of one and the start of the next.
    Bytes two = ack;
    two.insert(two.end(), ack.begin(), ack.end());
    Collector a;
    a.feed(two);
    EXPECT_EQ(a.frames.size(), 2u);
    // C0 C0 C0 starts an empty header: that frame is dropped, and the
    // receiver hunts again; the next frame, with its own delimiter, arrives.
    Bytes triple = {0xC0, 0xC0};
    triple.insert(triple.end(), ack.begin(), ack.end());
    triple.insert(triple.end(), ack.begin(), ack.end());
    Collector b;
    b.feed(triple);
    // Of the two acks only the second arrives.
    EXPECT_EQ(b.parser.drops(VxspFrameParser::Drop::cut_short), 1u);
    EXPECT_EQ(b.frames.size(), 1u);
}

TEST(VxspFrame, GarbageBetweenFramesIsSkipped) {
    Stream s = mixed_stream();
    std::mt19937 rng(7);
    Bytes wire;
    Collector ref;
    ref.feed(s.wire);
    for (const Frame& f : s.frames) {
        // Any 0xC0 in the garbage becomes 0x00, so garbage never forms a delimiter and is skipped
        // while hunting.
        for (int i = 0; i < 20; ++i) {
            uint8_t b = uint8_t(rng());
            wire.push_back(b == 0xC0 ? 0x00 : b);
        }
        vxsp_frame_encode(f.header, f.payload.data(), wire);
    }
    Collector c;
    c.feed(wire);
    EXPECT_EQ(c.frames, s.frames);
}

// On the header event the length is already known and the caller's buffer is installed. At the
// frame event payload() returns that buffer, now filled.
TEST(VxspFrame, PayloadGoesWhereTheCallerPutsIt) {
    const Bytes wire = frame(header(3, 1, true, true, 9, 5), {1, 2, 3, 4, 5});
    VxspFrameParser p;
    uint8_t place[5] = {};
    int frames = 0;
    for (uint8_t b : wire) {
        auto e = p.push(b);
        if (e == VxspFrameParser::Event::header) {
            EXPECT_EQ(p.length(), 5);
            p.set_payload(place);
        } else if (e == VxspFrameParser::Event::frame) {
            ++frames;
            EXPECT_EQ(p.payload(), place);
        }
    }
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(Bytes(place, place + 5), (Bytes{1, 2, 3, 4, 5}));
}

TEST(VxspFrame, ArbitraryBytesGiveOnlyConsistentFrames) {
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        Collector c;
        Bytes junk(3000);
        for (auto& b : junk)
            b = (rng() % 5 == 0) ? 0xC0 : uint8_t(rng());
        c.feed(junk);
        for (const Frame& f : c.frames) {
            ASSERT_EQ(vxsp_hdr_checksum(f.header), vxsp_hdr_checksum_of(f.header));
            ASSERT_EQ(f.payload.size(), vxsp_hdr_length(f.header));
        }
    }
}

}  // namespace
