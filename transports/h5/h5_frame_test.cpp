/*
 * Checks the H5 frame helpers against frames worked out by hand, and the decoder against whole
 * streams fed in every split and in random chunks. Collector keeps a copy of every frame the
 * decoder hands on, and Stream builds a wire stream together with the unstuffed frames the decoder
 * should yield from it, so each decoder test compares the two. Broken input, runs of delimiters
 * and the longest frame check that the decoder drops what fails and still finds the next good
 * frame.
 */
#include "transports/h5/h5_frame.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "transports/h5/h5_stack.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each call starts from an empty vector; h5_encode_frame also clears it.
Bytes encode(const H5Header& h, const Bytes& payload) {
    Bytes out;
    h5_encode_frame(h, payload.data(), out);
    return out;
}

// length is size_t so payload sizes can be passed straight in; it is narrowed to int for the
// header.
H5Header header(int seq, int ack, bool crc, bool reliable, int type, size_t length) {
    H5Header h;
    h.seq = seq;
    h.ack = ack;
    h.crc = crc;
    h.reliable = reliable;
    h.type = type;
    h.length = static_cast<int>(length);
    return h;
}

// The two bytes of a link message from kH5LinkMessageBytes, used as a payload.
Bytes link(H5LinkMessage m) {
    return {kH5LinkMessageBytes[m][0], kH5LinkMessageBytes[m][1]};
}

// wire is the expected encoded frame with both delimiters; an empty wire marks a case whose header
// bytes are checked instead.
struct Case {
    const char* what;
    H5Header header;
    Bytes payload;
    Bytes wire;
};

