#include "transports/vxsp/vxsp_transport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <vector>

#include "runtime/testing/eventually.h"
#include "runtime/testing/fake_clock.h"
#include "transports/devices/testing/fault_relay.h"
#include "transports/devices/testing/pty_gap.h"
#include "transports/devices/testing/socket_peer.h"
#include "transports/vxsp/testing/frames.h"
#include "transports/vxsp/testing/transport_end.h"

namespace vxsp_testing {
namespace {

using Bytes = std::vector<uint8_t>;
using runtime_testing::eventually;

struct Pair {
    int fds[2];
    Pair() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            std::abort();
    }
};

// Waits until the sinks hold n packets; returns them.
std::vector<ReceivedPacket> take(RecordingSinks& sinks, size_t n) {
    std::vector<ReceivedPacket> got;
    eventually([&] {
        auto more = sinks.take_packets();
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= n;
    });
    return got;
}

// Opens both ends and waits for the link.
void link_up(TransportEnd& a, TransportEnd& b) {
    ASSERT_TRUE(a.transport->open());
    ASSERT_TRUE(b.transport->open());
    ASSERT_TRUE(a.transport->wait_ready(runtime_testing::kHangBoundMs));
    ASSERT_TRUE(b.transport->wait_ready(runtime_testing::kHangBoundMs));
}

TEST(VXSPTransport, TwoEndsLinkUpAndCarryTheirChannels) {
    Pair p;
    TransportEnd host(p.fds[0]), chip(p.fds[1]);
    EXPECT_STREQ(host.transport->name(), "VXSPTransport");
    EXPECT_FALSE(host.transport->wait_ready(0));
    link_up(host, chip);
    const uint8_t cmd[] = {0x03, 0x0C, 0x00};
    const uint8_t acl[] = {0x01, 0x20, 0x01, 0x00, 0x55};
    const uint8_t sco[] = {0x02, 0x00, 0x01, 0x66};
    const uint8_t vx[] = {0x10, 0x20};
    host.transport->send(Pdu(PDU_CHANNEL_HCI, cmd, 3));
    host.transport->send(Pdu(PDU_CHANNEL_ACL, acl, 5));
    host.transport->send(Pdu(PDU_CHANNEL_SCO, sco, 4));
    host.transport->send(Pdu(PDU_CHANNEL_VXCMD, vx, 2));  // natively, no tunnel
    auto got = take(chip.sinks, 4);
    ASSERT_EQ(got.size(), 4u);
    // SCO is unreliable and may overtake; sort by channel.
    std::sort(got.begin(), got.end(), [](const ReceivedPacket& a, const ReceivedPacket& b) {
        return a.channel < b.channel;
    });
    EXPECT_EQ(got[0], (ReceivedPacket{2, Bytes(vx, vx + 2)}));
    EXPECT_EQ(got[1], (ReceivedPacket{5, Bytes(cmd, cmd + 3)}));
    EXPECT_EQ(got[2], (ReceivedPacket{6, Bytes(acl, acl + 5)}));
    EXPECT_EQ(got[3], (ReceivedPacket{7, Bytes(sco, sco + 4)}));
    const uint8_t event[] = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    chip.transport->send(Pdu(PDU_CHANNEL_HCI, event, 6));
    auto back = take(host.sinks, 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], (ReceivedPacket{5, Bytes(event, event + 6)}));
    EXPECT_TRUE(host.sinks.take_codes().empty());
}

TEST(VXSPTransport, ChannelsOutsideTheBoundsGoThroughTheTunnelOnlyWhenAsked) {
    for (bool tunnel : {false, true}) {
        Pair p;
        TransportEnd::Options o;
        o.tunnel = tunnel;
        TransportEnd host(p.fds[0], o), chip(p.fds[1]);
        ASSERT_TRUE(host.transport->open());
        ASSERT_TRUE(chip.transport->open());
        ASSERT_TRUE(host.transport->wait_ready(runtime_testing::kHangBoundMs));
        const uint8_t data[] = {0xAA, 0xBB};
        host.transport->send(Pdu(0, data, 2));
        host.transport->send(Pdu(16, data, 2));
        const uint8_t marker[] = {0x01};
        host.transport->send(Pdu(PDU_CHANNEL_VXCMD, marker, 1));
        auto got = take(chip.sinks, tunnel ? 3 : 1);
        if (tunnel) {
            ASSERT_EQ(got.size(), 3u);
            EXPECT_EQ(got[0], (ReceivedPacket{5, {0x00, 0xFC, 0x03, 0xC0, 0xAA, 0xBB}}));
            EXPECT_EQ(got[1], (ReceivedPacket{5, {0x00, 0xFC, 0x03, 0xD0, 0xAA, 0xBB}}));
            EXPECT_EQ(got[2], (ReceivedPacket{2, {0x01}}));
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], (ReceivedPacket{2, {0x01}}));
        }
    }
}

