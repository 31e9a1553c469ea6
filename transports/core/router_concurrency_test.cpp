// The router with its worker thread running against a simulated controller on
// another thread, as a stack thread would deliver.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "platform/wait_result.h"
#include "runtime/testing/eventually.h"
#include "transports/core/testing/memory_transport_config.h"
#include "transports/core/testing/recording_handler.h"
#include "transports/core/transport_facade.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a command with the opcode low byte first and a zero parameter length. For example, 0x1005
// becomes {0x05, 0x10, 0}.
Bytes command(uint16_t opcode) {
    return {static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), 0};
}

// The buffer is payload plus a 4-byte header: the handle with bit 13 set, then the payload length.
// For example, acl(1, 30) gives a 34-byte packet whose first word is 0x2001.
Pdu acl(uint16_t handle, uint16_t payload) {
    Pdu p(PDU_CHANNEL_ACL, payload + 4u);
    p.set_u16(0, handle | 0x2000);
    p.set_u16(2, payload);
    return p;
}

using runtime_testing::eventually;

// Answers every command with Command Complete and returns ACL buffers with
// Number Of Completed Packets, noting any breach of the credits it gave.
class Controller {
  public:
    // This is the ACL buffer count reported in the reply to 0x1005. Holding more packets than this
    // without a completion is counted as a breach.
    static constexpr int kAclBuffers = 4;

    // The thread starts at once and reads the transport until stop, so the transport must outlive
    // this object.
    explicit Controller(MemoryTransport* transport) : transport(transport) {
        thread = std::thread([this] { run(); });
    }
    ~Controller() { stop(); }
    // Calling this twice is harmless because the thread is no longer joinable after the first
    // join. The loop notices done within one 10 ms wait.
    void stop() {
        done = true;
        if (thread.joinable())
            thread.join();
    }

    std::atomic<int> commands{0};
    std::atomic<int> acl_packets{0};
    std::atomic<int> breaches{0};
    std::atomic<int> events{0};
    // Only the controller thread writes this, so it is safe to read only after stop has joined
    // that thread.
    std::vector<uint16_t> opcodes;  // read after stop

  private:
    void run() {
        int acl_outstanding = 0;
        while (!done) {
            // Waiting at most 10 ms bounds how long stop takes to be noticed.
            std::vector<Pdu> sent = transport->take_sent_waiting(10);
            int commands_now = 0;
            int acl_now = 0;
            for (const Pdu& p : sent) {
                if (p.channel() == PDU_CHANNEL_HCI) {
                    ++commands_now;
                    opcodes.push_back(p.get_u16(0));
                } else if (p.channel() == PDU_CHANNEL_ACL) {
                    ++acl_now;
                }
            }
            // Each reply grants one command credit, so two commands arriving in one batch means
            // the second went out before the first was answered.
            if (commands_now > 1)
                ++breaches;
            // Outstanding packets carry over between batches until a completion event returns
            // them.
            acl_outstanding += acl_now;
            if (acl_outstanding > kAclBuffers)
                ++breaches;
            for (const Pdu& p : sent) {
                if (p.channel() != PDU_CHANNEL_HCI)
                    continue;
                const uint16_t op = p.get_u16(0);
                if (op == 0x1005) {
                    transport->receive_bytes(PDU_CHANNEL_HCI, {0x0E, 11, 1, 0x05, 0x10, 0, 0xFD,
                                                               0x03, 0x40, kAclBuffers, 0, 8, 0});
                } else {
                    // Every other opcode gets a success reply that echoes the opcode.
                    transport->receive_bytes(PDU_CHANNEL_HCI, {0x0E, 4, 1, static_cast<uint8_t>(op),
                                                               static_cast<uint8_t>(op >> 8), 0});
                }
                ++commands;
                // events counts every event sent to the host. The test compares it with the
                // handler's count.
                ++events;
            }
            // A single completion event for handle 1 returns all outstanding ACL credits at once,
            // then the count starts again from zero.
            if (acl_now) {
                transport->receive_bytes(
                    PDU_CHANNEL_HCI,
                    {0x13, 5, 1, 0x01, 0x00, static_cast<uint8_t>(acl_outstanding), 0});
                acl_packets += acl_now;
                ++events;
                acl_outstanding = 0;
            }
        }
    }

    MemoryTransport* transport;
    std::atomic<bool> done{false};
    std::thread thread;
};

}  // namespace

