/*
 * Runs an H4DSTransport over one end of a socket pair, with an H4DSStack in the controller role on
 * the other end. The tests check channel routing and tunnelling in both directions, that
 * send_and_wait ends on hand-over or drop, that close can be repeated, and that a hung-up peer is
 * reported as a stream error. Both stacks run their own threads, so results are polled with
 * eventually.
 */
#include "transports/h4ds/h4ds_transport.h"

#include <gtest/gtest.h>

#include "runtime/testing/eventually.h"
#include "transports/core/testing/recording_sinks.h"
#include "transports/h4ds/h4ds_transport_config.h"
#include "transports/h4ds/testing/stack_pair.h"

namespace {

using h4ds_testing::LockedRecorder;
using runtime_testing::eventually;
using Bytes = std::vector<uint8_t>;

// An H4DS transport over one end of a socket pair, a controller's stack on
// the other.
class H4DSTransportTest : public ::testing::Test {
  protected:
    void make(bool tunnel) {
        // The transport constructor reads only tunnel and burst_ms from this configuration; its
        // stream comes from the socket pair below, so the port path is never opened.
        config = new H4DSTransportConfig(L"\\\\.\\pipe\\qnt9", 115200, tunnel, 10);
        add_ref(config);
        int far = -1;
        ByteStream* stream = h4ds_testing::socket_stream(&far);
        add_ref(stream);
        transport = new H4DSTransport(config, stream, sinks.sinks());
        // Drops the test's own reference now that the transport has been given the stream.
        release(stream);
        chip = std::make_unique<H4DSStack>(new ByteStream(new FdDevice(far, "chip")),
                                           &chip_recorder, 10, H4Side::controller);
        ASSERT_TRUE(chip->start());
    }
    // Deletes the transport first, whose destructor closes its stack, then the chip's stack, and
    // last the config reference taken in make.
    void TearDown() override {
        delete transport;
        chip.reset();
        release(config);
    }

    H4DSTransportConfig* config = nullptr;
    H4DSTransport* transport = nullptr;
    RecordingSinks sinks;
    LockedRecorder chip_recorder;
    std::unique_ptr<H4DSStack> chip;
};

TEST_F(H4DSTransportTest, CarriesChannelsFiveToSevenAndTunnelsTheRest) {
    make(true);
    EXPECT_STREQ(transport->name(), "H4DSTransport");
    // Before open the stack is not usable, so wait_ready is false.
    EXPECT_FALSE(transport->wait_ready(0));
    ASSERT_TRUE(transport->open());
    // wait_ready answers at once without waiting, so the test polls it until the link is up.
    ASSERT_TRUE(eventually([&] { return transport->wait_ready(0); }));
    const Bytes cmd = {0x03, 0x0C, 0x00};
    const Bytes data = {0x01, 0x20, 0x01, 0x00, 0x55};
    const Bytes sco = {0x02, 0x00, 0x01, 0x66};
    const Bytes vx = {0x11, 0x22};
    transport->send(Pdu(PDU_CHANNEL_HCI, cmd.data(), 3));
    transport->send(Pdu(PDU_CHANNEL_ACL, data.data(), 5));
    transport->send(Pdu(PDU_CHANNEL_SCO, sco.data(), 4));
    // VXCMD is not HCI, ACL or SCO, so send passes it to tunnel_send, which make(true) enabled.
    transport->send(Pdu(PDU_CHANNEL_VXCMD, vx.data(), 2));
    ASSERT_TRUE(eventually([&] { return chip_recorder.packet_count() == 4; }));
    const auto got = chip_recorder.packets();
    EXPECT_EQ(got[0], (std::pair<int, Bytes>{PDU_CHANNEL_HCI, cmd}));
    EXPECT_EQ(got[1], (std::pair<int, Bytes>{PDU_CHANNEL_ACL, data}));
    EXPECT_EQ(got[2], (std::pair<int, Bytes>{PDU_CHANNEL_SCO, sco}));
    // The vendor command 0xFC00 with one fragment for channel 2.
    EXPECT_EQ(got[3],
              (std::pair<int, Bytes>{PDU_CHANNEL_HCI, {0x00, 0xFC, 0x03, 0xC2, 0x11, 0x22}}));

    // Back from the chip: an event, ACL data, and a tunnelled channel-2 packet.
    const Bytes event = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    chip->send_event(Pdu(PDU_CHANNEL_HCI, event.data(), 6));
    chip->send_acl(Pdu(PDU_CHANNEL_ACL, data.data(), 5));
    const Bytes tunnelled = {0xFF, 0x03, 0xC2, 0x33, 0x44};
    chip->send_event(Pdu(PDU_CHANNEL_HCI, tunnelled.data(), 5));
    std::vector<ReceivedPacket> received;
    // take_packets empties the sink on each call, so packets are gathered in received across polls
    // until all three have arrived.
    ASSERT_TRUE(eventually([&] {
        for (auto& p : sinks.take_packets())
            received.push_back(p);
        return received.size() == 3;
    }));
    EXPECT_EQ(received[0], (ReceivedPacket{PDU_CHANNEL_HCI, event}));
    EXPECT_EQ(received[1], (ReceivedPacket{PDU_CHANNEL_ACL, data}));
    EXPECT_EQ(received[2], (ReceivedPacket{PDU_CHANNEL_VXCMD, {0x33, 0x44}}));
    // A normal run reports no status codes.
    EXPECT_TRUE(sinks.take_codes().empty());
}

TEST_F(H4DSTransportTest, SendAndWaitEndsWhenThePacketIsHandedOverOrDropped) {
    make(false);
    ASSERT_TRUE(transport->open());
    ASSERT_TRUE(eventually([&] { return transport->wait_ready(0); }));
    const Bytes cmd = {0x03, 0x0C, 0x00};
    // Waits for the link and a wake-up, well within the time-out.
    transport->send_and_wait(Pdu(PDU_CHANNEL_HCI, cmd.data(), 3), 60000);
    EXPECT_TRUE(eventually([&] { return chip_recorder.packet_count() == 1; }));
    transport->close();
    transport->close();  // again: nothing more
    // After close the stack no longer reports itself usable.
    EXPECT_FALSE(transport->wait_ready(0));
    // After close the packet is dropped at once, which ends the wait at once.
    transport->send_and_wait(Pdu(PDU_CHANNEL_HCI, cmd.data(), 3), 60000);
}

TEST_F(H4DSTransportTest, APeerThatHangsUpIsAStreamError) {
    make(false);
    ASSERT_TRUE(transport->open());
    ASSERT_TRUE(eventually([&] { return transport->wait_ready(0); }));
    chip.reset();  // closes the far end
    std::vector<int> codes;
    // The status comes from the transport's stack thread, so codes are gathered across polls until
    // the first one appears.
    ASSERT_TRUE(eventually([&] {
        for (int c : sinks.take_codes())
            codes.push_back(c);
        return !codes.empty();
    }));
    EXPECT_EQ(codes[0], TRANSPORT_STATUS_STREAM_ERROR);
    // Sends still end their waits: the packet stays queued until close.
    const Bytes cmd = {0x03, 0x0C, 0x00};
    transport->send(Pdu(PDU_CHANNEL_HCI, cmd.data(), 3));
    // Closing here drops the packet that is still queued before TearDown deletes the transport.
    transport->close();
}

}  // namespace
