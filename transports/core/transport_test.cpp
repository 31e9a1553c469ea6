/*
 * Tests the shared transport behaviour over a MemoryTransport that records the packets it sends
 * and the bytes delivered to it. Covered are how outgoing packets are cut into tunnel fragments,
 * how a link that refuses lengths makes them shorter, and which incoming events count as tunnel
 * data. Further tests cover how fragments are reassembled, restarted, nested and dropped, along
 * with status codes, the base defaults and send_and_wait.
 */
#include "transports/core/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <random>
#include <thread>

#include "platform/clock.h"
#include "transports/core/testing/memory_transport.h"
#include "transports/core/testing/recording_sinks.h"

namespace {

// The bytes step by 7 from seed and wrap at 256; because 7 and 256 share no factor, the pattern
// repeats only every 256 bytes, so a misplaced slice shows up as wrong values.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// The vendor event the chip would send for one fragment the host sent.
std::vector<uint8_t> as_event(const Pdu& fragment) {
    // Turns a sent fragment into the event the chip would answer with. The two opcode bytes and
    // the length byte are replaced by event code 0xFF and a new length, and the descriptor and
    // payload follow. Example: a 258-byte fragment gives a 257-byte event with length 255.
    std::vector<uint8_t> e(fragment.size() - 1);
    e[0] = kTunnelEventCode;
    e[1] = static_cast<uint8_t>(e.size() - 2);
    std::copy(fragment.data() + 3, fragment.data() + fragment.size(), e.begin() + 2);
    return e;
}

class TunnelTest : public ::testing::Test {
  protected:
    RecordingSinks sinks;
    MemoryTransport transport{sinks.sinks()};
};

}  // namespace

struct FragmentCase {
    uint32_t size;
    std::vector<uint32_t> slices;
};

class TunnelFragments : public TunnelTest, public ::testing::WithParamInterface<FragmentCase> {};