// Worked out by hand from the frame layout.
TEST(H5Frame, EncodesKnownGoodFrames) {
    const Case cases[] = {
        {"acknowledgement, ack 3, CRC",
         header(0, 3, true, false, 0, 0),
         {},
         {0xC0, 0x58, 0x00, 0x00, 0xA7, 0x5A, 0x47, 0xC0}},
        {"acknowledgement, ack 3",
         header(0, 3, false, false, 0, 0),
         {},
         {0xC0, 0x18, 0x00, 0x00, 0xE7, 0xC0}},
        {"type 1 with CRC",
         header(0, 0, true, false, 1, 4),
         {0xDA, 0xDC, 0xED, 0xED},
         {0xC0, 0x40, 0x41, 0x00, 0x7E, 0xDA, 0xDC, 0xED, 0xED, 0xA9, 0x7A, 0xC0}},
        {"reliable seq 2 ack 5 type 5 CRC",
         header(2, 5, true, true, 5, 4),
         {0x01, 0x03, 0x0C, 0x00},
         {0xC0, 0xEA, 0x45, 0x00, 0xD0, 0x01, 0x03, 0x0C, 0x00, 0x8A, 0x0B, 0xC0}},
        {"HCI command, reliable seq 0",
         header(0, 0, false, true, kH5TypeCommand, 3),
         {0x03, 0x0C, 0x00},
         {0xC0, 0x80, 0x31, 0x00, 0x4E, 0x03, 0x0C, 0x00, 0xC0}},
        {"ACL, reliable seq 1 ack 2",
         header(1, 2, false, true, kH5TypeAcl, 4),
         {0x01, 0x20, 0x00, 0x00},
         {0xC0, 0x91, 0x42, 0x00, 0x2C, 0x01, 0x20, 0x00, 0x00, 0xC0}},
        {"SCO, unreliable ack 1",
         header(0, 1, false, false, kH5TypeSco, 3),
         {0x01, 0x00, 0x00},
         {0xC0, 0x08, 0x33, 0x00, 0xC4, 0x01, 0x00, 0x00, 0xC0}},
        {"HCI event, reliable seq 0 ack 1",
         header(0, 1, false, true, kH5TypeEvent, 6),
         {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00},
         {0xC0, 0x88, 0x64, 0x00, 0x13, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00, 0xC0}},
        {"SYNC",
         header(0, 0, false, false, kH5TypeLink, 2),
         link(H5_SYNC),
         {0xC0, 0x00, 0x2F, 0x00, 0xD0, 0x01, 0x7E, 0xC0}},
        {"SYNC RESPONSE",
         header(0, 0, false, false, kH5TypeLink, 2),
         link(H5_SYNC_RESPONSE),
         {0xC0, 0x00, 0x2F, 0x00, 0xD0, 0x02, 0x7D, 0xC0}},
        // The checksum of a three-byte link message is C0 and travels stuffed.
        {"CONFIG 14",
         header(0, 0, false, false, kH5TypeLink, 3),
         {0x03, 0xFC, 0x14},
         {0xC0, 0x00, 0x3F, 0x00, 0xDB, 0xDC, 0x03, 0xFC, 0x14, 0xC0}},
        {"CONFIG RESPONSE",
         header(0, 0, false, false, kH5TypeLink, 2),
         link(H5_CONFIG_RESPONSE),
         {0xC0, 0x00, 0x2F, 0x00, 0xD0, 0x04, 0x7B, 0xC0}},
        {"CONFIG RESPONSE 1C",
         header(0, 0, false, false, kH5TypeLink, 3),
         {0x04, 0x7B, 0x1C},
         {0xC0, 0x00, 0x3F, 0x00, 0xDB, 0xDC, 0x04, 0x7B, 0x1C, 0xC0}},
        {"WAKEUP",
         header(0, 0, false, false, kH5TypeLink, 2),
         link(H5_WAKEUP),
         {0xC0, 0x00, 0x2F, 0x00, 0xD0, 0x05, 0xFA, 0xC0}},
        {"WOKEN",
         header(0, 0, false, false, kH5TypeLink, 2),
         link(H5_WOKEN),
         {0xC0, 0x00, 0x2F, 0x00, 0xD0, 0x06, 0xF9, 0xC0}},
        {"SLEEP",
         header(0, 0, false, false, kH5TypeLink, 2),
         link(H5_SLEEP),
         {0xC0, 0x00, 0x2F, 0x00, 0xD0, 0x07, 0x78, 0xC0}},
        {"payload C0 and DB stuffed",
         header(0, 0, false, false, kH5TypeAcl, 2),
         {0xC0, 0xDB},
         {0xC0, 0x00, 0x22, 0x00, 0xDD, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}},
        {"length above 15", header(7, 7, false, true, kH5TypeAcl, 0x123), Bytes(0x123, 0x11), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes got = encode(c.header, c.payload);
        if (!c.wire.empty()) {
            EXPECT_EQ(got, c.wire);
        } else {
            // With no worked wire, only the header is checked: the three bytes after the opening
            // delimiter, then the fourth as the bitwise complement of their sum cut to eight bits.
            EXPECT_EQ(got[1], 0xBF);
            EXPECT_EQ(got[2], 0x32);
            EXPECT_EQ(got[3], 0x12);
            EXPECT_EQ(got[4], static_cast<uint8_t>(~(0xBF + 0x32 + 0x12)));
        }
    }
}

TEST(H5Frame, CrcOfTheCheckString) {
    const char* s = "123456789";
    // The nine ASCII digits are the usual check input for a CRC; matching a fixed value pins down
    // the start value, bit order and final step that h5_frame_crc uses together.
    EXPECT_EQ(h5_frame_crc(reinterpret_cast<const uint8_t*>(s), 9), 0x89F6);
}

TEST(H5Frame, HeaderRoundTripsAndChecksum) {
    uint8_t b[4];
    // Every field is non-zero so a swapped or truncated field shows up in the round trip.
    h5_header_bytes(header(5, 6, true, true, 14, 4095), b);
    const H5Header h = h5_header_fields(b);
    EXPECT_EQ(h.seq, 5);
    EXPECT_EQ(h.ack, 6);
    EXPECT_TRUE(h.crc);
    EXPECT_TRUE(h.reliable);
    EXPECT_EQ(h.type, 14);
    EXPECT_EQ(h.length, 4095);
    EXPECT_TRUE(h5_header_checksum_ok(b));
    // Byte 3 is the checksum byte; flipping one of its bits must make the check fail.
    b[3] ^= 1;
    EXPECT_FALSE(h5_header_checksum_ok(b));
}

TEST(H5Frame, ChecksOfAFrame) {
    // The unstuffed type 1 frame with CRC from the table above, without its delimiters: 4 header
    // bytes, 4 payload bytes and 2 CRC bytes.
    Bytes ok = {0x40, 0x41, 0x00, 0x7E, 0xDA, 0xDC, 0xED, 0xED, 0xA9, 0x7A};
    EXPECT_TRUE(h5_frame_ok(ok.data(), (int)ok.size()));
    Bytes bad_crc = ok;
    bad_crc[9] ^= 0x01;
    EXPECT_FALSE(h5_frame_ok(bad_crc.data(), (int)bad_crc.size()));
    Bytes bad_payload = ok;
    // A flipped payload bit leaves checksum and length intact, so only the CRC can catch it.
    bad_payload[5] ^= 0x80;
    EXPECT_FALSE(h5_frame_ok(bad_payload.data(), (int)bad_payload.size()));
    EXPECT_FALSE(h5_frame_ok(ok.data(), 9));  // shorter than its header says
    // Fewer bytes than a header is refused before the header is read.
    EXPECT_FALSE(h5_frame_ok(ok.data(), 3));
    Bytes bad_sum = ok;
    bad_sum[3] ^= 0x10;
    EXPECT_FALSE(h5_frame_ok(bad_sum.data(), (int)bad_sum.size()));
}

// Copies each frame as it arrives, since the decoder passes its own buffer, which the next frame
// overwrites.
struct Collector {
    std::vector<Bytes> frames;
    H5FrameDecoder decoder{&Collector::frame, this};
    static void frame(const uint8_t* f, int n, void* c) {
        static_cast<Collector*>(c)->frames.emplace_back(f, f + n);
    }
    void feed(const Bytes& b) { decoder.consume(b.data(), (int)b.size()); }
};

// Removes the first and last byte as the delimiters and undoes stuffing: DB DC becomes C0 and DB
// followed by anything else becomes DB. For example C0 DB DC 01 C0 gives C0 01.
Bytes unstuffed(const Bytes& wire) {
    Bytes out;
    for (size_t i = 1; i + 1 < wire.size(); ++i) {
        if (wire[i] == 0xDB) {
            out.push_back(wire[++i] == 0xDC ? 0xC0 : 0xDB);
        } else {
            out.push_back(wire[i]);
        }
    }
    return out;
}

// A stream of frames of every kind, with stuffed bytes in header, payload and CRC.
struct Stream {
    Bytes wire;
    std::vector<Bytes> frames;
    // Appends the encoded frame to wire and its unstuffed form to the frames the decoder should
    // yield.
    void add(const H5Header& h, const Bytes& payload) {
        Bytes f = encode(h, payload);
        wire.insert(wire.end(), f.begin(), f.end());
        frames.push_back(unstuffed(f));
    }
};

Stream mixed_stream() {
    Stream s;
    s.add(header(0, 0, false, false, kH5TypeLink, 2), link(H5_SYNC));
    s.add(header(0, 0, false, false, kH5TypeLink, 3), {0x03, 0xFC, 0x14});
    s.add(header(0, 3, true, false, 0, 0), {});
    // The 4095-byte payload is larger than kReadLimit, so wanted() is clamped mid-frame; i * 7
    // with i up to 4094 runs through every byte value.
    Bytes big(4095);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    s.add(header(2, 5, true, true, kH5TypeAcl, big.size()), big);
    s.add(header(3, 5, false, true, kH5TypeEvent, 6), {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
    s.add(header(0, 1, true, false, kH5TypeSco, 4), {0xC0, 0xC0, 0xDB, 0xDB});
    return s;
}

TEST(H5FrameDecoder, TheStreamCutAtEveryPointGivesTheSameFrames) {
    const Stream s = mixed_stream();
    // cut runs from 0 to the full size, so an empty first feed, an empty second feed and every
    // split inside a frame or an escape are covered.
    for (size_t cut = 0; cut <= s.wire.size(); ++cut) {
        Collector c;
        c.feed(Bytes(s.wire.begin(), s.wire.begin() + cut));
        c.feed(Bytes(s.wire.begin() + cut, s.wire.end()));
        ASSERT_EQ(c.frames, s.frames) << "cut at " << cut;
    }
}

TEST(H5FrameDecoder, RandomChunksGiveTheSameFrames) {
    const Stream s = mixed_stream();
    // The fixed seed makes the 200 rounds of 1 to 40-byte chunks the same on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        Collector c;
        size_t pos = 0;
        while (pos < s.wire.size()) {
            size_t n = std::min<size_t>(s.wire.size() - pos, 1 + rng() % 40);
            c.feed(Bytes(s.wire.begin() + pos, s.wire.begin() + pos + n));
            pos += n;
        }
        ASSERT_EQ(c.frames, s.frames);
    }
}

TEST(H5FrameDecoder, AsksForWhatTheFrameStillNeeds) {
    Collector c;
    EXPECT_EQ(c.decoder.wanted(), 6);
    c.feed({0xC0});
    EXPECT_EQ(c.decoder.wanted(), 5);
    c.feed({0x80, 0x02});
    EXPECT_EQ(c.decoder.wanted(), 2);
    // Header of a 100-byte ACL payload with CRC: the rest, the CRC and the delimiter.
    uint8_t h[4];
    h5_header_bytes(header(1, 0, true, true, kH5TypeAcl, 100), h);
    Collector d;
    d.feed({0xC0, h[0], h[1], h[2], h[3]});
    EXPECT_EQ(d.decoder.wanted(), 103);
    h5_header_bytes(header(0, 0, false, true, kH5TypeAcl, 4000), h);
    Collector e;
    e.feed({0xC0, h[0], h[1], h[2], h[3]});
    // A 4000-byte payload without CRC would want 4001 bytes, more than kReadLimit, so 1024 is
    // asked for.
    EXPECT_EQ(e.decoder.wanted(), H5FrameDecoder::kReadLimit);
}

TEST(H5FrameDecoder, DropsBrokenFramesAndFindsTheNext) {
    const Bytes sync = encode(header(0, 0, false, false, kH5TypeLink, 2), link(H5_SYNC));
    Bytes bad_crc = encode(header(1, 0, true, true, kH5TypeAcl, 3), {1, 2, 3});
    // Flips a bit in the last byte before the closing delimiter.
    bad_crc[bad_crc.size() - 2] ^= 0x01;
    Bytes too_long = encode(header(1, 0, false, true, kH5TypeAcl, 3), {1, 2, 3});
    // One extra byte before the closing delimiter makes the frame longer than its length field
    // allows.
    too_long.insert(too_long.end() - 1, 0x04);
    struct Broken {
        const char* what;
        Bytes bytes;
    };
    const Broken cases[] = {
        {"bad escape", {0xC0, 0x00, 0xDB, 0x01, 0x2F, 0x00}},
        {"bad header checksum", {0xC0, 0x00, 0x2F, 0x00, 0xD1, 0x01, 0x7E}},
        {"garbage without delimiters", Bytes(300, 0x55)},
        {"cut short by a delimiter", {0xC0, 0x00, 0x2F, 0xC0}},
        {"bad CRC", bad_crc},
        {"longer than its header says", too_long},
    };
    for (const Broken& b : cases) {
        SCOPED_TRACE(b.what);
        Collector c;
        // Each broken input is followed by a good SYNC frame: exactly that frame must come out, so
        // the decoder neither passed the broken bytes nor lost the next frame's start.
        c.feed(b.bytes);
        c.feed(sync);
        ASSERT_EQ(c.frames.size(), 1u);
        EXPECT_EQ(c.frames[0], unstuffed(sync));
        EXPECT_TRUE(h5_frame_ok(c.frames[0].data(), int(c.frames[0].size())));
    }
    // Any run of delimiters between frames is one boundary.
    Collector c;
    c.feed(sync);
    c.feed({0xC0, 0xC0, 0xC0});
    c.feed(sync);
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[1], unstuffed(sync));
}

TEST(H5FrameDecoder, TheLongestFrameFitsAndOneByteMoreIsDropped) {
    Bytes big(kH5MaxPayload, 0x11);
    const Bytes wire = encode(header(0, 0, true, true, kH5TypeAcl, kH5MaxPayload), big);
    Collector c;
    c.feed(wire);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].size(), (size_t)kH5MaxFrame);
    Bytes longer = wire;
    // One payload byte beyond kH5MaxPayload no longer fits a frame; it must be dropped and leave
    // the decoder ready for the next frame.
    longer.insert(longer.end() - 1, 0x11);
    Collector d;
    d.feed(longer);
    EXPECT_TRUE(d.frames.empty());
    EXPECT_NE(d.decoder.state(), H5FrameDecoder::in_frame);
    d.feed(wire);
    EXPECT_EQ(d.frames.size(), 1u);
}

}  // namespace
