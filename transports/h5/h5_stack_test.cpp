#include "transports/h5/h5_stack.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/testing/eventually.h"
#include "runtime/testing/fake_clock.h"
#include "transports/core/transport_status.h"
#include "transports/h5/testing/h5_controller_script.h"
#include "transports/h5/testing/h5_controller_stack.h"
#include "transports/h5/testing/h5_frame_peer.h"
#include "transports/h5/testing/h5_recorder.h"

namespace {

using namespace h5_testing;
using runtime_testing::eventually;

// One host stack over a socket pair; the test plays the controller frame by
// frame, and moves the timers' clock.
class H5StackTest : public ControllerScript<H5StackTest> {
    friend ControllerScript<H5StackTest>;

  protected:
    void make(int window = 4, bool integrity = true, bool passive = false) {
        stream = new ByteStream(peer.device());
        add_ref(stream);
        stack = std::make_unique<H5Stack>(stream, &recorder, 250, 250, 250, integrity, false,
                                          window, 50, passive);
        ASSERT_TRUE(stack->start());
    }
    void TearDown() override {
        stack.reset();
        if (stream)
            release(stream);
    }
    void advance(int ms) {
        clock.advance(ms);
        stream->kick();
    }

    runtime_testing::FakeClock clock;  // outlives the stack's thread
    FramePeer peer;
    Recorder recorder;
    ByteStream* stream = nullptr;
    std::unique_ptr<H5Stack> stack;
};

TEST_F(H5StackTest, PassiveStartWaitsForThePeersSync) {
    make(4, true, true);
    // Time passes (the thread wakes at least once a second) and nothing goes out.
    clock.advance(2000);
    // The peer repeats its SYNC, as a controller does: the first may come
    // while the stack still drains the line.
    Frame f;
    for (runtime_testing::HangBound bound; bound.running() && !f.sound;) {
        peer.send(link_frame(H5_SYNC));
        f = peer.next(50);
    }
    // Its own SYNC, flagged since construction, goes before the answer.
    EXPECT_TRUE(f.is_link(H5_SYNC));
    EXPECT_TRUE(peer.next().is_link(H5_SYNC_RESPONSE));
    for (const Frame& more : peer.take_ready())
        EXPECT_TRUE(more.is_link(H5_SYNC_RESPONSE));
    // From now on SYNC is repeated like an active start.
    advance(250);
    EXPECT_TRUE(peer.next().is_link(H5_SYNC));
}

TEST_F(H5StackTest, ConstructorClampsTheWindow) {
    for (auto [given, used] : {std::pair{9, 7}, {0, 1}, {-3, 1}, {1, 1}, {7, 7}}) {
        H5Stack s(new ByteStream(new FdDevice(-1)), &recorder, 250, 250, 250, false, false, given,
                  50, false);
        EXPECT_EQ(s.window_size(), used) << given;
    }
}

TEST_F(H5StackTest, AVanishedPeerIsReported) {
    make();
    ASSERT_TRUE(peer.next().is_link(H5_SYNC));
    peer.hang_up();
    ASSERT_TRUE(eventually([&] {
        advance(250);
        return !recorder.codes_now().empty();
    }));
    EXPECT_EQ(recorder.codes_now()[0], 4);
}

TEST_F(H5StackTest, TeardownWithPacketsInFlight) {
    make(7, true);
    activate(0x17);
    Bytes b(1000, 0x5A);
    for (int i = 0; i < 50; ++i)
        send_acl(b);
    stack->send(Pdu(PDU_CHANNEL_SCO, b.data(), 100));
    stack.reset();  // nothing acknowledged: all freed with the stack
}

TEST_F(H5StackTest, StopIsSafeBeforeStartAndTwice) {
    stream = new ByteStream(peer.device());
    add_ref(stream);
    stack = std::make_unique<H5Stack>(stream, &recorder, 250, 250, 250, true, false, 4, 50, false);
    EXPECT_FALSE(stack->wait_ready(0));
    stack->RequestStop();
    ASSERT_TRUE(stack->start());
    stack->RequestStop();
    stack->RequestStop();
    EXPECT_FALSE(stack->wait_ready(0));
}

// One host stack against a peer played by hand, for tests that need a
// fresh stack per case.
struct Host {
    Host(int window, bool integrity) : stream(new ByteStream(peer.device())) {
        add_ref(stream);
        stack = std::make_unique<H5Stack>(stream, &recorder, 250, 250, 250, integrity, false,
                                          window, 50, false);
        EXPECT_TRUE(stack->start());
    }
    ~Host() {
        stack.reset();
        release(stream);
    }
    void send_acl(const Bytes& b) {
        stack->send(Pdu(PDU_CHANNEL_ACL, b.data(), static_cast<uint32_t>(b.size())));
    }
    // Its answer to the peer's SYNC: what follows X when X got no answer.
    void expect_sync_answered_next() {
        peer.send(link_frame(H5_SYNC));
        EXPECT_EQ(peer.next().raw, (Bytes{0x00, 0x2F, 0x00, 0xD0, 0x02, 0x7D}));
    }