// Checks that, with the controller giving one command credit per reply and four ACL buffers, the
// router never exceeds either limit, keeps command order and dispatches every event from a single
// worker thread.
TEST(RouterConcurrency, CommandsAndAclFlowAsTheControllerReturnsCredits) {
    MemoryTransportConfig config;
    RecordingHandler handler;
    std::atomic<int> worker_threads_seen{0};
    std::thread::id handler_thread;
    std::mutex id_mutex;
    std::atomic<bool> connected{false};
    // Event code 0x03 marks the Connection Complete injected below. Each time the handler runs on
    // a thread other than the last one seen, the count goes up, so alternating between two threads
    // would push it past 1.
    handler.after = [&](const Pdu& p) {
        if (p.channel() == PDU_CHANNEL_HCI && p.get_u8(0) == 0x03)
            connected = true;
        std::lock_guard g(id_mutex);
        if (handler_thread != std::this_thread::get_id()) {
            handler_thread = std::this_thread::get_id();
            ++worker_threads_seen;
        }
    };
    constexpr int kCommands = 100;
    constexpr int kAclPerSender = 100;
    {
        TransportFacade facade(&config, &handler);
        Controller controller(config.transport());
        ASSERT_TRUE(facade.open());
        facade.start_worker();
        // This command is answered with the ACL buffer count the router needs before ACL can flow.
        // It also counts toward the kCommands + 1 checked below, and its opcode is filtered out of
        // the order check.
        facade.send(Pdu(PDU_CHANNEL_HCI, command(0x1005).data(), 3), true);
        // Connection Complete for handle 1, delivered as the stack would.
        config.transport()->receive_bytes(PDU_CHANNEL_HCI,
                                          {0x03, 11, 0, 1, 0, 1, 2, 3, 4, 5, 6, 1, 0});
        // ACL on handle 1 is sent only after this connection has been seen, so the router knows
        // the handle.
        ASSERT_TRUE(eventually([&] { return connected.load(); }));
        // A single command thread gives the commands a defined order. The two ACL senders race
        // each other and the command thread.
        std::thread commands([&] {
            for (int i = 0; i < kCommands; ++i) {
                facade.send(Pdu(PDU_CHANNEL_HCI, command(0x0800 + i).data(), 3), true);
            }
        });
        std::vector<std::thread> senders;
        for (int s = 0; s < 2; ++s) {
            senders.emplace_back([&] {
                for (int i = 0; i < kAclPerSender; ++i) {
                    facade.send(acl(1, 30), true);
                    (void)facade.acl_backlog(1);
                }
            });
        }
        commands.join();
        for (auto& t : senders)
            t.join();
        EXPECT_TRUE(eventually([&] {
            return controller.commands == kCommands + 1 &&
                   controller.acl_packets == 2 * kAclPerSender;
        }));
        // The backlog drains only after every Number Of Completed Packets event has returned its
        // credits.
        EXPECT_TRUE(eventually([&] { return facade.acl_backlog(1) == 0; }));
        // The controller is stopped first so events no longer changes. The handler sees every
        // event the controller sent plus the injected Connection Complete, hence the + 1.
        controller.stop();
        EXPECT_TRUE(eventually([&] { return handler.count() == controller.events + 1u; }));
        EXPECT_EQ(controller.breaches, 0);
        // Queued commands keep their order.
        std::vector<uint16_t> queued;
        for (uint16_t op : controller.opcodes) {
            if (op != 0x1005)
                queued.push_back(op);
        }
        ASSERT_EQ(queued.size(), static_cast<size_t>(kCommands));
        for (int i = 0; i < kCommands; ++i)
            EXPECT_EQ(queued[i], 0x0800 + i);
    }
    // Checked after the facade has gone out of scope, so the worker thread is done running the
    // handler.
    EXPECT_EQ(worker_threads_seen, 1);
}

