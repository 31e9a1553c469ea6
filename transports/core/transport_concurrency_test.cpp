/*
 * Checks that send_and_wait calls from different threads take turns. Also checks that tunnel
 * reassembly on one thread runs alongside plain sends and send_and_wait calls on three other
 * threads without losing or repeating packets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "runtime/testing/eventually.h"
#include "transports/core/testing/memory_transport.h"
#include "transports/core/testing/recording_sinks.h"

TEST(TransportConcurrency, TwoSendAndWaitCallsRunOneAfterTheOther) {
    RecordingSinks sinks;
    MemoryTransport transport(sinks.sinks());
    transport.set_raise_on_send(false);
    std::thread first([&] { transport.send_and_wait(Pdu(PDU_CHANNEL_HCI, 1u), 60000); });
    ASSERT_TRUE(runtime_testing::eventually([&] { return transport.sent_count() == 1; }));
    std::thread second([&] { transport.send_and_wait(Pdu(PDU_CHANNEL_HCI, 2u), 60000); });
    // After this pause only one packet has been sent, which shows the second caller is held at the
    // lock and has not simply been slow to start.
    platform::sleep_milliseconds(30);
    EXPECT_EQ(transport.sent_count(), 1u);  // the second waits for the first
    transport.packet_gone();
    first.join();
    EXPECT_TRUE(runtime_testing::eventually([&] { return transport.sent_count() == 2; }));
    transport.packet_gone();
    second.join();
}

TEST(TransportConcurrency, DeliveriesAndSendsOnSeveralThreads) {
    RecordingSinks sinks;
    MemoryTransport transport(sinks.sinks());
    transport.set_raise_on_send(true);
    std::atomic<bool> go{false};
    std::thread receiver([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0x40 | 2, {1, 2}));
            transport.receive_bytes(PDU_CHANNEL_HCI, tunnel_event(0x80 | 2, {3}));
        }
    });
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s) {
        senders.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < 100; ++i) {
                transport.send(Pdu(PDU_CHANNEL_VXCMD, std::vector<uint8_t>(300, 1).data(), 300));
                transport.send_and_wait(Pdu(PDU_CHANNEL_ACL, 8u), 1000);
            }
        });
    }
    go = true;
    receiver.join();
    for (auto& t : senders)
        t.join();
    // In each of the 100 iterations, each of the 3 senders sends two tunnel fragments for its 300
    // bytes (254 and 46) plus one ACL packet: 3 packets per iteration. Each of the 200 event pairs
    // reassembles into one channel-2 message.
    EXPECT_EQ(transport.sent_count(), 3u * 100 * 3);
    EXPECT_EQ(sinks.take_packets().size(), 200u);
}