// Reads frames from the peer's end until one matches; false after a while.
struct FrameReader {
    transports_testing::SocketPeer& peer;
    VxspFrameParser parser;
    std::vector<Bytes> frames;  // every frame seen, as bytes on the wire

    bool until(const Bytes& wanted) {
        return eventually([&] {
            for (uint8_t b : peer.drain()) {
                if (parser.push(b) == VxspFrameParser::Event::frame) {
                    frames.push_back(
                        frame(parser.header(),
                              Bytes(parser.payload(), parser.payload() + parser.length())));
                    if (frames.back() == wanted)
                        return true;
                }
            }
            return false;
        });
    }
};

// The host end against a peer written by hand: every byte is checked.
TEST(VXSPTransport, HandshakeAndAcknowledgementAgainstKnownBytes) {
    transports_testing::SocketPeer peer;
    TransportEnd host(peer.device(), {});
    ASSERT_TRUE(host.transport->open());
    const Bytes sync = {0xC0, 0x40, 0x41, 0x00, 0x7E, 0xDA, 0xDC, 0xED, 0xED, 0xA9, 0x7A, 0xC0};
    EXPECT_EQ(peer.read(sync.size()), sync);
    FrameReader reader{peer, {}, {}};
    peer.send(link_frame(kVxspSyncResponse));
    ASSERT_TRUE(reader.until(link_frame(kVxspConf)));
    EXPECT_FALSE(host.transport->wait_ready(0));
    peer.send(link_frame(kVxspConfResponse));
    ASSERT_TRUE(host.transport->wait_ready(runtime_testing::kHangBoundMs));
    for (const Bytes& f : reader.frames)
        EXPECT_TRUE(f == sync || f == link_frame(kVxspConf));

    // A reliable event, sequence 0: delivered, then acknowledged alone (ack 1).
    const Bytes event = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    peer.send(frame(header(0, 0, true, true, 5, 6), event));
    const Bytes ack1 = {0xC0, 0x48, 0x00, 0x00, 0xB7};
    ASSERT_TRUE(reader.until(frame(header(0, 1, true, false, 0, 0))));
    EXPECT_TRUE(std::equal(ack1.begin(), ack1.end(), reader.frames.back().begin()));
    auto got = take(host.sinks, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (ReceivedPacket{5, event}));

    // Garbage, then a frame with a bad CRC (dropped, not acknowledged), then
    // the same packet whole.
    peer.send(Bytes{0x01, 0x02, 0xDB, 0x33, 0x99});
    Bytes bad = frame(header(1, 0, true, true, 5, 6), event);
    bad[bad.size() - 2] ^= 0x01;
    peer.send(bad);
    peer.send(frame(header(1, 0, true, true, 5, 6), event));
    ASSERT_TRUE(reader.until(frame(header(0, 2, true, false, 0, 0))));
    got = take(host.sinks, 1);
    EXPECT_EQ(got.size(), 1u);

    // The host's own data: sequence 0, carrying ack 2.
    const uint8_t acl[] = {0x01, 0x20, 0x01, 0x00, 0xC0};
    host.transport->send(Pdu(PDU_CHANNEL_ACL, acl, 5));
    ASSERT_TRUE(reader.until(frame(header(0, 2, true, true, 6, 5), Bytes(acl, acl + 5))));
}