// Each fragment must be an HCI-channel command with opcode 0xFC00 stored low byte first and a
// length byte of n+1. Its descriptor names the channel, with the first flag on the first slice and
// the last flag on the last slice, and it carries the next n payload bytes in order.
TEST_P(TunnelFragments, SlicesFollowTheSizeRule) {
    const FragmentCase& c = GetParam();
    const std::vector<uint8_t> payload = pattern(c.size);
    transport.send(Pdu(PDU_CHANNEL_VXCMD, payload.data(), c.size));
    std::vector<Pdu> sent = transport.take_sent();
    ASSERT_EQ(sent.size(), c.slices.size());
    uint32_t p = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        const Pdu& f = sent[i];
        const uint32_t n = c.slices[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(f.channel(), PDU_CHANNEL_HCI);
        ASSERT_EQ(f.size(), n + 4);
        EXPECT_EQ(f.get_u8(0), 0x00);
        EXPECT_EQ(f.get_u8(1), 0xFC);
        EXPECT_EQ(f.get_u8(2), n + 1);
        uint8_t descriptor = PDU_CHANNEL_VXCMD;
        if (i == 0)
            descriptor |= 0x40;
        if (i + 1 == sent.size())
            descriptor |= 0x80;
        EXPECT_EQ(f.get_u8(3), descriptor);
        EXPECT_TRUE(std::equal(f.data() + 4, f.data() + f.size(), payload.begin() + p));
        p += n;
    }
    EXPECT_EQ(p, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TunnelFragments,
    ::testing::Values(FragmentCase{0, {}}, FragmentCase{1, {1}}, FragmentCase{254, {254}},
                      FragmentCase{255, {254, 1}}, FragmentCase{300, {254, 46}},
                      FragmentCase{508, {254, 254}}, FragmentCase{509, {254, 254, 1}}),
    [](const auto& info) { return "Bytes" + std::to_string(info.param.size); });

TEST_F(TunnelTest, ThreeHundredBytesOnChannelTwoGoAsTheExampleShows) {
    transport.send(Pdu(PDU_CHANNEL_VXCMD, pattern(300).data(), 300));
    std::vector<Pdu> sent = transport.take_sent();
    ASSERT_EQ(sent.size(), 2u);
    // 0xFF is 254 payload bytes plus the descriptor and 0x42 is channel 2 with first; 0x2F is 46
    // plus one and 0x82 is channel 2 with last.
    EXPECT_EQ(std::vector<uint8_t>(sent[0].data(), sent[0].data() + 4),
              (std::vector<uint8_t>{0x00, 0xFC, 0xFF, 0x42}));
    EXPECT_EQ(std::vector<uint8_t>(sent[1].data(), sent[1].data() + 4),
              (std::vector<uint8_t>{0x00, 0xFC, 0x2F, 0x82}));
}

TEST_F(TunnelTest, UnsuitableLengthShortensTheFragmentAndMovesTheLastFlag) {
    // The link refuses fragments of exactly 258 bytes (254 payload bytes).
    transport.set_unsuitable([](const Pdu& p) { return p.size() == 258; });
    const std::vector<uint8_t> payload = pattern(254);
    transport.send(Pdu(13, payload.data(), 254));
    std::vector<Pdu> sent = transport.take_sent();
    ASSERT_EQ(sent.size(), 2u);
    // The 254-byte slice is refused and cut to 253 (size 257, length byte 254). It now stops
    // before the end and loses its last flag, and the remaining byte goes alone as the last
    // fragment.
    EXPECT_EQ(sent[0].size(), 257u);
    EXPECT_EQ(sent[0].get_u8(2), 254);
    EXPECT_EQ(sent[0].get_u8(3), 13 | 0x40);  // no longer the last
    EXPECT_EQ(sent[1].size(), 5u);
    EXPECT_EQ(sent[1].get_u8(3), 13 | 0x80);
    EXPECT_EQ(sent[1].get_u8(4), payload[253]);
}

// Shortening reaches zero bytes, and tunnel_send then returns instead of looping forever.
TEST_F(TunnelTest, ALinkThatRefusesEveryLengthSendsNothingAndReturns) {
    transport.set_unsuitable([](const Pdu&) { return true; });
    transport.send(Pdu(PDU_CHANNEL_VXCMD, pattern(40).data(), 40));
    EXPECT_EQ(transport.sent_count(), 0u);
}

TEST(Tunnel, WithTheFlagClearNothingIsSentAndChannelFiveGoesStraightUp) {
    RecordingSinks sinks;
    // false turns the tunnel off: the channel-2 packet is not sent, and a well-formed tunnel event
    // goes up as a plain channel-5 packet.
    MemoryTransport transport(sinks.sinks(), false);
    transport.send(Pdu(PDU_CHANNEL_VXCMD, pattern(20).data(), 20));
    EXPECT_EQ(transport.sent_count(), 0u);
    const std::vector<uint8_t> event = tunnel_event(0xC2, {1, 2, 3});
    transport.receive_bytes(PDU_CHANNEL_HCI, event);
    EXPECT_EQ(sinks.take_packets(), (std::vector<ReceivedPacket>{{PDU_CHANNEL_HCI, event}}));
}

// Neither 64 nor -1 fits in the descriptor's six bits.
TEST_F(TunnelTest, ChannelsTheDescriptorCannotNameAreNotSent) {
    transport.send(Pdu(64, pattern(5).data(), 5));
    transport.send(Pdu(-1, pattern(5).data(), 5));
    EXPECT_EQ(transport.sent_count(), 0u);
}

TEST_F(TunnelTest, EventsThatAreNoTunnelDataReachTheSinkUnchanged) {
    // Each of these fails the event-code, length-byte or size check; the empty read must also get
    // through without being indexed.
    const std::vector<std::vector<uint8_t>> events = {
        {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00},  // Command Complete
        {0xFF, 0x05, 0xC2, 1, 2},              // length byte does not match
        {0xFF, 0x00},                          // too short
        {0xFF},
        {},
    };
    for (const auto& e : events)
        transport.receive_bytes(PDU_CHANNEL_HCI, e);
    std::vector<ReceivedPacket> got = sinks.take_packets();
    ASSERT_EQ(got.size(), events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(got[i], (ReceivedPacket{PDU_CHANNEL_HCI, events[i]})) << i;
    }
}

TEST_F(TunnelTest, OtherChannelsPassStraightThrough) {
    // Only the HCI channel is examined for tunnel events.
    const std::vector<uint8_t> acl = tunnel_event(0xC2, {9});  // looks like one, but on ACL
    transport.receive_bytes(PDU_CHANNEL_ACL, acl);
    EXPECT_EQ(sinks.take_packets(), (std::vector<ReceivedPacket>{{PDU_CHANNEL_ACL, acl}}));
}

TEST_F(TunnelTest, SingleFragmentIsDeliveredAtOnceIncludingAnEmptyOne) {
    transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0xC0 | 3, {7, 8, 9}));
    // An empty single fragment is still delivered, as an empty channel-13 packet.
    transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0xC0 | 13, {}));
    EXPECT_EQ(sinks.take_packets(), (std::vector<ReceivedPacket>{{3, {7, 8, 9}}, {13, {}}}));
}

