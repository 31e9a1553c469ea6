/*
 * Runs H4Stack against a socket peer that plays the controller. SetUp wraps the peer's device in a
 * ByteStream, gives it to a new stack, and routes event, ACL and SCO packets into Received.
 * Commands have no callback. Each test starts the stack and then drives bytes from the peer or
 * packets from the test. It checks what arrives, what reaches the wire and what each completion
 * was told, which CompletionLog records as (id, ok) pairs. A test that deletes the stack itself
 * sets the pointer to null, so TearDown's delete does nothing.
 */
#include "transports/h4/h4_stack.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "runtime/testing/eventually.h"
#include "transports/devices/fd_device.h"
#include "transports/devices/testing/flood_peer.h"
#include "transports/devices/testing/socket_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Completions record what they were told, in order, into one shared log.
struct CompletionLog {
    std::mutex mutex;
    // Appended from whichever thread completes a packet: the driver thread while running, or the
    // stopping or destroying thread for dropped ones.
    std::vector<std::pair<int, int>> calls;  // (id, ok)
    struct Ctx {
        CompletionLog* log;
        int id;
    };
    // Each completion's context points into this vector, so every Ctx must live to the end of the
    // test; unique_ptr keeps a Ctx in place when the vector grows.
    std::vector<std::unique_ptr<Ctx>> contexts;

    // Once the PacketCompletion is passed to a send call, the stack owns it, as the header says.
    PacketCompletion* make(int id) {
        contexts.push_back(std::make_unique<Ctx>(Ctx{this, id}));
        auto* c = new PacketCompletion;
        c->set(contexts.back().get(), &CompletionLog::call);
        return c;
    }
    // Runs on the thread that finishes the packet, so it takes the log's lock.
    static void call(int ok, void* context) {
        auto* ctx = static_cast<Ctx*>(context);
        std::lock_guard lock(ctx->log->mutex);
        ctx->log->calls.push_back({ctx->id, ok});
    }
    // Returns a copy, so assertions and eventually() never hold the lock while the driver adds
    // calls.
    std::vector<std::pair<int, int>> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// The kind numbers match the H4 type bytes: 4 for events, 2 for ACL, 3 for SCO. Expectations
// therefore read like the wire.
struct Received {
    std::mutex mutex;
    std::vector<std::pair<int, Bytes>> packets;  // (kind, bytes)
    std::atomic<int> sync_lost{0};
    std::atomic<int> errors{0};

    static void event(const uint8_t* p, int n, void* c) { add(c, 4, p, n); }
    static void acl(const uint8_t* p, int n, void* c) { add(c, 2, p, n); }
    static void sco(const uint8_t* p, int n, void* c) { add(c, 3, p, n); }
    // Copies the bytes so the test can compare them after the callback has returned.
    static void add(void* c, int kind, const uint8_t* p, int n) {
        auto* r = static_cast<Received*>(c);
        std::lock_guard lock(r->mutex);
        r->packets.push_back({kind, Bytes(p, p + n)});
    }
    static void lost(void* c) { ++static_cast<Received*>(c)->sync_lost; }
    static void error(void* c) { ++static_cast<Received*>(c)->errors; }
    // Polled by eventually() from the test thread while the driver thread appends, hence the lock.
    size_t count() {
        std::lock_guard lock(mutex);
        return packets.size();
    }
};

using runtime_testing::eventually;

class H4StackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Created with new and handed to the stack, which holds one reference; TearDown deletes
        // only the stack.
        stream = new ByteStream(peer.device());
        stack = new H4Stack(stream);
        stack->set_event_callback(&received, &Received::event);
        stack->set_acl_callback(&received, &Received::acl);
        stack->set_sco_callback(&received, &Received::sco);
    }
    void TearDown() override { delete stack; }
    void peer_send(const Bytes& b) { peer.send(b); }
    Bytes peer_read(size_t want) { return peer.read(want); }

    transports_testing::SocketPeer peer;
    ByteStream* stream = nullptr;
    H4Stack* stack = nullptr;
    Received received;
    CompletionLog log;
};