    FramePeer peer;
    Recorder recorder;
    ByteStream* stream;
    std::unique_ptr<H5Stack> stack;
};

// CONFIG carries the constructor's window and integrity; the peer's CONFIG
// RESPONSE sets window, integrity and flow control, and that window bounds
// what goes unacknowledged.
TEST(H5StackConfig, WindowsOneToSevenBothWays) {
    struct Case {
        int window;
        bool integrity;
        uint8_t sent;      // the configuration byte of CONFIG
        uint8_t response;  // the peer's CONFIG RESPONSE
        int window_taken;
        bool integrity_taken;
        bool oof_taken;
    };
    const Case cases[] = {
        {1, true, 0x11, 0x19, 1, true, true},  {2, false, 0x02, 0x02, 2, false, false},
        {3, true, 0x13, 0x0B, 3, false, true}, {4, false, 0x04, 0x14, 4, true, false},
        {5, true, 0x15, 0x1D, 5, true, true},  {6, false, 0x06, 0x06, 6, false, false},
        {7, true, 0x17, 0x17, 7, true, false}, {7, false, 0x07, 0x03, 3, false, false},
        {2, true, 0x12, 0x15, 5, true, false},
    };
    runtime_testing::FakeClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "window " << c.window << ", response " << int(c.response));
        Host h(c.window, c.integrity);
        ASSERT_TRUE(h.peer.next().is_link(H5_SYNC));
        h.peer.send(link_frame(H5_SYNC_RESPONSE));
        EXPECT_EQ(h.peer.next().raw, (Bytes{0x00, 0x3F, 0x00, 0xC0, 0x03, 0xFC, c.sent}));
        h.peer.send(link_frame(Bytes{0x04, 0x7B, c.response}));
        ASSERT_TRUE(h.stack->wait_ready(runtime_testing::kHangBoundMs));
        EXPECT_EQ(h.stack->window_size(), c.window_taken);
        EXPECT_EQ(h.stack->integrity_now(), c.integrity_taken);
        EXPECT_EQ(h.stack->oof_now(), c.oof_taken);
        const int w = c.window_taken;
        for (int i = 0; i <= w; ++i)
            h.send_acl({uint8_t(i)});
        // The window's packets, then (nothing acknowledged) the same again
        // after the retransmit period: the one more never went in between.
        std::vector<int> seqs;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < w; ++i) {
                Frame f = h.peer.next_non_ack();
                ASSERT_TRUE(f.sound);
                EXPECT_TRUE(f.header.reliable);
                EXPECT_EQ(f.header.crc, c.integrity_taken);
                EXPECT_EQ(f.payload, Bytes{uint8_t(i)});
                seqs.push_back(f.header.seq);
            }
            clock.advance(250);
            h.stream->kick();
        }
        std::vector<int> want;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < w; ++i)
                want.push_back(i);
        }
        EXPECT_EQ(seqs, want);
        // All acknowledged: the last goes.
        for (Frame f = h.peer.next_non_ack();
             f.header.seq != w % 8 || f.payload != Bytes{uint8_t(w)}; f = h.peer.next_non_ack()) {
            ASSERT_TRUE(f.sound);
            h.peer.send(frame_bytes(make_header(0, w % 8, false, false, 0, 0), {}));
        }
    }
}