// A peer that links up and then acknowledges nothing: the 20th expiry of the
// retransmit timer is reported as state 2, once however long the silence
// lasts, and the packet goes on being sent. Once the peer acknowledges, the
// next silence is reported again. The timers' clock is moved by the test; a
// byte of garbage from the peer wakes the stack to look at it.
TEST(VXSPTransport, ASilentPeerIsReportedOnceUntilItAcknowledgesAgain) {
    runtime_testing::FakeClock clock;
    transports_testing::SocketPeer peer;
    TransportEnd host(peer.device(), {});
    VxspFrameParser parser;
    // Waits for that frame from the host, moving the clock by step each round.
    auto comes = [&](const Bytes& wanted, int step) {
        for (int i = 0; i < 500; ++i) {
            for (uint8_t b : peer.drain()) {
                if (parser.push(b) == VxspFrameParser::Event::frame &&
                    frame(parser.header(),
                          Bytes(parser.payload(), parser.payload() + parser.length())) == wanted)
                    return true;
            }
            clock.advance(step);
            peer.send(Bytes{0x00});
            pollfd p{peer.fd(), POLLIN, 0};
            poll(&p, 1, 10);
        }
        return false;
    };
    ASSERT_TRUE(host.transport->open());
    ASSERT_TRUE(comes(link_frame(kVxspSync), 0));
    peer.send(link_frame(kVxspSyncResponse));
    ASSERT_TRUE(comes(link_frame(kVxspConf), 50));
    peer.send(link_frame(kVxspConfResponse));
    ASSERT_TRUE(host.transport->wait_ready(runtime_testing::kHangBoundMs));
    std::vector<int> codes;
    auto limit_reports = [&] {
        auto more = host.sinks.take_codes();
        codes.insert(codes.end(), more.begin(), more.end());
        return std::count(codes.begin(), codes.end(), TRANSPORT_STATUS_RETRANSMIT_LIMIT);
    };
    // Sends one packet and lets it go unanswered through so many expiries,
    // one at a time: the same frame comes again after each.
    auto unanswered = [&](uint8_t seq, uint8_t ack, uint8_t tag, int expiries) {
        const uint8_t acl[] = {0x01, 0x20, 0x01, 0x00, tag};
        host.transport->send(Pdu(PDU_CHANNEL_ACL, acl, 5));
        const Bytes data = frame(header(seq, ack, true, true, 6, 5), Bytes(acl, acl + 5));
        ASSERT_TRUE(comes(data, 0));
        for (int i = 1; i <= expiries; ++i) {
            clock.advance(250);
            ASSERT_TRUE(comes(data, 0)) << i;
        }
    };
    unanswered(0, 0, 0x77, 19);
    EXPECT_EQ(limit_reports(), 0);
    // The 20th expiry is told; 60 more (three more limits) are not.
    const Bytes first = frame(header(0, 0, true, true, 6, 5), Bytes{0x01, 0x20, 0x01, 0x00, 0x77});
    for (int i = 0; i < 61; ++i) {
        clock.advance(250);
        ASSERT_TRUE(comes(first, 0)) << i;
        if (i == 0) {
            ASSERT_TRUE(eventually([&] { return limit_reports() == 1; }));
        }
    }
    EXPECT_EQ(limit_reports(), 1);
    // The peer answers: it acknowledges (ack 1) with an event of its own,
    // which is delivered after the acknowledgement was taken.
    const Bytes event = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    peer.send(frame(header(0, 1, true, true, 5, 6), event));
    ASSERT_EQ(take(host.sinks, 1).size(), 1u);
    // Silent again (its event acknowledged in every frame): told once more.
    unanswered(1, 1, 0x78, 20);
    ASSERT_TRUE(eventually([&] { return limit_reports() == 2; }));
    for (int code : codes)
        EXPECT_EQ(code, TRANSPORT_STATUS_RETRANSMIT_LIMIT);
}

TEST(VXSPTransport, APeerThatNeverAnswersLeavesTheLinkDown) {
    transports_testing::SocketPeer peer;
    TransportEnd host(peer.device(), {});
    ASSERT_TRUE(host.transport->open());
    const uint8_t cmd[] = {0x03, 0x0C, 0x00};
    for (int i = 0; i < 20; ++i)
        host.transport->send(Pdu(PDU_CHANNEL_HCI, cmd, 3));
    // Only syncs go, every 300 ms: after the second the link is still down.
    const Bytes sync = link_frame(kVxspSync);
    Bytes wire;
    ASSERT_TRUE(eventually([&] {
        const Bytes more = peer.drain();
        wire.insert(wire.end(), more.begin(), more.end());
        return wire.size() >= 2 * sync.size();
    }));
    EXPECT_FALSE(host.transport->wait_ready(0));
    for (size_t at = 0; at + sync.size() <= wire.size(); at += sync.size())
        EXPECT_EQ(Bytes(wire.begin() + at, wire.begin() + at + sync.size()), sync);
    // Teardown with every send still posted frees it (AddressSanitizer checks).
}