// Every packet the host would tunnel, turned round by the chip and delivered
// one fragment per read, interleaved with plain events and another channel's
// fragments, comes back whole.
TEST_F(TunnelTest, FragmentStreamsAreReassembledAcrossInterleavedReads) {
    // A fixed seed makes every run the same. A pick of a stream that is used up delivers nothing
    // and the loop picks again, so each stream's fragments stay in order while they interleave.
    std::mt19937 rng(1234);
    for (int round = 0; round < 40; ++round) {
        const uint32_t size_a = 1 + rng() % 1200;
        const uint32_t size_b = 1 + rng() % 700;
        const std::vector<uint8_t> a = pattern(size_a, static_cast<uint8_t>(round));
        const std::vector<uint8_t> b = pattern(size_b, static_cast<uint8_t>(round + 100));
        transport.send(Pdu(PDU_CHANNEL_VXCMD, a.data(), size_a));
        std::vector<Pdu> fa = transport.take_sent();
        transport.send(Pdu(PDU_CHANNEL_13, b.data(), size_b));
        std::vector<Pdu> fb = transport.take_sent();
        const std::vector<uint8_t> plain = {0x0F, 0x04, 0x00, 0x01, 0x01, 0x04};
        size_t ia = 0, ib = 0;
        while (ia < fa.size() || ib < fb.size()) {
            const int pick = rng() % 3;
            if (pick == 0 && ia < fa.size()) {
                transport.receive_bytes(PDU_CHANNEL_HCI, as_event(fa[ia++]));
            } else if (pick == 1 && ib < fb.size()) {
                transport.receive_bytes(PDU_CHANNEL_HCI, as_event(fb[ib++]));
            } else if (pick == 2) {
                transport.receive_bytes(PDU_CHANNEL_HCI, plain);
            }
        }
        std::vector<ReceivedPacket> got = sinks.take_packets();
        std::vector<ReceivedPacket> messages;
        // Plain events must come through unchanged between the fragments; every other packet is
        // one of the two reassembled messages.
        for (auto& r : got) {
            if (r.channel == PDU_CHANNEL_HCI) {
                EXPECT_EQ(r.bytes, plain);
            } else {
                messages.push_back(r);
            }
        }
        ASSERT_EQ(messages.size(), 2u) << "round " << round;
        for (const auto& m : messages) {
            if (m.channel == PDU_CHANNEL_VXCMD) {
                EXPECT_EQ(m.bytes, a) << "round " << round;
            } else {
                EXPECT_EQ(m.channel, PDU_CHANNEL_13);
                EXPECT_EQ(m.bytes, b) << "round " << round;
            }
        }
    }
}

// The continuation without a first flag is appended to the buffer the delivered message left
// behind, so the second delivery repeats 1, 2, 3.
TEST_F(TunnelTest, ContinuationWithoutFirstAppendsToThePreviousMessage) {
    transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0x40 | 2, {1, 2}));
    transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0x80 | 2, {3}));
    transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0x00 | 2, {4}));
    transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0x80 | 2, {5}));
    EXPECT_EQ(sinks.take_packets(),
              (std::vector<ReceivedPacket>{{2, {1, 2, 3}}, {2, {1, 2, 3, 4, 5}}}));
}

// The second first fragment clears {1, 2} before the message is complete.
TEST_F(TunnelTest, AFirstFragmentStartsOver) {
    transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0x40 | 2, {1, 2}));
    transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0x40 | 2, {7}));
    transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0x80 | 2, {8}));
    EXPECT_EQ(sinks.take_packets(), (std::vector<ReceivedPacket>{{2, {7, 8}}}));
}

TEST_F(TunnelTest, AChannelFiveMessageIsExaminedAgain) {
    // A reassembled channel-5 message that is itself a tunnel event for
    // channel 2, and another that is an ordinary event.
    const std::vector<uint8_t> inner = tunnel_event(0xC0 | 2, {0xAA, 0xBB});
    // The inner event is split across two channel-5 fragments; once reassembled it is examined
    // again and yields 0xAA 0xBB on channel 2, while the single-fragment Command Complete goes up
    // as channel 5.
    transport.receive_bytes(PDU_CHANNEL_HCI,
                            tunnel_event(0x40 | 5, {inner.begin(), inner.begin() + 2}));
    transport.receive_bytes(PDU_CHANNEL_HCI,
                            tunnel_event(0x80 | 5, {inner.begin() + 2, inner.end()}));
    const std::vector<uint8_t> reset_done = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0xC0 | 5, reset_done));
    EXPECT_EQ(sinks.take_packets(),
              (std::vector<ReceivedPacket>{{2, {0xAA, 0xBB}}, {5, reset_done}}));
}