// Link events the table gives no action for, before the link is active: the
// next answer the stack sends is the one to the SYNC that follows them.
TEST(H5StackConfig, OutOfTurnLinkMessagesDoNothing) {
    const Bytes ignored_before_sync_response[] = {
        {0x03, 0xFC}, {0x03, 0xFC, 0x14}, {0x04, 0x7B, 0x14}, {0x04, 0x7B},
        {0x05, 0xFA}, {0x06, 0xF9},       {0x07, 0x78},
    };
    const Bytes ignored_before_config_response[] = {
        {0x02, 0x7D}, {0x04, 0x7B}, {0x03, 0xFC, 0x14}, {0x05, 0xFA}, {0x06, 0xF9}, {0x07, 0x78},
    };
    runtime_testing::FakeClock clock;
    for (const Bytes& m : ignored_before_sync_response) {
        SCOPED_TRACE(testing::Message() << "uninitialised, " << int(m[0]) << " of " << m.size());
        Host h(4, false);
        ASSERT_TRUE(h.peer.next().is_link(H5_SYNC));
        h.peer.send(link_frame(m));
        h.expect_sync_answered_next();
        EXPECT_EQ(h.stack->link_state_now(), H5Stack::uninitialised);
        EXPECT_FALSE(h.stack->wait_ready(0));
    }
    for (const Bytes& m : ignored_before_config_response) {
        SCOPED_TRACE(testing::Message() << "initialised, " << int(m[0]) << " of " << m.size());
        Host h(4, false);
        ASSERT_TRUE(h.peer.next().is_link(H5_SYNC));
        h.peer.send(link_frame(H5_SYNC_RESPONSE));
        ASSERT_TRUE(h.peer.next().is_link(H5_CONFIG));
        h.peer.send(link_frame(m));
        h.expect_sync_answered_next();  // SYNC is answered while initialised
        EXPECT_EQ(h.stack->link_state_now(), H5Stack::initialised);
        h.peer.send(link_frame(config_response(0x04)));
        ASSERT_TRUE(h.stack->wait_ready(runtime_testing::kHangBoundMs));
        // Not asleep: data goes at once, without a WAKEUP first.
        EXPECT_EQ(h.stack->sleep_state_now(), H5Stack::awake);
        h.send_acl({0x5A});
        Frame f = h.peer.next_non_ack();
        EXPECT_EQ(f.header.type, kH5TypeAcl);
        EXPECT_EQ(f.payload, Bytes{0x5A});
    }
}

// What a read pass brought is acknowledged before it is handed up: the
// acknowledgement is on the wire while the packets are still being handled,
// so the peer can send on meanwhile.
TEST_F(H5StackTest, TheAcknowledgementIsOnTheWireBeforeThePacketsAreHandedUp) {
    make(4, false);
    activate(0x04);
    std::vector<bool> acknowledged_first;
    recorder.on_packet = [&](const Pdu&) { acknowledged_first.push_back(peer.bytes_waiting()); };
    Bytes both = frame_bytes(make_header(0, 0, false, true, kH5TypeAcl, 1), {0x01});
    const Bytes second = frame_bytes(make_header(1, 0, false, true, kH5TypeAcl, 1), {0x02});
    both.insert(both.end(), second.begin(), second.end());
    peer.send(both);
    // Nothing is read here until both are up: each saw the acknowledgement
    // waiting, or not, as the stack left it.
    ASSERT_TRUE(eventually([&] { return recorder.count() == 2; }));
    EXPECT_EQ(acknowledged_first, (std::vector<bool>{true, true}));
    // One acknowledgement for both, C0 10 00 00 EF C0, as before.
    EXPECT_EQ(peer.next().raw, (Bytes{0x10, 0x00, 0x00, 0xEF}));
    EXPECT_EQ(recorder.packets_now()[1], (Received{6, PDU_CHANNEL_ACL, {0x02}}));
    EXPECT_TRUE(peer.take_ready().empty());
}

}  // namespace
