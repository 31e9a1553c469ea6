/*
 * Tests the H4 parser through both of its inputs: feed() for bytes already held, and the
 * wanted()/next_buffer()/consume() loop the stack uses to read straight into the packet. Helpers
 * build event, ACL and SCO packets with their real headers. Stream pairs the wire bytes with the
 * packets a parser must hand back, so most tests compare what Collector gathered with what went
 * in. The cases cover chunked reads, short and empty reads, every split of one stream, bytes that
 * start no accepted packet, reset(), the controller side and missing().
 */
#include "transports/devices/h4_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Packet {
    uint8_t type;
    Bytes bytes;
    bool operator==(const Packet& o) const { return type == o.type && bytes == o.bytes; }
};

// Copies each packet, because its pointer is valid only during the call, and counts sync-loss
// reports. The parser gets the collector as context, so the static callbacks find it again.
struct Collector {
    std::vector<Packet> packets;
    int sync_lost = 0;
    H4Parser parser{&Collector::packet, &Collector::lost, this};

    static void packet(uint8_t type, const uint8_t* p, int n, void* c) {
        static_cast<Collector*>(c)->packets.push_back({type, Bytes(p, p + n)});
    }
    static void lost(void* c) { ++static_cast<Collector*>(c)->sync_lost; }
};

// The length byte is params.size() cut to 8 bits, so params must hold 255 bytes or fewer.
Bytes event(uint8_t code, const Bytes& params) {
    Bytes b = {code, (uint8_t)params.size()};
    b.insert(b.end(), params.begin(), params.end());
    return b;
}
// Handle and payload length go little-endian, two bytes each, as in the 4-byte ACL header. Payload
// bytes count up from seed, so a misplaced byte shows in the comparison.
Bytes acl(uint16_t handle, size_t n, uint8_t seed) {
    Bytes b = {(uint8_t)handle, (uint8_t)(handle >> 8), (uint8_t)n, (uint8_t)(n >> 8)};
    for (size_t i = 0; i < n; ++i)
        b.push_back((uint8_t)(seed + i));
    return b;
}
// SCO has a 3-byte header with a one-byte length, unlike ACL.
Bytes sco(uint16_t handle, size_t n) {
    Bytes b = {(uint8_t)handle, (uint8_t)(handle >> 8), (uint8_t)n};
    for (size_t i = 0; i < n; ++i)
        b.push_back((uint8_t)(0x80 ^ i));
    return b;
}

// A stream of typed packets and the packets it holds.
struct Stream {
    Bytes wire;
    std::vector<Packet> packets;
    void add(uint8_t type, const Bytes& p) {
        wire.push_back(type);
        wire.insert(wire.end(), p.begin(), p.end());
        packets.push_back({type, p});
    }
};

// Holds the edge cases: an empty event, an empty ACL and an empty SCO packet, a 700-byte ACL
// longer than one read, and the longest event (255 parameters). It also holds ACLs of 252 and 253
// bytes, which with their 4-byte header end exactly at, or one byte past, the first 256-byte read.
Stream mixed_stream() {
    Stream s;
    s.add(H4_EVENT, event(0x0E, {0x01, 0x03, 0x0C, 0x00}));
    s.add(H4_ACL, acl(0x2001, 27, 1));
    s.add(H4_EVENT, event(0x13, {}));
    s.add(H4_SCO, sco(0x0003, 48));
    s.add(H4_ACL, acl(0x2002, 0, 0));
    s.add(H4_ACL, acl(0x2001, 700, 9));
    s.add(H4_SCO, sco(0x0004, 0));
    s.add(H4_EVENT, event(0xFF, Bytes(255, 0xEE)));
    s.add(H4_ACL, acl(0x1001, 252, 3));
    s.add(H4_ACL, acl(0x1001, 253, 4));
    return s;
}

TEST(H4Parser, EventIsDeliveredWithoutItsTypeByte) {
    Collector c;
    const Bytes wire = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    c.parser.feed(wire.data(), wire.size());
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0], (Packet{H4_EVENT, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}}));
    EXPECT_EQ(c.sync_lost, 0);
}