TEST_F(H4StackTest, ReceivesEventsAclAndScoInOrder) {
    // The 22 bytes frame as: 04 then a 6-byte event (2 header bytes plus length 04); 02 then a
    // 6-byte ACL packet (4 header bytes plus little-endian length 02 00); 03 then a 4-byte SCO
    // packet (3 header bytes plus length 01); 04 then a 2-byte event with length 00.
    ASSERT_TRUE(stack->start());
    EXPECT_TRUE(stack->is_running());
    Bytes wire = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00, 0x02, 0x01, 0x20, 0x02,
                  0x00, 0xAA, 0xBB, 0x03, 0x05, 0x00, 0x01, 0x77, 0x04, 0x13, 0x00};
    peer_send(wire);
    ASSERT_TRUE(eventually([&] { return received.count() == 4; }));
    // Held through the checks so the driver cannot append while packets are read.
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.packets[0],
              (std::pair<int, Bytes>{4, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}}));
    EXPECT_EQ(received.packets[1],
              (std::pair<int, Bytes>{2, {0x01, 0x20, 0x02, 0x00, 0xAA, 0xBB}}));
    EXPECT_EQ(received.packets[2], (std::pair<int, Bytes>{3, {0x05, 0x00, 0x01, 0x77}}));
    EXPECT_EQ(received.packets[3], (std::pair<int, Bytes>{4, {0x13, 0x00}}));
}

TEST_F(H4StackTest, LargeAclArrivesWhole) {
    ASSERT_TRUE(stack->start());
    // The little-endian length 34 12 gives 0x1234 = 4660 body bytes, so the wire has 4665 bytes:
    // four 1000-byte pieces and one of 665.
    Bytes wire = {0x02, 0x01, 0x20, 0x34, 0x12};
    for (int i = 0; i < 0x1234; ++i)
        wire.push_back((uint8_t)(i * 3));
    std::thread sender([&] {
        // In pieces, so that reads end part-way.
        for (size_t at = 0; at < wire.size(); at += 1000) {
            size_t n = std::min<size_t>(1000, wire.size() - at);
            peer.send(wire.data() + at, n);
            // An ASSERT inside the lambda returns only from the lambda, not from the test.
            ASSERT_TRUE(peer.wait_taken());
        }
    });
    sender.join();
    ASSERT_TRUE(eventually([&] { return received.count() == 1; }));
    std::lock_guard lock(received.mutex);
    // The delivered packet is the wire without its type byte.
    EXPECT_EQ(received.packets[0].second, Bytes(wire.begin() + 1, wire.end()));
}

TEST_F(H4StackTest, SyncLossGoesToTheCallbackOncePerRunAndIsShown) {
    // The callback is set after start. Until it is set, a loss would only be written to standard
    // error.
    ASSERT_TRUE(stack->start());
    stack->set_sync_lost_callback(&Received::lost, &received);
    testing::internal::CaptureStderr();
    // The three FF bytes are one run of bad input, so they cause one loss. The 00 in the second
    // send is another run. That makes two losses in all, each also printed.
    peer_send({0xFF, 0xFF, 0xFF, 0x04, 0x13, 0x00});
    bool first = eventually([&] { return received.count() == 1; });
    peer_send({0x00, 0x04, 0x13, 0x00});
    bool second = eventually([&] { return received.count() == 2; });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(received.sync_lost, 2);
    // The callback's report does not hide the line from the user.
    EXPECT_EQ(err, "H4Stack: sync lost\nH4Stack: sync lost\n");
}

TEST_F(H4StackTest, SyncLossWithoutCallbackIsWrittenToStandardError) {
    ASSERT_TRUE(stack->start());
    testing::internal::CaptureStderr();
    // Delivery comes to two packets, the empty SCO packet and the event, and there is a single
    // report for the refused byte.
    peer_send({0x01, 0x03, 0x0C, 0x00, 0x00, 0x04, 0x13, 0x00});
    // 01 is refused; 03 0C 00 00 is an empty SCO packet; then the event.
    bool ok = eventually([&] { return received.count() == 2; });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    EXPECT_EQ(err, "H4Stack: sync lost\n");
}

