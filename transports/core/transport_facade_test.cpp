/*
 * Tests three things. A PduHandler sorts received packets by channel into its per-kind operations.
 * The views it passes on share the received packet's bytes. A TransportFacade forwards open,
 * readiness, reset and sends to the router, over a MemoryTransport created by a configuration that
 * keeps a log.
 */
#include "transports/core/transport_facade.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "transports/core/testing/memory_transport_config.h"
#include "transports/core/testing/recording_handler.h"

namespace {

struct DispatchCase {
    int channel;
    const char* operation;  // nullptr: reaches none
};

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

}  // namespace

TEST_P(Dispatch, ReceiveSortsByChannel) {
    const DispatchCase& c = GetParam();
    RecordingHandler handler;
    // Eighteen bytes: the first six are a Command Complete and the rest are zero. The same bytes
    // are used for every channel.
    const uint8_t bytes[18] = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    Pdu packet(c.channel, bytes, sizeof bytes);
    handler.receive(packet);
    std::vector<HandledPacket> handled = handler.take();
    // A null operation marks a channel that no operation receives, including the out-of-range 63,
    // 64 and -1.
    if (!c.operation) {
        EXPECT_TRUE(handled.empty());
        return;
    }
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].operation, c.operation);
    EXPECT_EQ(handled[0].channel, c.channel);
    EXPECT_EQ(handled[0].bytes, std::vector<uint8_t>(bytes, bytes + sizeof bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Channels, Dispatch,
    ::testing::Values(DispatchCase{0, nullptr}, DispatchCase{1, nullptr},
                      DispatchCase{2, "on_vxcmd"}, DispatchCase{3, "on_chip_request"},
                      DispatchCase{4, nullptr}, DispatchCase{5, "on_hci_event"},
                      DispatchCase{6, "on_acl_data"}, DispatchCase{7, "on_sco_data"},
                      DispatchCase{8, nullptr}, DispatchCase{9, nullptr}, DispatchCase{10, nullptr},
                      DispatchCase{11, "on_channel11"}, DispatchCase{12, nullptr},
                      DispatchCase{13, "on_channel13"}, DispatchCase{14, nullptr},
                      DispatchCase{63, nullptr}, DispatchCase{64, nullptr},
                      DispatchCase{-1, nullptr}),
    [](const auto& info) {
        // A negative channel is written as Minus plus its absolute value, for example
        // ChannelMinus1, because gtest names may hold only letters, digits and underscores.
        return "Channel" + std::string(info.param.channel < 0 ? "Minus" : "") +
               std::to_string(std::abs(info.param.channel));
    });

namespace {

// Notes whether the views share the received packet's bytes.
class SharingHandler : public RecordingHandler {
  public:
    void on_channel11(const Pdu& p) override {
        shared = p.shares_body_with(expected);
        RecordingHandler::on_channel11(p);
    }
    void on_hci_event(const HciEventPdu& p) override {
        shared = p.shares_body_with(expected);
        RecordingHandler::on_hci_event(p);
    }
    Pdu expected = empty_pdu;
    bool shared = false;
};

}  // namespace

TEST(PduHandler, ViewsShareTheReceivedPacket) {
    SharingHandler handler;
    for (int channel : {PDU_CHANNEL_RAW, PDU_CHANNEL_HCI}) {
        handler.expected = Pdu(channel, 6u);
        handler.shared = false;
        handler.receive(handler.expected);
        EXPECT_TRUE(handler.shared) << channel;
    }
}

TEST(TransportFacade, ForwardsToTheRouter) {
    MemoryTransportConfig config;
    RecordingHandler handler;
    TransportFacade facade(&config, &handler);
    MemoryTransport* transport = config.transport();
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->open_count(), 0);
    EXPECT_TRUE(facade.open());
    // The test expects wait_ready to stay true once the link has been seen ready, even after the
    // transport clears its ready flag.
    EXPECT_FALSE(facade.wait_ready(0));
    transport->set_ready(true);
    EXPECT_TRUE(facade.wait_ready(0));
    transport->set_ready(false);
    EXPECT_TRUE(facade.wait_ready(0));
    EXPECT_TRUE(facade.reset(60000, 0));
    // Kind 3 is not a reset kind, so reset answers false.
    EXPECT_FALSE(facade.reset(20, 3));
    const uint8_t sco[3] = {0x01, 0x00, 0x00};
    EXPECT_TRUE(facade.send_bytes(PDU_CHANNEL_SCO, sco, 3, false));
    EXPECT_TRUE(facade.send(Pdu(PDU_CHANNEL_SCO, 3u), false));
    // Three packets are expected: the kind-0 HCI Reset and the two SCO sends.
    EXPECT_EQ(transport->take_sent().size(), 3u);
    EXPECT_EQ(facade.acl_backlog(1), 0);
    EXPECT_NE(facade.impl(), nullptr);
}

TEST(TransportFacade, DeletingAFacadeWhoseOpenFailedReturnsAtOnce) {
    MemoryTransportConfig config;
    RecordingHandler handler;
    auto* facade = new TransportFacade(&config, &handler);
    config.transport()->set_open_result(false);
    EXPECT_FALSE(facade->open());
    delete facade;
    // The log outlives the transport, so the order of close and destroy can still be read after
    // the facade is gone.
    EXPECT_EQ(config.log->take(), (std::vector<std::string>{"close", "destroy"}));
}
