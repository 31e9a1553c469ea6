#include "transports/h5/h5_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "runtime/testing/eventually.h"
#include "transports/core/testing/recording_sinks.h"
#include "transports/devices/testing/pty_gap.h"
#include "transports/h5/h5_transport_config.h"
#include "transports/h5/testing/h5_controller_end.h"

namespace {

using h5_testing::ControllerEnd;
using h5_testing::Received;
using runtime_testing::eventually;
using Bytes = std::vector<uint8_t>;

// Counts the stack's reports of packets gone, passing each on.
class CountingH5Transport : public H5Transport {
  public:
    using H5Transport::H5Transport;
    void packet_sent(int n) override {
        ++sent_reports;
        H5Transport::packet_sent(n);
    }
    void packet_sent_acl(int n) override {
        ++sent_reports;
        H5Transport::packet_sent_acl(n);
    }
    void packet_sent_sco(int n) override {
        ++sent_reports;
        H5Transport::packet_sent_sco(n);
    }
    void packet_sent_hci(int n) override {
        ++sent_reports;
        H5Transport::packet_sent_hci(n);
    }

    std::atomic<int> sent_reports{0};
};

// An H5 transport over one end of a socket pair, a controller-side stack on
// the other.
class H5TransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        controller = std::make_unique<ControllerEnd>(sv[1]);
        config = new H5TransportConfig(L"\\\\.\\com9999999", 115200, true);
        add_ref(config);
        ByteStream* stream = new ByteStream(new FdDevice(sv[0], "host"));
        add_ref(stream);
        transport = std::make_unique<CountingH5Transport>(config, stream, sinks.sinks());
        release(stream);
    }
    void TearDown() override {
        transport.reset();
        controller.reset();
        release(config);
    }
    void bring_up() {
        ASSERT_TRUE(controller->start());
        ASSERT_TRUE(transport->open());
        ASSERT_TRUE(transport->wait_ready(runtime_testing::kHangBoundMs));
    }

    RecordingSinks sinks;
    std::unique_ptr<ControllerEnd> controller;
    H5TransportConfig* config = nullptr;
    std::unique_ptr<CountingH5Transport> transport;
};

TEST_F(H5TransportTest, ComesUpWithTheConfiguredLink) {
    EXPECT_STREQ(transport->name(), "H5Transport");
    EXPECT_TRUE(transport->tunnel());
    EXPECT_FALSE(transport->wait_ready(0));
    bring_up();
    EXPECT_TRUE(transport->stack()->integrity_now());
    EXPECT_EQ(transport->stack()->window_size(), 4);
    EXPECT_TRUE(transport->has_capability(0));
    EXPECT_TRUE(transport->has_capability(12345));
    EXPECT_FALSE(transport->length_unsuitable(Pdu(PDU_CHANNEL_ACL, 5000)));
}

TEST_F(H5TransportTest, CarriesFiveSixSevenAndTunnelsTheRest) {
    bring_up();
    const Bytes cmd = {0x03, 0x0C, 0x00};
    const Bytes acl = {0x01, 0x20, 0x01, 0x00, 0x55};
    const Bytes sco = {0x02, 0x00, 0x01, 0x66};
    const Bytes vx = {0xAA, 0xBB};
    transport->send(Pdu(PDU_CHANNEL_HCI, cmd.data(), 3));
    transport->send(Pdu(PDU_CHANNEL_ACL, acl.data(), 5));
    transport->send(Pdu(PDU_CHANNEL_SCO, sco.data(), 4));
    transport->send(Pdu(PDU_CHANNEL_VXCMD, vx.data(), 2));
    ASSERT_TRUE(eventually([&] { return controller->recorder.count() == 4; }));
    // SCO goes unreliably and may overtake what waits for the reliable
    // window; the reliable ones keep their order.
    std::vector<Received> reliable, unreliable;
    for (const Received& r : controller->recorder.packets_now())
        (r.channel == PDU_CHANNEL_SCO ? unreliable : reliable).push_back(r);
    EXPECT_EQ(unreliable, (std::vector<Received>{{7, 7, sco}}));
    // Channel 2 as one tunnel fragment: command FC00, descriptor first|last|2.
    EXPECT_EQ(reliable,
              (std::vector<Received>{
                  {5, 5, cmd}, {6, 6, acl}, {5, 5, {0x00, 0xFC, 0x03, 0xC2, 0xAA, 0xBB}}}));
}