TEST(H4Parser, EmptyEventIsItsHeaderAlone) {
    Collector c;
    const Bytes wire = {0x04, 0x13, 0x00};
    c.parser.feed(wire.data(), wire.size());
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0].bytes, (Bytes{0x13, 0x00}));
}

TEST(H4Parser, LongAclIsReadInChunksOfAtMost256) {
    Collector c;
    Bytes packet = acl(0x2001, 0x1234, 7);
    std::vector<int> asked;
    const Bytes wire_head = {0x02};
    size_t at = 0;
    Bytes wire = wire_head;
    wire.insert(wire.end(), packet.begin(), packet.end());
    // Read by read, as the stack does, giving each read all it asks for.
    while (at < wire.size()) {
        int want = c.parser.wanted();
        asked.push_back(want);
        std::copy(wire.begin() + at, wire.begin() + at + want, c.parser.next_buffer());
        at += (size_t)want;
        c.parser.consume(want);
    }
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0].bytes, packet);
    ASSERT_GE(asked.size(), 4u);
    EXPECT_EQ(asked[0], 1);    // type
    EXPECT_EQ(asked[1], 4);    // header
    EXPECT_EQ(asked[2], 252);  // header and first chunk make 256
    // 0x1234 is 4660 bytes; after the first 252, 4408 remain. That is 17 reads of 256 and then one
    // of 56, so asked holds 21 entries.
    int rest = 0x1234 - 252;
    for (size_t i = 3; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i], rest > 256 ? 256 : rest);
        rest -= asked[i];
    }
    EXPECT_EQ(rest, 0);
}

TEST(H4Parser, ShortReadsContinueWhereTheyStopped) {
    Collector c;
    Stream s = mixed_stream();
    // Each read gives one byte less than asked (at least one).
    size_t at = 0;
    while (at < s.wire.size()) {
        // A one-byte want, such as the type byte, still gets one byte, so the loop always moves
        // on.
        int n = std::max(1, c.parser.wanted() - 1);
        n = std::min<int>(n, (int)(s.wire.size() - at));
        std::copy(s.wire.begin() + at, s.wire.begin() + at + n, c.parser.next_buffer());
        c.parser.consume(0);  // an empty completion changes nothing
        c.parser.consume(n);
        at += (size_t)n;
    }
    EXPECT_EQ(c.packets, s.packets);
}

TEST(H4Parser, SameStreamCutAtEveryPointGivesTheSamePackets) {
    Stream s = mixed_stream();
    // cut runs up to size inclusive, so an empty feed at the start and at the end is checked as
    // well.
    for (size_t cut = 0; cut <= s.wire.size(); ++cut) {
        Collector c;
        c.parser.feed(s.wire.data(), cut);
        c.parser.feed(s.wire.data() + cut, s.wire.size() - cut);
        ASSERT_EQ(c.packets, s.packets) << "cut at " << cut;
        EXPECT_EQ(c.sync_lost, 0);
    }
}

TEST(H4Parser, SameStreamCutAtRandomPointsGivesTheSamePackets) {
    Stream s = mixed_stream();
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        Collector c;
        size_t at = 0;
        while (at < s.wire.size()) {
            size_t n = std::uniform_int_distribution<size_t>(1, 40)(rng);
            n = std::min(n, s.wire.size() - at);
            c.parser.feed(s.wire.data() + at, n);
            at += n;
        }
        ASSERT_EQ(c.packets, s.packets) << "round " << round;
    }
}

TEST(H4Parser, CommandFromThePeerLosesSync) {
    Collector c;
    // 01 is refused; 03 then starts an SCO header: 0C 00 and a length.
    const Bytes wire = {0x01, 0x03, 0x0C, 0x00, 0x02, 0xAA, 0xBB};
    c.parser.feed(wire.data(), wire.size());
    // One report for the refused 01, and parsing picks up again at the very next byte.
    EXPECT_EQ(c.sync_lost, 1);
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0], (Packet{H4_SCO, {0x0C, 0x00, 0x02, 0xAA, 0xBB}}));
}