TEST(VXSPTransport, AClosedPortIsReportedOnce) {
    transports_testing::SocketPeer peer;
    TransportEnd host(peer.device(), {});
    ASSERT_TRUE(host.transport->open());
    peer.hang_up();
    std::vector<int> codes;
    ASSERT_TRUE(eventually([&] {
        codes = host.sinks.take_codes();
        return !codes.empty();
    }));
    EXPECT_EQ(codes, std::vector<int>{TRANSPORT_STATUS_STREAM_ERROR});
    // A stack that kept failing would have reported again by the time its
    // thread has ended.
    host.transport->close();
    EXPECT_TRUE(host.sinks.take_codes().empty());
}

// The chip's end starts again on the same line while the host's link is up
// and busy: the host reports it, establishes the link anew with it, and the
// two carry packets both ways again. What the old chip never acknowledged
// does not reach the new one.
TEST(VXSPTransport, APeerRestartIsReportedAndTheLinkComesUpAgain) {
    Pair p;
    TransportEnd host(p.fds[0]);
    auto chip = std::make_unique<TransportEnd>(dup(p.fds[1]));
    ASSERT_TRUE(host.transport->open());
    ASSERT_TRUE(chip->transport->open());
    ASSERT_TRUE(host.transport->wait_ready(runtime_testing::kHangBoundMs));
    Bytes acl(300, 0x42);
    for (int i = 0; i < 50; ++i)
        host.transport->send(Pdu(PDU_CHANNEL_ACL, acl.data(), uint32_t(acl.size())));
    chip.reset();  // mid-transfer
    chip = std::make_unique<TransportEnd>(p.fds[1]);
    ASSERT_TRUE(chip->transport->open());
    ASSERT_TRUE(eventually([&] {
        auto codes = host.sinks.take_codes();
        return std::find(codes.begin(), codes.end(), TRANSPORT_STATUS_PEER_RESTARTED) !=
               codes.end();
    }));
    ASSERT_TRUE(chip->transport->wait_ready(runtime_testing::kHangBoundMs));
    ASSERT_TRUE(host.transport->wait_ready(runtime_testing::kHangBoundMs));
    const uint8_t cmd[] = {0x03, 0x0C, 0x00};
    const uint8_t event[] = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    host.transport->send(Pdu(PDU_CHANNEL_HCI, cmd, sizeof cmd));
    chip->transport->send(Pdu(PDU_CHANNEL_HCI, event, sizeof event));
    auto at_chip = take(chip->sinks, 1);
    auto at_host = take(host.sinks, 1);
    ASSERT_EQ(at_chip.size(), 1u);
    EXPECT_EQ(at_chip[0], (ReceivedPacket{PDU_CHANNEL_HCI, Bytes(cmd, cmd + sizeof cmd)}));
    ASSERT_FALSE(at_host.empty());
    EXPECT_EQ(at_host.back(),
              (ReceivedPacket{PDU_CHANNEL_HCI, Bytes(event, event + sizeof event)}));
    host.transport->close();
    chip->transport->close();
}

// The far end of the line goes away for 400 ms and comes back, the peer's
// engine still running: the failure is reported once, then that the port is
// back, and the link carries on in both directions.
TEST(VXSPTransport, ALineThatGoesAndComesBackIsReportedOnceAndCarriesOn) {
    transports_testing::PtyGap line;
    TransportEnd host(new FdDevice(line.take_master(), "pty"), {});
    TransportEnd chip(line.take_peer());
    link_up(host, chip);
    line.gap(400);
    ASSERT_TRUE(eventually([&] { return line.gaps_over() == 1; }));
    const uint8_t cmd[] = {0x03, 0x0C, 0x00};
    const uint8_t event[] = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    host.transport->send(Pdu(PDU_CHANNEL_HCI, cmd, sizeof cmd));
    chip.transport->send(Pdu(PDU_CHANNEL_HCI, event, sizeof event));
    auto at_chip = take(chip.sinks, 1);
    auto at_host = take(host.sinks, 1);
    ASSERT_EQ(at_chip.size(), 1u);
    ASSERT_EQ(at_host.size(), 1u);
    EXPECT_EQ(at_chip[0].bytes, Bytes(cmd, cmd + sizeof cmd));
    EXPECT_EQ(at_host[0].bytes, Bytes(event, event + sizeof event));
    EXPECT_EQ(host.sinks.take_codes(),
              (std::vector<int>{TRANSPORT_STATUS_STREAM_ERROR, TRANSPORT_STATUS_PORT_BACK}));
    host.transport->close();
    chip.transport->close();
}

