/*
 * Drives H4Transport through a socket peer acting as the controller. RecordingSinks collects the
 * delivered packets and status codes. The tests cover channel mapping in both directions, the
 * tunnel, send_and_wait, the status codes for sync loss, stream errors and a port that comes back,
 * repeated close, and an open without a port.
 */
#include "transports/h4/h4_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/testing/eventually.h"
#include "transports/core/testing/recording_sinks.h"
#include "transports/devices/testing/pty_gap.h"
#include "transports/devices/testing/socket_peer.h"
#include "transports/h4/h4_transport_config.h"

namespace {

using Bytes = std::vector<uint8_t>;

using runtime_testing::eventually;

// An H4 transport over one end of a socket pair; the test is the controller.
class H4TransportTest : public ::testing::Test {
  protected:
    void make(bool tunnel) {
        config = new H4TransportConfig(PortHandle("\\\\.\\pipe\\qnt9"), tunnel);
        add_ref(config);
        ByteStream* stream = new ByteStream(peer.device());
        add_ref(stream);
        transport = new H4Transport(config, stream, sinks.sinks());
        // The stack took its own reference, so releasing the test's reference leaves the stream
        // with the stack.
        release(stream);
    }
    void TearDown() override {
        // The destructor closes the transport before the config is released.
        delete transport;
        release(config);
    }
    void peer_send(const Bytes& b) { peer.send(b); }
    Bytes peer_read(size_t want) { return peer.read(want); }

    transports_testing::SocketPeer peer;
    H4TransportConfig* config = nullptr;
    H4Transport* transport = nullptr;
    RecordingSinks sinks;
};

TEST_F(H4TransportTest, CarriesChannelsFiveToSevenNatively) {
    make(false);
    EXPECT_STREQ(transport->name(), "H4Transport");
    // Before open the stack is not running, so the transport is not ready.
    EXPECT_FALSE(transport->wait_ready(0));
    ASSERT_TRUE(transport->open());
    EXPECT_TRUE(transport->wait_ready(0));
    const uint8_t cmd[] = {0x03, 0x0C, 0x00};
    const uint8_t acl[] = {0x01, 0x20, 0x01, 0x00, 0x55};
    const uint8_t sco[] = {0x02, 0x00, 0x01, 0x66};
    transport->send(Pdu(PDU_CHANNEL_HCI, cmd, 3));
    transport->send(Pdu(PDU_CHANNEL_ACL, acl, 5));
    transport->send(Pdu(PDU_CHANNEL_SCO, sco, 4));
    // Without the tunnel another channel goes nowhere.
    transport->send(Pdu(PDU_CHANNEL_VXCMD, cmd, 3));
    // Type byte plus body for each packet: 01 and 3 command bytes, 02 and 5 ACL bytes, 03 and 4
    // SCO bytes, 15 bytes in all.
    Bytes want = {0x01, 0x03, 0x0C, 0x00, 0x02, 0x01, 0x20, 0x01,
                  0x00, 0x55, 0x03, 0x02, 0x00, 0x01, 0x66};
    EXPECT_EQ(peer_read(want.size()), want);
    // The channel-2 packet, sent last, would have come by now.
    transport->send(Pdu(PDU_CHANNEL_HCI, cmd, 3));
    // Exactly the new command follows, so nothing from the VXCMD packet reached the wire.
    EXPECT_EQ(peer_read(4), (Bytes{0x01, 0x03, 0x0C, 0x00}));
}

TEST_F(H4TransportTest, TunnelsOtherChannels) {
    make(true);
    ASSERT_TRUE(transport->open());
    const uint8_t vx[] = {0xAA, 0xBB};
    transport->send(Pdu(PDU_CHANNEL_VXCMD, vx, 2));
    // Seven bytes: the H4 command type 01, then the tunnel's packet, whose last two bytes are the
    // payload.
    Bytes want = {0x01, 0x00, 0xFC, 0x03, 0xC2, 0xAA, 0xBB};
    EXPECT_EQ(peer_read(want.size()), want);
}

TEST_F(H4TransportTest, DeliversByPacketType) {
    make(true);
    ASSERT_TRUE(transport->open());
    peer_send({0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00,  // event
               0x02, 0x01, 0x20, 0x01, 0x00, 0x77,        // ACL
               0x03, 0x02, 0x00, 0x01, 0x88,              // SCO
               0x04, 0xFF, 0x03, 0xC2, 0x01, 0x02});      // tunnelled packet for channel 2
    std::vector<ReceivedPacket> got;
    // take_packets drains what has come so far, so the calls are gathered across polls.
    ASSERT_TRUE(eventually([&] {
        auto more = sinks.take_packets();
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= 4;
    }));
    EXPECT_EQ(got[0], (ReceivedPacket{5, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}}));
    EXPECT_EQ(got[1], (ReceivedPacket{6, {0x01, 0x20, 0x01, 0x00, 0x77}}));
    EXPECT_EQ(got[2], (ReceivedPacket{7, {0x02, 0x00, 0x01, 0x88}}));
    EXPECT_EQ(got[3], (ReceivedPacket{2, {0x01, 0x02}}));
}