TEST_F(H4StackTest, PacketsFromThreeThreadsLeaveWholeAndInQueueOrder) {
    ASSERT_TRUE(stack->start());
    // 3 threads × 50 = 150 ACL bodies, each owned by the test until its completion.
    const int kPerThread = 50;
    std::vector<Bytes> bodies(3 * kPerThread);
    for (size_t i = 0; i < bodies.size(); ++i) {
        // Body i has length byte i%3+1 and is padded to 4 plus that. For example, i = 4 gives {04,
        // 00, 02, 00, 04, 04}, 6 bytes, and 7 on the wire with its type byte.
        bodies[i] = {(uint8_t)i, 0x00, (uint8_t)(i % 3 + 1), 0x00};
        bodies[i].resize(4 + (i % 3 + 1), (uint8_t)i);
    }
    std::vector<PacketCompletion*> completions;
    for (size_t i = 0; i < bodies.size(); ++i)
        completions.push_back(log.make((int)i));
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kPerThread; ++k) {
                size_t i = (size_t)(t * kPerThread + k);
                // The three threads interleave freely. The test does not check per-thread order,
                // only that the wire order matches the completion order and that no packet is cut.
                stack->send_acl(bodies[i].data(), (int)bodies[i].size(), completions[i]);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    size_t total = 0;
    for (auto& b : bodies)
        total += 1 + b.size();
    Bytes wire = peer_read(total);
    ASSERT_EQ(wire.size(), total);
    // Completions can be told after the bytes have reached the peer, so the test waits for all
    // 150.
    ASSERT_TRUE(eventually([&] { return log.snapshot().size() == bodies.size(); }));
    // Each packet whole: a type byte, then its body; the completions follow
    // the order on the wire, each with 1.
    auto calls = log.snapshot();
    size_t at = 0;
    // Walks the completions in the order they were told; each id's body must be the next packet on
    // the wire.
    for (const auto& [id, ok] : calls) {
        EXPECT_EQ(ok, 1);
        const Bytes& b = bodies[(size_t)id];
        ASSERT_EQ(wire[at], 0x02);
        EXPECT_EQ(Bytes(wire.begin() + at + 1, wire.begin() + at + 1 + b.size()), b);
        at += 1 + b.size();
    }
    EXPECT_EQ(at, total);
}

TEST_F(H4StackTest, KickDuringAPendingBodyWaitsForIt) {
    ASSERT_TRUE(stack->start());
    // 1 MiB, so the write is still in progress when the command is queued. The command's type byte
    // must not land inside the body.
    Bytes big(1 << 20, 0x33);
    big[2] = 0x00;
    big[3] = 0x10;
    Bytes small = {0x03, 0x0C, 0x00};
    stack->send_acl(big.data(), (int)big.size(), log.make(1));
    ASSERT_TRUE(peer.wait_readable());  // the big body is now under way
    // The int result of send_command is not checked here.
    stack->send_command(small.data(), (uint16_t)small.size(), log.make(2));
    // 02, the 1 048 576 body bytes, 01, then the 3 command bytes: 1 048 581 in all.
    Bytes wire = peer_read(2 + big.size() + small.size());
    ASSERT_EQ(wire.size(), 2 + big.size() + small.size());
    EXPECT_EQ(wire[0], 0x02);
    EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 1 + big.size()), big);
    EXPECT_EQ(wire[1 + big.size()], 0x01);
    EXPECT_EQ(Bytes(wire.end() - 3, wire.end()), small);
    ASSERT_TRUE(eventually([&] { return log.snapshot().size() == 2; }));
    // Both written, told in queue order.
    EXPECT_EQ(log.snapshot(), (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}}));
}

TEST_F(H4StackTest, StopDiscardsWhatIsQueuedInOrder) {
    // The peer is never read, so the 4 MiB write cannot finish and the two commands stay queued
    // behind it.
    ASSERT_TRUE(stack->start());
    // Nobody reads the peer: the first body stays pending.
    Bytes big(4 << 20, 0x11);
    Bytes a = {0x03, 0x0C, 0x00}, b = {0x01, 0x10, 0x00};
    stack->send_acl(big.data(), (int)big.size(), log.make(1));
    stack->send_command(a.data(), 3, log.make(2));
    stack->send_command(b.data(), 3, log.make(3));
    ASSERT_TRUE(peer.wait_readable());
    stack->RequestStop();
    // RequestStop returns only after the thread has ended. By then the pending head and both
    // queued packets have been told 0, head first.
    EXPECT_FALSE(stack->is_running());
    EXPECT_EQ(log.snapshot(), (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {3, 0}}));
    // Stopping again does nothing.
    stack->RequestStop();
}