TEST(H4Parser, ARunOfBadBytesIsReportedOnce) {
    Collector c;
    const Bytes wire = {0xFF, 0xFF, 0xFF, 0x04, 0x0E, 0x01, 0x05, 0x04, 0x13, 0x00};
    c.parser.feed(wire.data(), wire.size());
    // The three FF bytes are one run and give a single report; the loss ends once 04 starts a
    // packet.
    EXPECT_EQ(c.sync_lost, 1);
    ASSERT_EQ(c.packets.size(), 2u);
    EXPECT_EQ(c.packets[0].bytes, (Bytes{0x0E, 0x01, 0x05}));
    // A later bad byte is a new loss.
    const Bytes more = {0x00, 0x04, 0x13, 0x00};
    c.parser.feed(more.data(), more.size());
    EXPECT_EQ(c.sync_lost, 2);
    EXPECT_EQ(c.packets.size(), 3u);
}

TEST(H4Parser, ResetDropsAPacketInProgress) {
    Collector c;
    // This ACL header announces 0x10 payload bytes but only three follow. Without reset() the
    // event's three bytes would be taken as more payload, and no packet would come.
    const Bytes part = {0x02, 0x01, 0x20, 0x10, 0x00, 1, 2, 3};
    c.parser.feed(part.data(), part.size());
    c.parser.reset();
    const Bytes ev = {0x04, 0x13, 0x00};
    c.parser.feed(ev.data(), ev.size());
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0].type, H4_EVENT);
}

TEST(H4Parser, ArbitraryBytesNeverOverrunOrHang) {
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        Collector c;
        Bytes junk(2000);
        for (auto& b : junk)
            b = (uint8_t)rng();
        c.parser.feed(junk.data(), junk.size());
        for (const Packet& p : c.packets) {
            const H4Parser::TypeInfo* info = H4Parser::type_info(p.type);
            ASSERT_TRUE(info && info->accepted);
            // Every delivered packet carries at least its full header.
            ASSERT_GE(p.bytes.size(), info->header);
        }
        // wanted() stays at least 1 whatever came in, so a read loop never asks for zero bytes.
        EXPECT_GE(c.parser.wanted(), 1);
    }
}

}  // namespace

TEST(H4Parser, ControllerSideTakesCommandsAndRefusesEvents) {
    std::vector<Packet> got;
    int lost = 0;
    // Collector builds a host-side parser, so this test keeps its own context. The lambdas capture
    // nothing, so they convert to the plain function pointers the parser takes.
    struct Ctx {
        std::vector<Packet>* got;
        int* lost;
    } ctx{&got, &lost};
    H4Parser parser(
        [](uint8_t type, const uint8_t* p, int n, void* c) {
            static_cast<Ctx*>(c)->got->push_back({type, Bytes(p, p + n)});
        },
        [](void* c) { ++*static_cast<Ctx*>(c)->lost; }, &ctx, H4Side::controller);
    // An event, then a reset command: the event's bytes are skipped as one run.
    const Bytes wire = {0x04, 0x0E, 0x01, 0x03, 0x0C, 0x00};
    parser.feed(wire.data(), wire.size());
    // 04 and 0E start no command, ACL or SCO packet and form one run. 01 then starts a command
    // whose 3-byte header 03 0C 00 gives length 0.
    EXPECT_EQ(lost, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Packet{H4_COMMAND, {0x03, 0x0C, 0x00}}));
}

TEST(H4Parser, MissingCountsWhatThePacketStillNeeds) {
    Collector c;
    // Before any input, only the type byte is missing.
    EXPECT_EQ(c.parser.missing(), 1);
    const Bytes head = {0x02, 0x01, 0x20, 0x00, 0x04};  // ACL of 0x400 bytes
    c.parser.feed(head.data(), 3);
    // Type byte and two header bytes are in; two of the four ACL header bytes remain.
    EXPECT_EQ(c.parser.missing(), 2);
    c.parser.feed(head.data() + 3, 2);
    // Once the header is complete, missing() is the whole 0x400 payload, while wanted() is limited
    // to the first read: 256 - 4 = 252.
    EXPECT_EQ(c.parser.missing(), 0x400);
    EXPECT_EQ(c.parser.wanted(), H4Parser::kReadChunk - 4);
    const Bytes body(0x3FF, 0x55);
    c.parser.feed(body.data(), body.size());
    // 0x3FF payload bytes leave one missing, so nothing has been delivered yet.
    EXPECT_EQ(c.parser.missing(), 1);
    EXPECT_TRUE(c.packets.empty());
}