TEST_F(H5TransportTest, DeliversWhatTheControllerSends) {
    bring_up();
    controller->send(PDU_CHANNEL_SCO, {0x01, 0x00, 0x00});
    ASSERT_TRUE(eventually([&] { return !sinks.take_packets().empty(); }));
    controller->send(PDU_CHANNEL_HCI, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
    controller->send(PDU_CHANNEL_ACL, {0x01, 0x20, 0x00, 0x00});
    // Another kind (internal 14) reaches no sink.
    controller->send(14, {0x0E});
    // A tunnelled event: FF, descriptor first|last|2, payload.
    controller->send(PDU_CHANNEL_HCI, {0xFF, 0x03, 0xC2, 0x11, 0x22});
    std::vector<ReceivedPacket> got;
    ASSERT_TRUE(eventually([&] {
        auto more = sinks.take_packets();
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= 3;
    }));
    EXPECT_EQ(got[0], (ReceivedPacket{5, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}}));
    EXPECT_EQ(got[1], (ReceivedPacket{6, {0x01, 0x20, 0x00, 0x00}}));
    EXPECT_EQ(got[2], (ReceivedPacket{2, {0x11, 0x22}}));
    EXPECT_EQ(got.size(), 3u);
}

TEST_F(H5TransportTest, SetSleepSendsSleepAndWakesForData) {
    bring_up();
    EXPECT_TRUE(transport->set_sleep(true));
    ASSERT_TRUE(
        eventually([&] { return controller->stack->sleep_state_now() == H5Stack::asleep; }));
    EXPECT_EQ(transport->stack()->sleep_state_now(), H5Stack::asleep);
    // Data wakes the link: WAKEUP, WOKEN, then the packet.
    const Bytes acl = {0x01, 0x20, 0x01, 0x00, 0x77};
    transport->send(Pdu(PDU_CHANNEL_ACL, acl.data(), 5));
    ASSERT_TRUE(eventually([&] { return controller->recorder.count() == 1; }));
    EXPECT_EQ(transport->stack()->sleep_state_now(), H5Stack::awake);
    EXPECT_TRUE(transport->set_sleep(false));
}

// The stack never says a packet has gone, so nothing ends a send_and_wait
// before its time-out: not even the controller's acknowledgement.
TEST_F(H5TransportTest, SendAndWaitIsEndedByNoSentReport) {
    bring_up();
    const Bytes cmd = {0x03, 0x0C, 0x00};
    transport->send_and_wait(Pdu(PDU_CHANNEL_HCI, cmd.data(), 3), 300);
    ASSERT_TRUE(eventually([&] { return controller->recorder.count() == 1; }));
    // Released on the acknowledgement: a report of the packet gone would
    // have been made by now.
    ASSERT_TRUE(eventually([&] { return transport->stack()->unacknowledged() == 0; }));
    EXPECT_EQ(transport->sent_reports.load(), 0);
}

TEST_F(H5TransportTest, AVanishedControllerIsReported) {
    bring_up();
    controller.reset();
    EXPECT_TRUE(eventually([&] {
        auto codes = sinks.take_codes();
        return !codes.empty() && codes[0] == TRANSPORT_STATUS_STREAM_ERROR;
    }));
}

TEST_F(H5TransportTest, CloseWithPacketsInFlightAndAgain) {
    bring_up();
    Bytes b(1000, 0x42);
    for (int i = 0; i < 40; ++i)
        transport->send(Pdu(PDU_CHANNEL_ACL, b.data(), 1000));
    transport->close();
    EXPECT_FALSE(transport->wait_ready(0));
    transport->close();
}

// Sinks that say when they are full, as the router's receive queue does.
class GatedSinks : public RecordingSinks {
  public:
    bool has_room() override { return open.load(); }
    void set_room_callback(RoomFunction f, void* c) override {
        function = f;
        context = c;
    }
    void reopen() {
        open = true;
        function(context);
    }
    std::atomic<bool> open{true};
    RoomFunction function = nullptr;
    void* context = nullptr;
};

TEST_F(H5TransportTest, AFullSinkHoldsTheControllerBack) {
    GatedSinks gated;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    ControllerEnd peer(sv[1]);
    ByteStream* stream = new ByteStream(new FdDevice(sv[0], "host"));
    add_ref(stream);
    auto gated_transport = std::make_unique<CountingH5Transport>(config, stream, gated.sinks());
    release(stream);
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(gated_transport->open());
    ASSERT_TRUE(gated_transport->wait_ready(runtime_testing::kHangBoundMs));
    gated.open = false;
    for (int i = 0; i < 20; ++i)
        peer.send(PDU_CHANNEL_ACL, {0x01, 0x20, 0x01, 0x00, static_cast<uint8_t>(i)});
    // Nothing is read: the controller's window fills and stays full.
    ASSERT_TRUE(eventually([&] { return peer.stack->unacknowledged() == 4; }));
    // At most the frame under way when the sink filled was taken.
    std::vector<ReceivedPacket> got = gated.take_packets();
    EXPECT_LE(got.size(), 1u);
    ASSERT_NE(gated.function, nullptr);
    gated.reopen();
    ASSERT_TRUE(eventually([&] {
        auto more = gated.take_packets();
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= 20;
    })) << got.size()
        << " arrived, " << peer.stack->unacknowledged() << " unacknowledged";
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(got[i].bytes.back(), i);
    gated_transport.reset();
}