TEST_F(H4TransportTest, SendAndWaitEndsWhenThePacketIsWritten) {
    make(false);
    ASSERT_TRUE(transport->open());
    const uint8_t cmd[] = {0x03, 0x0C, 0x00};
    // With a wait far beyond the test's time-out, only the sent node ends it.
    transport->send_and_wait(Pdu(PDU_CHANNEL_HCI, cmd, 3), 600000);
    EXPECT_EQ(peer_read(4), (Bytes{0x01, 0x03, 0x0C, 0x00}));
}

TEST_F(H4TransportTest, StateCodesForSyncLossAndAStreamError) {
    make(false);
    ASSERT_TRUE(transport->open());
    // The leading 01 is refused as a sync loss, and the event 04 13 00 after it is delivered.
    // Exactly one SYNC_LOST code must follow.
    peer_send({0x01, 0x04, 0x13, 0x00});
    ASSERT_TRUE(eventually([&] { return !sinks.take_packets().empty(); }));
    EXPECT_EQ(sinks.take_codes(), (std::vector<int>{TRANSPORT_STATUS_SYNC_LOST}));
    peer.hang_up();
    std::vector<int> codes;
    ASSERT_TRUE(eventually([&] {
        auto more = sinks.take_codes();
        codes.insert(codes.end(), more.begin(), more.end());
        return !codes.empty();
    }));
    EXPECT_EQ(codes[0], TRANSPORT_STATUS_STREAM_ERROR);
}

// The far end of a quiet line goes away for 300 ms and comes back: the
// failure is reported once, then that the port is back, and packets go again.
TEST(H4TransportLine, AQuietLineThatComesBackIsReportedBack) {
    transports_testing::PtyGap line;
    H4TransportConfig* config = new H4TransportConfig(PortHandle("\\\\.\\pipe\\qnt9"), false);
    add_ref(config);
    RecordingSinks sinks;
    ByteStream* stream = new ByteStream(new FdDevice(line.take_master(), "pty"));
    add_ref(stream);
    auto transport = std::make_unique<H4Transport>(config, stream, sinks.sinks());
    release(stream);
    const int peer = line.take_peer();
    ASSERT_TRUE(transport->open());
    // The far end is gone for 300 ms. The test expects exactly STREAM_ERROR then PORT_BACK, and
    // then a command that reaches the peer.
    line.gap(300);
    std::vector<int> codes;
    ASSERT_TRUE(eventually([&] {
        auto more = sinks.take_codes();
        codes.insert(codes.end(), more.begin(), more.end());
        return codes.size() >= 2;
    }));
    EXPECT_EQ(codes, (std::vector<int>{TRANSPORT_STATUS_STREAM_ERROR, TRANSPORT_STATUS_PORT_BACK}));
    const uint8_t cmd[] = {0x03, 0x0C, 0x00};
    transport->send(Pdu(PDU_CHANNEL_HCI, cmd, 3));
    Bytes got;
    ASSERT_TRUE(eventually([&] {
        uint8_t buffer[16];
        const ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            got.insert(got.end(), buffer, buffer + n);
        return got.size() >= 4;
    }));
    EXPECT_EQ(got, (Bytes{0x01, 0x03, 0x0C, 0x00}));
    // The transport goes first; the config reference and the peer descriptor are freed after it.
    transport.reset();
    release(config);
    close(peer);
}

TEST_F(H4TransportTest, CloseDropsWhatIsQueuedAndMayBeRepeated) {
    make(false);
    ASSERT_TRUE(transport->open());
    Bytes big(4 << 20, 0x42);
    // 4 MiB that nobody reads keeps the first packet pending, so close has queued packets to drop.
    transport->send(Pdu(PDU_CHANNEL_ACL, big.data(), (uint32_t)big.size()));
    transport->send(Pdu(PDU_CHANNEL_ACL, big.data(), 10));
    transport->close();
    EXPECT_FALSE(transport->wait_ready(0));
    transport->close();
}

TEST(H4TransportOpen, FailsWithoutAPortAndReportsNothing) {
    RecordingSinks sinks;
    H4TransportConfig config(L"\\\\.\\com9999999", 115200, false);
    add_ref(&config);
    Transport* t = config.create_transport(sinks.sinks());
    // The port cannot be opened, so start fails before any status callback is set, and no code
    // reaches the sinks.
    EXPECT_FALSE(t->open());
    EXPECT_FALSE(t->wait_ready(1000));
    delete t;
    EXPECT_TRUE(sinks.take_codes().empty());
}

}  // namespace