// A restarted peer syncs until it is answered: one restart is one report,
// however many of its syncs arrive, and the host answers them as it
// establishes the link anew.
TEST(VXSPTransport, ARestartedPeerIsReportedOnceWhileItKeepsSyncing) {
    transports_testing::SocketPeer peer;
    TransportEnd host(peer.device(), {});
    ASSERT_TRUE(host.transport->open());
    const Bytes sync = link_frame(kVxspSync);
    const Bytes sync_response = link_frame(kVxspSyncResponse);
    const Bytes conf_response = link_frame(kVxspConfResponse);
    // Played by hand: answer the host's SYNC and CONF.
    peer.send(sync_response);
    peer.send(conf_response);
    ASSERT_TRUE(host.transport->wait_ready(runtime_testing::kHangBoundMs));
    peer.drain();
    for (int i = 0; i < 8; ++i)
        peer.send(sync);
    std::vector<int> codes;
    auto gather = [&] {
        auto more = host.sinks.take_codes();
        codes.insert(codes.end(), more.begin(), more.end());
    };
    ASSERT_TRUE(eventually([&] {
        gather();
        return !codes.empty();
    }));
    // The SYNCs are answered, and once the host has its own SYNC answered
    // too, a CONF is.
    Bytes wire;
    auto until = [&](const Bytes& part) {
        return eventually([&] {
            const Bytes more = peer.drain();
            wire.insert(wire.end(), more.begin(), more.end());
            return std::search(wire.begin(), wire.end(), part.begin(), part.end()) != wire.end();
        });
    };
    ASSERT_TRUE(until(sync_response));
    ASSERT_TRUE(until(sync));
    peer.send(sync_response);
    peer.send(link_frame(kVxspConf));
    ASSERT_TRUE(until(conf_response));
    gather();
    EXPECT_EQ(codes, std::vector<int>{TRANSPORT_STATUS_PEER_RESTARTED});
}

// Sends waiting for the window hold every record this direction may take,
// and the peer acknowledges none of them (it has gone, or has restarted):
// its link messages are still answered and a restart is still seen, since
// the answer must not wait for an acknowledgement that cannot come.
TEST(VXSPTransport, LinkMessagesAreAnsweredWhileUnacknowledgedSendsHoldTheRecords) {
    transports_testing::SocketPeer peer;
    TransportEnd host(peer.device(), {});
    ASSERT_TRUE(host.transport->open());
    FrameReader reader{peer, {}, {}};
    ASSERT_TRUE(reader.until(link_frame(kVxspSync)));
    peer.send(link_frame(kVxspSyncResponse));
    ASSERT_TRUE(reader.until(link_frame(kVxspConf)));
    peer.send(link_frame(kVxspConfResponse));
    ASSERT_TRUE(host.transport->wait_ready(runtime_testing::kHangBoundMs));
    const Bytes acl(300, 0x42);
    for (int i = 0; i < 50; ++i)
        host.transport->send(Pdu(PDU_CHANNEL_ACL, acl.data(), uint32_t(acl.size())));
    // The whole window (4) is out: the sends behind it hold the other records.
    ASSERT_TRUE(reader.until(frame(header(3, 0, true, true, 6, 300), acl)));
    peer.send(link_frame(kVxspConf));
    EXPECT_TRUE(reader.until(link_frame(kVxspConfResponse)));
    peer.send(link_frame(kVxspSync));
    std::vector<int> codes;
    EXPECT_TRUE(eventually([&] {
        auto more = host.sinks.take_codes();
        codes.insert(codes.end(), more.begin(), more.end());
        return !codes.empty();
    }));
    EXPECT_EQ(codes, std::vector<int>{TRANSPORT_STATUS_PEER_RESTARTED});
}

// A sink that takes nothing more while its room is closed.
class NarrowSink : public PacketSink {
  public:
    void receive(int channel, const uint8_t* data, int length) override {
        std::lock_guard<std::mutex> g(mutex);
        got.push_back({channel, Bytes(data, data + length)});
    }
    bool has_room() override { return room.load(); }
    void set_room_callback(RoomFunction f, void* c) override {
        std::lock_guard<std::mutex> g(mutex);
        callback = f;
        context = c;
    }
    void open_room() {
        room = true;
        RoomFunction f;
        void* c;
        {
            std::lock_guard<std::mutex> g(mutex);
            f = callback;
            c = context;
        }
        if (f)
            f(c);
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mutex);
        return got.size();
    }

    std::atomic<bool> room{false};
    std::mutex mutex;
    std::vector<ReceivedPacket> got;
    RoomFunction callback = nullptr;
    void* context = nullptr;
};