// A controller that starts again sends SYNC to a link that is active, and
// repeats it until answered: the transport reports the restart once and stays
// ready.
TEST_F(H5TransportTest, ARestartedControllerIsReported) {
    bring_up();
    const Bytes acl(200, 0x33);
    for (int i = 0; i < 20; ++i)
        transport->send(Pdu(PDU_CHANNEL_ACL, acl.data(), static_cast<uint32_t>(acl.size())));
    // Its end of the line stays open for the controller that follows.
    const int line = dup(controller->stream->engine->handle);
    ASSERT_GE(line, 0);
    controller.reset();
    controller = std::make_unique<ControllerEnd>(line);
    ASSERT_TRUE(controller->start());
    std::vector<int> codes;
    ASSERT_TRUE(eventually([&] {
        auto more = sinks.take_codes();
        codes.insert(codes.end(), more.begin(), more.end());
        return !codes.empty();
    }));
    // Its SYNC goes every 250 ms: wait until it has come four more times.
    struct SyncCount : TraceObserver {
        void tx(const uint8_t* data, int length) override {
            // One SYNC frame a write.
            if (length == 8 && data[5] == kH5LinkMessageBytes[H5_SYNC][0] &&
                data[6] == kH5LinkMessageBytes[H5_SYNC][1])
                ++count;
        }
        void rx(const uint8_t*, int) override {}
        std::atomic<int> count{0};
    } syncs;
    controller->stack->set_trace_observer(&syncs);
    ASSERT_TRUE(eventually([&] { return syncs.count >= 4; }));
    controller->stack->set_trace_observer(nullptr);
    auto more = sinks.take_codes();
    codes.insert(codes.end(), more.begin(), more.end());
    EXPECT_EQ(codes, std::vector<int>{TRANSPORT_STATUS_PEER_RESTARTED});
    EXPECT_TRUE(transport->wait_ready(0));
    EXPECT_EQ(transport->stack()->link_state_now(), H5Stack::active);
}

// The far end of the line is gone when the transport starts, so its first
// reads fail at once, and comes back 400 ms later with the controller: the
// failure is reported once, then that the port is back, and the link comes up
// and carries both ways.
TEST(H5TransportLine, ALineThatIsGoneAtTheStartIsReportedOnceAndComesUp) {
    transports_testing::PtyGap line;
    line.gap(400);
    ASSERT_TRUE(eventually([&] { return line.gaps_begun() == 1; }));
    H5TransportConfig* config = new H5TransportConfig(L"\\\\.\\com9999999", 115200, true);
    add_ref(config);
    RecordingSinks sinks;
    ByteStream* stream = new ByteStream(new FdDevice(line.take_master(), "pty"));
    add_ref(stream);
    auto transport = std::make_unique<CountingH5Transport>(config, stream, sinks.sinks());
    release(stream);
    ControllerEnd controller(line.take_peer());
    ASSERT_TRUE(controller.start());
    ASSERT_TRUE(transport->open());
    ASSERT_TRUE(transport->wait_ready(runtime_testing::kHangBoundMs));
    const Bytes cmd = {0x03, 0x0C, 0x00};
    const Bytes event = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    transport->send(Pdu(PDU_CHANNEL_HCI, cmd.data(), 3));
    controller.send(PDU_CHANNEL_HCI, event);
    ASSERT_TRUE(eventually([&] { return controller.recorder.count() == 1; }));
    std::vector<ReceivedPacket> got;
    ASSERT_TRUE(eventually([&] {
        auto more = sinks.take_packets();
        got.insert(got.end(), more.begin(), more.end());
        return !got.empty();
    }));
    EXPECT_EQ(got[0].bytes, event);
    EXPECT_EQ(sinks.take_codes(),
              (std::vector<int>{TRANSPORT_STATUS_STREAM_ERROR, TRANSPORT_STATUS_PORT_BACK}));
    transport.reset();
    release(config);
}

TEST(H5TransportOpen, FailsWithoutAPortAndReportsNothing) {
    RecordingSinks sinks;
    H5TransportConfig config(L"\\\\.\\com9999999", 115200, true);
    add_ref(&config);
    Transport* t = config.create_transport(sinks.sinks());
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name(), "H5Transport");
    EXPECT_FALSE(t->open());
    EXPECT_FALSE(t->wait_ready(100));
    delete t;
    EXPECT_TRUE(sinks.take_codes().empty());
}

}  // namespace