// Five rounds destroy the facade while packets are still queued and another thread keeps
// delivering bytes and status codes.
TEST(RouterConcurrency, DeletingTheFacadeWhileBusyStopsCleanly) {
    for (int round = 0; round < 5; ++round) {
        MemoryTransportConfig config;
        RecordingHandler handler;
        auto* facade = new TransportFacade(&config, &handler);
        MemoryTransport* transport = config.transport();
        ASSERT_TRUE(facade->open());
        facade->start_worker();
        std::atomic<bool> receiving{true};
        std::thread receiver([&] {
            uint8_t n = 0;
            while (receiving) {
                transport->receive_bytes(PDU_CHANNEL_RAW, {n++});
                transport->status(TRANSPORT_STATUS_PEER_RESTARTED);
            }
        });
        // The receiver is stopped and joined before the transport is destroyed, so it never calls
        // into a dead transport. The joinable check below shows this hook ran.
        config.log->before_destroy = [&] {
            receiving = false;
            receiver.join();
        };
        std::vector<std::thread> senders;
        for (int s = 0; s < 3; ++s) {
            senders.emplace_back([&, s] {
                for (int i = 0; i < 200; ++i) {
                    facade->send(Pdu(s == 0 ? PDU_CHANNEL_ACL : PDU_CHANNEL_HCI, 8u), true);
                    facade->send(Pdu(PDU_CHANNEL_SCO, 8u), i % 2 == 0);
                }
            });
        }
        for (auto& t : senders)
            t.join();
        delete facade;  // ACL and most commands still queued
        EXPECT_FALSE(receiver.joinable());
        // The log must hold exactly a close followed by a destroy, with nothing sent after the
        // close.
        EXPECT_EQ(config.log->take(), (std::vector<std::string>{"close", "destroy"}));
    }
}

// Fifty rounds destroy the facade right after starting the worker, without opening it and with one
// send already queued.
TEST(RouterConcurrency, StopRightAfterStartWaitsForTheLoop) {
    for (int round = 0; round < 50; ++round) {
        MemoryTransportConfig config;
        RecordingHandler handler;
        TransportFacade facade(&config, &handler);
        facade.send(Pdu(PDU_CHANNEL_SCO, 8u), true);
        facade.start_worker();
    }
}

// Every round starts with the worker idle and several threads raising it at
// once, sending and receiving. The worker here sleeps until raised, without
// its periodic look: a wake-up lost in the race leaves the round's packets
// waiting for good, and the round's wait for them never ends.
TEST(RouterConcurrency, SendersOnSeveralThreadsNeverFindTheWorkerAsleep) {
    constexpr int kRounds = 300;
    constexpr int kSenders = 4;
    constexpr int kPerSender = 3;
    const int channels[kSenders] = {1, 4, PDU_CHANNEL_RAW, 40};
    MemoryTransportConfig config;
    RecordingHandler handler;
    TransportFacade facade(&config, &handler);
    MemoryTransport* transport = config.transport();
    // With this off, the transport's own sends never wake the worker, so wake-ups come only from
    // the send and receive calls under test.
    transport->set_raise_on_send(false);
    // Every channel, including 1, 4, 40 and the raw one, is kept in the sent list, so sent_count
    // counts all of them.
    transport->set_tunnel_natively(true);
    ASSERT_TRUE(facade.open());
    facade.impl()->set_idle_wait(platform::kInfinite);
    facade.start_worker();

    // The barrier holds the four senders, the receiving thread and this thread, so all of them
    // start each round together.
    std::barrier start(kSenders + 2);
    std::atomic<bool> finished{false};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
        threads.emplace_back([&, s] {
            for (;;) {
                start.arrive_and_wait();
                // finished is set before the final barrier, so every thread sees it after that
                // arrival and returns.
                if (finished)
                    return;
                for (int i = 0; i < kPerSender; ++i)
                    facade.send(Pdu(channels[s], 8u), true);
            }
        });
    }
    // Received packets raise the worker too, as a stack thread would.
    threads.emplace_back([&] {
        for (;;) {
            start.arrive_and_wait();
            if (finished)
                return;
            transport->receive_bytes(PDU_CHANNEL_RAW, {1, 2, 3});
        }
    });
    size_t sent = 0;
    size_t received = 0;
    for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        // The sent list is never emptied, so both totals grow across rounds: each round adds 4 × 3
        // = 12 sent packets and one received packet.
        sent += kSenders * kPerSender;
        received += 1;
        if (!eventually(
                [&] { return transport->sent_count() == sent && handler.count() == received; })) {
            ADD_FAILURE() << "round " << round << ": " << transport->sent_count() << " of " << sent
                          << " sent, " << handler.count() << " of " << received << " received";
            break;
        }
    }
    finished = true;
    start.arrive_and_wait();
    for (auto& t : threads)
        t.join();
}