TEST(VXSPTransport, AFullUpperLayerHoldsThePeerBackAndLosesNothing) {
    Pair p;
    NarrowSink narrow;
    auto end = std::make_unique<TransportEnd>(p.fds[0], TransportEnd::Options{}, &narrow);
    TransportEnd chip(p.fds[1]);
    link_up(*end, chip);
    std::vector<ReceivedPacket> sent;
    for (int i = 0; i < 50; ++i) {
        Bytes acl(200, uint8_t(i));
        sent.push_back({PDU_CHANNEL_ACL, acl});
        chip.transport->send(Pdu(PDU_CHANNEL_ACL, acl.data(), uint32_t(acl.size())));
    }
    // One packet is under way when the room is found closed; it is delivered.
    ASSERT_TRUE(eventually([&] { return narrow.count() == 1; }));
    narrow.open_room();
    ASSERT_TRUE(eventually([&] { return narrow.count() == 50; }));
    EXPECT_EQ(narrow.got, sent);
    end.reset();
}

TEST(VXSPTransport, DeletingWhileBuffersAreHeldBackFreesThem) {
    Pair p;
    NarrowSink narrow;
    auto end = std::make_unique<TransportEnd>(p.fds[0], TransportEnd::Options{}, &narrow);
    TransportEnd chip(p.fds[1]);
    link_up(*end, chip);
    const uint8_t a[] = {1}, b[] = {2};
    chip.transport->send(Pdu(PDU_CHANNEL_HCI, a, 1));
    chip.transport->send(Pdu(PDU_CHANNEL_ACL, b, 1));
    // Each channel's buffer is held after its packet.
    ASSERT_TRUE(eventually([&] { return narrow.count() == 2; }));
    end.reset();  // AddressSanitizer finds a held record left behind
}

TEST(VXSPTransport, ClosingTwiceAndDeletingUnopenedAreHarmless) {
    Pair p;
    TransportEnd unopened(p.fds[0]);
    unopened.transport->close();
    TransportEnd end(p.fds[1]);
    ASSERT_TRUE(end.transport->open());
    end.transport->close();
    end.transport->close();
}

// Packets of random sizes on two channels both ways through a relay that
// damages frames: each arrives once, in order.
TEST(VXSPTransport, PacketsSurviveADamagingRelay) {
    for (bool crc : {true, false}) {
        transports_testing::FaultRates rates;
        rates.frame_delimiter = kVxspDelimiter;
        rates.drop_frame = 0.01;
        rates.duplicate_frame = 0.01;
        if (crc)
            rates.corrupt_frame = 0.01;
        transports_testing::FaultRelay relay(rates, rates, 21);
        TransportEnd::Options o;
        o.crc = crc;
        TransportEnd a(relay.take_end_a(), o), b(relay.take_end_b(), o);
        ASSERT_TRUE(a.transport->open());
        ASSERT_TRUE(b.transport->open());
        ASSERT_TRUE(a.transport->wait_ready(runtime_testing::kHangBoundMs));
        ASSERT_TRUE(b.transport->wait_ready(runtime_testing::kHangBoundMs));
        std::mt19937 rng(crc ? 1 : 2);
        std::vector<ReceivedPacket> to_b, to_a;
        for (int i = 0; i < 600; ++i) {
            Bytes data(1 + rng() % 1021);
            for (auto& x : data)
                x = uint8_t(rng());
            const int ch = i % 2 ? PDU_CHANNEL_ACL : PDU_CHANNEL_HCI;
            Pdu pdu(ch, data.data(), uint32_t(data.size()));
            if (i % 3 == 0) {
                to_a.push_back({ch, data});
                b.transport->send(pdu);
            } else {
                to_b.push_back({ch, data});
                a.transport->send(pdu);
            }
        }
        auto got_b = take(b.sinks, to_b.size());
        auto got_a = take(a.sinks, to_a.size());
        EXPECT_EQ(got_b, to_b) << "crc " << crc;
        EXPECT_EQ(got_a, to_a) << "crc " << crc;
        EXPECT_GT(relay.counts(0).frames_dropped, 0u);
    }
}

}  // namespace
}  // namespace vxsp_testing