TEST_F(H4StackTest, PacketsQueuedAfterTheEndAreDiscardedByTheDestructor) {
    ASSERT_TRUE(stack->start());
    stack->RequestStop();
    Bytes a = {0x03, 0x0C, 0x00};
    // Queued on a stack that has stopped: nothing is told until the destructor discards it.
    stack->send_command(a.data(), 3, log.make(7));
    delete stack;
    // TearDown's delete is then a delete of null.
    stack = nullptr;
    EXPECT_EQ(log.snapshot(), (std::vector<std::pair<int, int>>{{7, 0}}));
}

TEST_F(H4StackTest, PeerGoneIsAStreamError) {
    ASSERT_TRUE(stack->start());
    // The error callback is set after start. The test waits for at least one call rather than
    // exactly one.
    stack->set_error_callback(&Received::error, &received);
    peer.hang_up();
    EXPECT_TRUE(eventually([&] { return received.errors >= 1; }));
}

// A controller that never stops sending small ACL packets.
const uint8_t kFloodPacket[] = {0x02, 0x01, 0x00, 0x04, 0x00, 0xA1, 0xA2, 0xA3, 0xA4};
using Flood = transports_testing::FloodPeer;

// An upper layer slower than the peer (a few microseconds a packet, as
// copying into a queue and waking a worker takes), so input never runs dry.
std::atomic<long> flood_packets{0};
// Spins instead of sleeping, so each packet takes about 3000 ns of the driver thread without
// blocking it.
void count_packet(const uint8_t*, int, void*) {
    ++flood_packets;
    const int64_t until = platform::monotonic_ns() + 3000;
    while (platform::monotonic_ns() < until) {
    }
}

class H4StackFloodTest : public H4StackTest {
  protected:
    void SetUp() override {
        H4StackTest::SetUp();
        // The counter is global and shared by both flood tests, so each test resets it.
        flood_packets = 0;
        // A null context is fine because count_packet ignores it.
        stack->set_acl_callback(nullptr, &count_packet);
    }
};

TEST_F(H4StackFloodTest, StopEndsTheThreadWhileInputKeepsComing) {
    ASSERT_TRUE(stack->start());
    Flood flood(peer.fd(), kFloodPacket, sizeof kFloodPacket);
    // 20000 packets make sure the flood is running and the upper layer is behind before the stop
    // is asked for.
    ASSERT_TRUE(eventually([] { return flood_packets > 20000; }));
    std::atomic<bool> stopped{false};
    const int64_t asked = platform::monotonic_ns();
    // RequestStop blocks until the thread ends, so it runs on its own thread. The test can then
    // time it and still end the flood if the stop hangs.
    std::thread stopper([&] {
        stack->RequestStop();
        stopped = true;
    });
    // The flood goes on until the test ends it: a stop that waits for the
    // input to run dry never comes back before that.
    const bool during_flood = eventually([&] { return stopped.load(); });
    const int64_t took_ms = (platform::monotonic_ns() - asked) / 1000000;
    flood.end();  // lets a stack that missed the stop see it, so the test ends
    stopper.join();
    EXPECT_TRUE(during_flood) << "the stop ended only with the flood";
    EXPECT_FALSE(stack->is_running());
    // Kept in the test's XML output as well as printed.
    RecordProperty("stop_under_flood_ms", static_cast<int>(took_ms));
    std::printf("stop under a flood took %lld ms\n", static_cast<long long>(took_ms));
}