TEST_F(TunnelTest, ANestedFirstFragmentForChannelFiveDoesNotDisturbTheMessageBeingDelivered) {
    // The outer channel-5 message is a first fragment for channel 5 itself,
    // which empties the very buffer the outer message came from.
    const std::vector<uint8_t> inner = tunnel_event(0x40 | 5, {0x11, 0x22});
    // The reassembled outer message is a channel-5 first fragment holding 0x11 0x22. Examining it
    // clears channel 5's buffer while the outer message is delivered from a copy, and the later
    // last fragment completes 0x11 0x22 0x33.
    transport.receive_bytes(PDU_CHANNEL_HCI,
                            tunnel_event(0x40 | 5, {inner.begin(), inner.begin() + 1}));
    transport.receive_bytes(PDU_CHANNEL_HCI,
                            tunnel_event(0x80 | 5, {inner.begin() + 1, inner.end()}));
    transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0x80 | 5, {0x33}));
    EXPECT_EQ(sinks.take_packets(), (std::vector<ReceivedPacket>{{5, {0x11, 0x22, 0x33}}}));
}

TEST_F(TunnelTest, AnOverlongMessageIsDroppedUntilTheNextFirstFragment) {
    const std::vector<uint8_t> slice(254, 0x5A);
    transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0x40 | 2, slice));
    // Slices are appended until one would take the total past kTunnelMaxMessage, which switches
    // channel 2 to discarding; the last fragment then delivers nothing.
    for (size_t total = slice.size(); total <= kTunnelMaxMessage; total += slice.size()) {
        transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(2, slice));
    }
    transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0x80 | 2, {1}));
    EXPECT_TRUE(sinks.take_packets().empty());
    // A new first fragment ends the discarding.
    transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0x40 | 2, {4}));
    transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0x80 | 2, {5}));
    EXPECT_EQ(sinks.take_packets(), (std::vector<ReceivedPacket>{{2, {4, 5}}}));
}

TEST_F(TunnelTest, StatusCodesReachTheStatusSink) {
    for (int code : {TRANSPORT_STATUS_UNEXPECTED_STATE, TRANSPORT_STATUS_SYNC_LOST,
                     TRANSPORT_STATUS_DEVICE_SHUT_DOWN}) {
        transport.status(code);
    }
    // Codes arrive unchanged and in the order they were reported.
    EXPECT_EQ(sinks.take_codes(), (std::vector<int>{0, 3, 5}));
}

TEST_F(TunnelTest, BaseDefaultsAnswerFalse) {
    Transport& t = transport;
    EXPECT_FALSE(t.set_sleep(true));
    EXPECT_FALSE(t.has_capability(1));
    EXPECT_FALSE(t.set_sco_rate(64000));
    EXPECT_STREQ(t.name(), "MemoryTransport");
}

TEST_F(TunnelTest, SendAndWaitReturnsWhenThePacketHasGone) {
    transport.set_raise_on_send(true);
    transport.send_and_wait(Pdu(PDU_CHANNEL_HCI, 3u), 60000);
    EXPECT_EQ(transport.sent_count(), 1u);
}

TEST_F(TunnelTest, SendAndWaitGivesUpAfterItsTimeOut) {
    transport.set_raise_on_send(false);
    // With no raise, the wait ends only through its 20 ms time-out, and the packet has still been
    // sent.
    transport.send_and_wait(Pdu(PDU_CHANNEL_HCI, 3u), 20);
    EXPECT_EQ(transport.sent_count(), 1u);
}

TEST_F(TunnelTest, SendAndWaitLowersTheNodeAnEarlierPacketLeftRaised) {
    transport.set_raise_on_send(true);
    // Without the lower in send_and_wait, this raise would make the next wait return at once.
    transport.send(Pdu(PDU_CHANNEL_HCI, 3u));  // leaves the sent node raised
    transport.set_raise_on_send(false);
    std::atomic<bool> returned{false};
    std::thread t([&] {
        transport.send_and_wait(Pdu(PDU_CHANNEL_HCI, 3u), 60000);
        returned = true;
    });
    // After 30 ms the call must still be waiting; packet_gone then ends it.
    platform::sleep_milliseconds(30);
    EXPECT_FALSE(returned);
    transport.packet_gone();
    t.join();
    EXPECT_TRUE(returned);
}