TEST_F(H4StackFloodTest, SendsGoOutWhileInputKeepsComing) {
    ASSERT_TRUE(stack->start());
    Flood flood(peer.fd(), kFloodPacket, sizeof kFloodPacket);
    ASSERT_TRUE(eventually([] { return flood_packets > 20000; }));
    // Expected on the wire: the type byte 01 followed by the 8 command bytes, 9 bytes in all.
    const Bytes inquiry = {0x01, 0x04, 0x05, 0x33, 0x8B, 0x9E, 0x04, 0x00};
    stack->send_command(inquiry.data(), static_cast<uint16_t>(inquiry.size()), log.make(1));
    Bytes expected = {0x01};
    expected.insert(expected.end(), inquiry.begin(), inquiry.end());
    // The flood goes on until the test ends it.
    EXPECT_TRUE(eventually([&] { return flood.written() == expected; }))
        << "the command went out only after the flood";
    flood.end();
    // After the flood ends, nothing more has been written than the one command.
    EXPECT_EQ(flood.written(), expected);
}

// A gate that the test opens and closes.
std::atomic<bool> gate_open{true};
// Reads the global flag on every call; the context is unused.
bool gate(void*) {
    return gate_open;
}

TEST_F(H4StackTest, ClosedGateStopsReadingUntilResumedAndLosesNothing) {
    gate_open = false;
    // The gate is set before start, as the header requires.
    stack->set_receive_gate(&gate, nullptr);
    ASSERT_TRUE(stack->start());
    // Packets of 9 bytes, 100 to a send, until the port is no longer read and
    // the socket is full: the peer is held back, as by flow control.
    Bytes chunk;
    const uint8_t packet[] = {0x02, 0x01, 0x00, 0x04, 0x00, 0xA1, 0xA2, 0xA3, 0xA4};
    for (int i = 0; i < 100; ++i)
        chunk.insert(chunk.end(), packet, packet + sizeof packet);
    size_t bytes = 0;
    for (;;) {
        pollfd p{peer.fd(), POLLOUT, 0};
        // 200 ms without room means the socket is full and the stack is no longer reading.
        if (poll(&p, 1, 200) != 1)
            break;
        // The offset into the 900-byte chunk keeps the stream aligned to 9-byte packets across
        // partial sends.
        const size_t at = bytes % chunk.size();
        ssize_t n =
            send(peer.fd(), chunk.data() + at, chunk.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        bytes += static_cast<size_t>(n);
    }
    // With the gate closed no packet may have been delivered.
    EXPECT_EQ(received.count(), 0u);
    // The rest of a packet cut short goes once the port is read again.
    const size_t rest = (sizeof packet - bytes % sizeof packet) % sizeof packet;
    const size_t sent = (bytes + rest) / sizeof packet;
    // More than 1000 packets shows the socket buffers filled well before the peer was held back.
    ASSERT_GT(sent, 1000u);
    gate_open = true;
    // The gate opens first so that the woken thread sees it open.
    stack->resume_receive();
    if (rest)
        peer.send(packet + sizeof packet - rest, rest);
    ASSERT_TRUE(eventually([&] { return received.count() == sent; }));
    std::lock_guard lock(received.mutex);
    // Every packet arrives whole and identical, so none was lost or torn while the gate was
    // closed.
    for (const auto& [kind, bytes] : received.packets)
        ASSERT_EQ(bytes, Bytes(packet + 1, packet + sizeof packet));
}

TEST_F(H4StackTest, WritesAfterThePortFailedAreDroppedAtOnce) {
    ASSERT_TRUE(stack->start());
    stack->set_error_callback(&Received::error, &received);
    // After the peer hangs up, the port has failed, so later sends are told 0 without being
    // written.
    peer.hang_up();
    ASSERT_TRUE(eventually([&] { return received.errors >= 1; }));
    Bytes big(4096, 0x00);
    stack->send_acl(big.data(), (int)big.size(), log.make(1));
    stack->send_acl(big.data(), (int)big.size(), log.make(2));
    ASSERT_TRUE(eventually([&] { return log.snapshot().size() == 2; }));
    EXPECT_EQ(log.snapshot(), (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}}));
}

TEST(H4StackStart, FailsWhenTheStreamDoesNotOpen) {
    // Descriptor -1 cannot be opened, so start fails and no thread runs.
    H4Stack stack(new ByteStream(new FdDevice(-1)));
    EXPECT_FALSE(stack.start());
    EXPECT_FALSE(stack.is_running());
}

}  // namespace
