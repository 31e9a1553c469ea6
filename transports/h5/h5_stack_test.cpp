#include "transports/h5/h5_stack.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/testing/eventually.h"
#include "runtime/testing/fake_clock.h"
#include "transports/core/transport_status.h"
#include "transports/h5/testing/h5_controller_stack.h"
#include "transports/h5/testing/h5_frame_peer.h"
#include "transports/h5/testing/h5_recorder.h"

namespace {

using namespace h5_testing;
using runtime_testing::eventually;

Bytes config_response(uint8_t config) {
    return {0x04, 0x7B, config};
}

// One host stack over a socket pair; the test plays the controller frame by
// frame, and moves the timers' clock.
class H5StackTest : public ::testing::Test {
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
    // SYNC, SYNC RESPONSE, CONFIG, CONFIG RESPONSE with this configuration byte.
    void activate(uint8_t config) {
        ASSERT_TRUE(peer.next().is_link(H5_SYNC));
        peer.send(link_frame(H5_SYNC_RESPONSE));
        Frame f = peer.next();
        ASSERT_TRUE(f.is_link(H5_CONFIG));
        peer.send(link_frame(config_response(config)));
        ASSERT_TRUE(stack->wait_ready(5000));
    }
    // A reliable frame from the controller.
    void peer_reliable(int seq, int ack, int type, const Bytes& payload, bool crc = false) {
        peer.send(frame_bytes(make_header(seq, ack, crc, true, type, payload.size()), payload));
    }
    void peer_ack(int ack) { peer.send(frame_bytes(make_header(0, ack, false, false, 0, 0), {})); }
    void send_acl(const Bytes& b) {
        stack->send(Pdu(PDU_CHANNEL_ACL, b.data(), (uint32_t)b.size()));
    }

    runtime_testing::FakeClock clock;  // outlives the stack's thread
    FramePeer peer;
    Recorder recorder;
    ByteStream* stream = nullptr;
    std::unique_ptr<H5Stack> stack;
};

TEST_F(H5StackTest, EstablishesTheLinkWithKnownMessages) {
    make(4, true);
    // SYNC at once and again every period until the answer.
    EXPECT_EQ(peer.next().raw, (Bytes{0x00, 0x2F, 0x00, 0xD0, 0x01, 0x7E}));
    advance(250);
    EXPECT_TRUE(peer.next().is_link(H5_SYNC));
    advance(250);
    EXPECT_TRUE(peer.next().is_link(H5_SYNC));
    EXPECT_FALSE(stack->wait_ready(0));
    peer.send(link_frame(H5_SYNC_RESPONSE));
    // Integrity 1, window 4, no flow control: 03 FC 14.
    EXPECT_EQ(peer.next().raw, (Bytes{0x00, 0x3F, 0x00, 0xC0, 0x03, 0xFC, 0x14}));
    advance(250);
    EXPECT_TRUE(peer.next().is_link(H5_CONFIG));
    EXPECT_EQ(stack->link_state_now(), H5Stack::initialised);
    // A 2-byte CONFIG RESPONSE is not the answer: CONFIG goes on.
    peer.send(link_frame(H5_CONFIG_RESPONSE));
    advance(250);
    EXPECT_TRUE(peer.next().is_link(H5_CONFIG));
    EXPECT_FALSE(stack->wait_ready(0));
    // 04 7B 1C: window 4, integrity on, flow control on.
    peer.send(link_frame(config_response(0x1C)));
    ASSERT_TRUE(stack->wait_ready(5000));
    EXPECT_EQ(stack->link_state_now(), H5Stack::active);
    EXPECT_EQ(stack->window_size(), 4);
    EXPECT_TRUE(stack->integrity_now());
    EXPECT_TRUE(stack->oof_now());
    // The timers stop by themselves: nothing more comes as time passes.
    advance(1000);
    send_acl({0x01});
    Frame f = peer.next_non_ack();
    EXPECT_EQ(f.header.type, kH5TypeAcl);
}

TEST_F(H5StackTest, AnswersThePeersSyncAndConfig) {
    make();
    ASSERT_TRUE(peer.next().is_link(H5_SYNC));
    peer.send(link_frame(H5_SYNC));
    EXPECT_TRUE(peer.next().is_link(H5_SYNC_RESPONSE));
    peer.send(link_frame(H5_SYNC_RESPONSE));
    EXPECT_TRUE(peer.next().is_link(H5_CONFIG));
    // A 2-byte CONFIG is answered with a 2-byte CONFIG RESPONSE; a 3-byte one is ignored.
    peer.send(link_frame(H5_CONFIG));
    EXPECT_EQ(peer.next().raw, (Bytes{0x00, 0x2F, 0x00, 0xD0, 0x04, 0x7B}));
    peer.send(link_frame({0x03, 0xFC, 0x14}));
    advance(250);
    EXPECT_TRUE(peer.next().is_link(H5_CONFIG));
    peer.send(link_frame(config_response(0x07)));
    ASSERT_TRUE(stack->wait_ready(5000));
    EXPECT_FALSE(stack->integrity_now());
    EXPECT_EQ(stack->window_size(), 7);
    // Active: CONFIG still answered; SYNC reported as a restart and not answered.
    peer.send(link_frame(H5_CONFIG));
    EXPECT_TRUE(peer.next().is_link(H5_CONFIG_RESPONSE));
    peer.send(link_frame(H5_SYNC));
    ASSERT_TRUE(eventually([&] { return !recorder.codes_now().empty(); }));
    EXPECT_EQ(recorder.codes_now(), (std::vector<int>{1}));
    // The restarted peer repeats its SYNC until answered: one restart, one
    // report. (The CONFIG's answer shows that the SYNCs before it were read.)
    for (int i = 0; i < 3; ++i)
        peer.send(link_frame(H5_SYNC));
    peer.send(link_frame(H5_CONFIG));
    EXPECT_TRUE(peer.next().is_link(H5_CONFIG_RESPONSE));
    EXPECT_EQ(recorder.codes_now(), (std::vector<int>{1}));
    // Traffic from the peer, then SYNC again: a new restart.
    peer_ack(0);
    peer.send(link_frame(H5_SYNC));
    ASSERT_TRUE(eventually([&] { return recorder.codes_now().size() == 2; }));
    EXPECT_EQ(stack->link_state_now(), H5Stack::active);
    for (const Frame& f : peer.take_ready())
        EXPECT_FALSE(f.is_link(H5_SYNC_RESPONSE));
}

TEST_F(H5StackTest, PassiveStartWaitsForThePeersSync) {
    make(4, true, true);
    // Time passes (the thread wakes at least once a second) and nothing goes out.
    clock.advance(2000);
    // The peer repeats its SYNC, as a controller does: the first may come
    // while the stack still drains the line.
    Frame f;
    for (int i = 0; i < 100 && !f.sound; ++i) {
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

TEST_F(H5StackTest, WindowFromTheConfigResponseBoundsTheUnacknowledged) {
    // The constructor's window is only what CONFIG asks for.
    make(7, false);
    activate(0x02);
    EXPECT_EQ(stack->window_size(), 2);
    for (int i = 0; i < 5; ++i)
        send_acl({static_cast<uint8_t>(i)});
    EXPECT_EQ(peer.next_non_ack().header.seq, 0);
    EXPECT_EQ(peer.next_non_ack().header.seq, 1);
    EXPECT_TRUE(peer.take_ready().empty());
    peer_ack(1);  // releases seq 0
    Frame f = peer.next_non_ack();
    EXPECT_EQ(f.header.seq, 2);
    EXPECT_EQ(f.payload, Bytes{2});
}

TEST_F(H5StackTest, FourOfFiveGoOutWithWindowFour) {
    make(4, false);
    activate(0x04);
    for (int i = 0; i < 5; ++i)
        send_acl({static_cast<uint8_t>(0x10 + i)});
    for (int seq = 0; seq < 4; ++seq) {
        Frame f = peer.next_non_ack();
        EXPECT_TRUE(f.header.reliable);
        EXPECT_EQ(f.header.seq, seq);
        EXPECT_EQ(f.header.type, kH5TypeAcl);
    }
    // An acknowledgement equal to the oldest releases nothing.
    peer_ack(0);
    advance(100);
    EXPECT_TRUE(peer.take_ready().empty());
    peer_ack(2);
    Frame f = peer.next_non_ack();
    EXPECT_EQ(f.header.seq, 4);
    EXPECT_EQ(f.payload, Bytes{0x14});
    // One equal to the next number releases every unacknowledged packet: the
    // retransmit timer then sends nothing again.
    peer_ack(5);
    ASSERT_TRUE(eventually([&] { return stack->unacknowledged() == 0; }));
    advance(50);
    advance(250);
    advance(250);
    send_acl({0x20});
    f = peer.next_non_ack();
    EXPECT_EQ(f.header.seq, 5);
    EXPECT_EQ(f.payload, Bytes{0x20});
}

TEST_F(H5StackTest, RetransmitsTheUnacknowledgedOldestFirst) {
    make(4, true);
    activate(0x14);
    send_acl({0xA0});
    send_acl({0xA1});
    send_acl({0xA2});
    std::vector<Bytes> first;
    for (int seq = 0; seq < 3; ++seq) {
        Frame f = peer.next_non_ack();
        EXPECT_EQ(f.header.seq, seq);
        EXPECT_TRUE(f.header.crc);
        first.push_back(f.raw);
    }
    send_acl({0xA3});
    EXPECT_EQ(peer.next_non_ack().header.seq, 3);
    // Nothing acknowledged: after the period all four again, same numbers, same bytes.
    advance(250);
    for (int seq = 0; seq < 4; ++seq) {
        Frame f = peer.next_non_ack();
        EXPECT_EQ(f.header.seq, seq);
        if (seq < 3) {
            EXPECT_EQ(f.raw, first[seq]);
        }
    }
}

TEST_F(H5StackTest, AcknowledgesAloneOrPiggybacked) {
    make(4, false);
    activate(0x04);
    // Nothing to send: the acknowledgement goes alone, C0 08 00 00 F7 C0.
    peer_reliable(0, 0, kH5TypeEvent, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
    EXPECT_EQ(peer.next().raw, (Bytes{0x08, 0x00, 0x00, 0xF7}));
    ASSERT_TRUE(eventually([&] { return recorder.count() == 1; }));
    EXPECT_EQ(recorder.packets_now()[0],
              (Received{5, PDU_CHANNEL_HCI, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}}));
    // With data waiting the acknowledgement rides on it: hold the data back
    // behind a full window, then let both go in one frame.
    send_acl({1});
    send_acl({2});
    send_acl({3});
    send_acl({4});
    for (int i = 0; i < 4; ++i)
        peer.next_non_ack();
    send_acl({5});
    peer_reliable(1, 1, kH5TypeAcl, {0x77});  // also acknowledges seq 0
    std::vector<Frame> got;
    got.push_back(peer.next());
    got.push_back(peer.next(200));
    int carried = 0;
    for (const Frame& f : got) {
        if (f.header.reliable) {
            EXPECT_EQ(f.header.seq, 4);
            EXPECT_EQ(f.header.ack, 2);
            ++carried;
        }
    }
    EXPECT_EQ(carried, 1);
}

TEST_F(H5StackTest, OutOfSequenceFramesAreDroppedAndAcknowledged) {
    make(4, false);
    activate(0x04);
    peer_reliable(0, 0, kH5TypeAcl, {0x01});
    Frame a = peer.next();
    EXPECT_EQ(a.header.ack, 1);
    // The same frame again: not delivered, acknowledged again with 1.
    peer_reliable(0, 0, kH5TypeAcl, {0x01});
    Frame b = peer.next();
    EXPECT_EQ(b.header.ack, 1);
    EXPECT_EQ(b.header.type, kH5TypeAck);
    // One from ahead: dropped, acknowledged with what is expected.
    peer_reliable(3, 0, kH5TypeAcl, {0x03});
    EXPECT_EQ(peer.next().header.ack, 1);
    peer_reliable(1, 0, kH5TypeAcl, {0x02});
    EXPECT_EQ(peer.next().header.ack, 2);
    ASSERT_TRUE(eventually([&] { return recorder.count() == 2; }));
    EXPECT_EQ(recorder.packets_now()[0].bytes, Bytes{0x01});
    EXPECT_EQ(recorder.packets_now()[1].bytes, Bytes{0x02});
}

TEST_F(H5StackTest, ReceivedTypesReachTheirEntries) {
    make(4, false);
    activate(0x04);
    // H5 type -> entry and channel; SCO is unreliable.
    peer_reliable(0, 0, kH5TypeEvent, {0x0E});
    peer_reliable(1, 0, kH5TypeAcl, {0x02});
    peer.send(frame_bytes(make_header(0, 0, false, false, kH5TypeSco, 1), {0x03}));
    peer_reliable(2, 0, 14, {0x0F});
    peer_reliable(3, 0, kH5TypeCommand, {0x01});
    peer_reliable(4, 0, 5, {0x05});
    ASSERT_TRUE(eventually([&] { return recorder.count() == 6; }));
    const std::vector<Received> want = {{5, 5, {0x0E}},  {6, 6, {0x02}}, {7, 7, {0x03}},
                                        {0, 14, {0x0F}}, {5, 5, {0x01}}, {0, 2, {0x05}}};
    EXPECT_EQ(recorder.packets_now(), want);
}

TEST_F(H5StackTest, ChecksTheCrcOfDataAndOfLinkMessages) {
    make(4, false);
    ASSERT_TRUE(peer.next().is_link(H5_SYNC));
    // A link message with a CRC is checked like any other: a bad one is dropped.
    Bytes bad =
        frame_bytes(make_header(0, 0, true, false, kH5TypeLink, 2), link_payload(H5_SYNC_RESPONSE));
    bad[bad.size() - 2] ^= 0x01;
    peer.send(bad);
    advance(250);
    EXPECT_TRUE(peer.next().is_link(H5_SYNC));
    EXPECT_EQ(stack->link_state_now(), H5Stack::uninitialised);
    peer.send(frame_bytes(make_header(0, 0, true, false, kH5TypeLink, 2),
                          link_payload(H5_SYNC_RESPONSE)));
    EXPECT_TRUE(peer.next().is_link(H5_CONFIG));
    peer.send(link_frame(config_response(0x04)));
    ASSERT_TRUE(stack->wait_ready(5000));
    Bytes data = frame_bytes(make_header(0, 0, true, true, kH5TypeAcl, 3), {1, 2, 3});
    data[6] ^= 0x40;
    peer.send(data);
    peer_reliable(0, 0, kH5TypeAcl, {4, 5, 6}, true);
    ASSERT_TRUE(eventually([&] { return recorder.count() == 1; }));
    EXPECT_EQ(recorder.packets_now()[0].bytes, (Bytes{4, 5, 6}));
}

TEST_F(H5StackTest, NothingButLinkControlPassesBeforeTheLinkIsActive) {
    make(4, false);
    ASSERT_TRUE(peer.next().is_link(H5_SYNC));
    peer_reliable(0, 0, kH5TypeAcl, {0x01});
    peer.send(frame_bytes(make_header(0, 0, false, false, kH5TypeSco, 1), {0x02}));
    send_acl({0x03});  // waits for the link
    peer.send(link_frame(H5_SYNC_RESPONSE));
    EXPECT_TRUE(peer.next().is_link(H5_CONFIG));
    EXPECT_TRUE(peer.take_ready().empty());
    peer.send(link_frame(config_response(0x04)));
    ASSERT_TRUE(stack->wait_ready(5000));
    // The early data frame was neither delivered nor acknowledged; the packet
    // handed over early goes first, once the link is up.
    send_acl({0x04});
    Frame f = peer.next_non_ack();
    EXPECT_EQ(f.payload, Bytes{0x03});
    EXPECT_EQ(f.header.ack, 0);
    EXPECT_EQ(peer.next_non_ack().payload, Bytes{0x04});
    EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(H5StackTest, SendRefusesWhatDoesNotFit) {
    make(4, false);
    activate(0x04);
    Bytes big(4096, 1);
    stack->send(Pdu(PDU_CHANNEL_ACL, big.data(), 4096));
    stack->send(Pdu(PDU_CHANNEL_ACL, big.data(), 0));
    stack->send(Pdu(0, big.data(), 1));
    stack->send(Pdu(1, big.data(), 1));
    stack->send(Pdu(PDU_CHANNEL_ACL, big.data(), 4095));
    Frame f = peer.next_non_ack();
    EXPECT_EQ(f.header.length, 4095);
    EXPECT_TRUE(peer.take_ready().empty());
}

TEST_F(H5StackTest, SleepFromThePeerHoldsDataUntilWoken) {
    make(4, false);
    activate(0x04);
    peer.send(link_frame(H5_SLEEP));
    ASSERT_TRUE(eventually([&] { return stack->sleep_state_now() == H5Stack::asleep; }));
    send_acl({0x42});
    EXPECT_EQ(peer.next().raw, (Bytes{0x00, 0x2F, 0x00, 0xD0, 0x05, 0xFA}));
    EXPECT_EQ(stack->sleep_state_now(), H5Stack::waking);
    for (int i = 0; i < 3; ++i) {
        advance(50);
        EXPECT_TRUE(peer.next().is_link(H5_WAKEUP));
    }
    EXPECT_TRUE(peer.take_ready().empty());  // the data stays back
    peer.send(link_frame(H5_WOKEN));
    Frame f = peer.next_non_ack();
    EXPECT_EQ(f.payload, Bytes{0x42});
    EXPECT_EQ(stack->sleep_state_now(), H5Stack::awake);
    advance(50);
    advance(50);
    EXPECT_TRUE(peer.take_ready().empty());  // WAKEUP has stopped
}

TEST_F(H5StackTest, AcknowledgementsWaitWhileAsleep) {
    make(4, false);
    activate(0x04);
    peer.send(link_frame(H5_SLEEP));
    peer_reliable(0, 0, kH5TypeAcl, {0x01});
    // A bare acknowledgement needs the link awake; the WAKEUP that this asks
    // for carries it, like every frame.
    Frame f = peer.next();
    EXPECT_TRUE(f.is_link(H5_WAKEUP));
    EXPECT_EQ(f.header.ack, 1);
    peer.send(link_frame(H5_WOKEN));
    ASSERT_TRUE(eventually([&] { return stack->sleep_state_now() == H5Stack::awake; }));
    EXPECT_TRUE(peer.take_ready().empty());
}

TEST_F(H5StackTest, WakeupFromThePeerIsAnsweredAndWakes) {
    make(4, false);
    activate(0x04);
    peer.send(link_frame(H5_SLEEP));
    ASSERT_TRUE(eventually([&] { return stack->sleep_state_now() == H5Stack::asleep; }));
    peer.send(link_frame(H5_WAKEUP));
    EXPECT_EQ(peer.next().raw, (Bytes{0x00, 0x2F, 0x00, 0xD0, 0x06, 0xF9}));
    EXPECT_EQ(stack->sleep_state_now(), H5Stack::awake);
    send_acl({0x01});
    EXPECT_EQ(peer.next_non_ack().payload, Bytes{0x01});
}

TEST_F(H5StackTest, SleepAndWakeOnRequest) {
    make(4, false);
    activate(0x04);
    stack->request_sleep();
    EXPECT_EQ(peer.next().raw, (Bytes{0x00, 0x2F, 0x00, 0xD0, 0x07, 0x78}));
    EXPECT_EQ(stack->sleep_state_now(), H5Stack::asleep);
    stack->request_wake();
    EXPECT_TRUE(peer.next().is_link(H5_WAKEUP));
    advance(50);
    EXPECT_TRUE(peer.next().is_link(H5_WAKEUP));
    peer.send(link_frame(H5_WOKEN));
    ASSERT_TRUE(eventually([&] { return stack->sleep_state_now() == H5Stack::awake; }));
    // Asked while awake, wake-up does nothing.
    stack->request_wake();
    advance(50);
    EXPECT_TRUE(peer.take_ready().empty());
}

TEST_F(H5StackTest, SurvivesBadInputFromThePeer) {
    make(4, false);
    ASSERT_TRUE(peer.next().is_link(H5_SYNC));
    // Garbage, an escape at the end, an oversized frame, a header claiming 4095
    // bytes with few following, unknown link messages: no answer, no crash.
    Bytes garbage(5000);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<uint8_t>(i * 31 + 7);
    peer.send(garbage);
    Bytes oversized = {0xC0};
    oversized.insert(oversized.end(), 6000, 0x33);
    oversized.push_back(0xC0);
    peer.send(oversized);
    peer.send(frame_bytes(make_header(0, 0, false, false, kH5TypeLink, 4095), Bytes(4095, 0x01)));
    Bytes claims = frame_bytes(make_header(0, 0, false, false, kH5TypeLink, 4095), Bytes(4095, 0));
    claims.resize(20);
    claims.push_back(0xC0);
    peer.send(claims);
    peer.send(link_frame({0x01, 0x7E, 0x00}));
    peer.send(link_frame({0x04}));
    peer.send(link_frame({0x09, 0x99}));
    // The link still comes up.
    peer.send(link_frame(H5_SYNC_RESPONSE));
    Frame f = peer.next();
    while (f.is_link(H5_SYNC))
        f = peer.next();
    EXPECT_TRUE(f.is_link(H5_CONFIG));
    peer.send(link_frame(config_response(0x00)));  // window 0 is taken as 1
    ASSERT_TRUE(stack->wait_ready(5000));
    EXPECT_EQ(stack->window_size(), 1);
    send_acl({1});
    send_acl({2});
    EXPECT_EQ(peer.next_non_ack().payload, Bytes{1});
    EXPECT_TRUE(peer.take_ready().empty());
}

TEST_F(H5StackTest, APeerThatNeverSyncsLeavesItWaiting) {
    make();
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(peer.next().is_link(H5_SYNC));
        advance(250);
    }
    EXPECT_FALSE(stack->wait_ready(10));
    EXPECT_EQ(stack->link_state_now(), H5Stack::uninitialised);
    EXPECT_TRUE(recorder.codes_now().empty());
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
        ASSERT_TRUE(h.stack->wait_ready(5000));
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
        ASSERT_TRUE(h.stack->wait_ready(5000));
        // Not asleep: data goes at once, without a WAKEUP first.
        EXPECT_EQ(h.stack->sleep_state_now(), H5Stack::awake);
        h.send_acl({0x5A});
        Frame f = h.peer.next_non_ack();
        EXPECT_EQ(f.header.type, kH5TypeAcl);
        EXPECT_EQ(f.payload, Bytes{0x5A});
    }
}

TEST_F(H5StackTest, RequestedSleepHoldsDataUntilWoken) {
    make(4, false);
    activate(0x04);
    stack->request_sleep();
    EXPECT_EQ(peer.next().raw, (Bytes{0x00, 0x2F, 0x00, 0xD0, 0x07, 0x78}));
    ASSERT_EQ(stack->sleep_state_now(), H5Stack::asleep);
    // Data asks for wake-up: WAKEUP at once and every period until WOKEN.
    send_acl({0x42});
    EXPECT_EQ(peer.next().raw, (Bytes{0x00, 0x2F, 0x00, 0xD0, 0x05, 0xFA}));
    for (int i = 0; i < 4; ++i) {
        advance(50);
        EXPECT_EQ(peer.next().raw, (Bytes{0x00, 0x2F, 0x00, 0xD0, 0x05, 0xFA}));
    }
    EXPECT_EQ(stack->sleep_state_now(), H5Stack::waking);
    peer.send(link_frame(H5_WOKEN));
    Frame f = peer.next_non_ack();
    EXPECT_EQ(f.raw, (Bytes{0x80, 0x12, 0x00, 0x6D, 0x42}));
    EXPECT_EQ(stack->sleep_state_now(), H5Stack::awake);
    // Flowing again, and WAKEUP has stopped.
    send_acl({0x43});
    EXPECT_EQ(peer.next_non_ack().payload, Bytes{0x43});
    advance(50);
    advance(50);
    send_acl({0x44});
    EXPECT_EQ(peer.next_non_ack().payload, Bytes{0x44});
}

// A peer that sleeps through every WAKEUP is asked on, every period, until
// the stop; the 20th unanswered one tells the owner, once, that the peer has
// stopped answering. A peer that wakes re-arms it.
TEST_F(H5StackTest, APeerThatSleepsAndNeverWakesIsAskedOnAndReportedOnce) {
    make(4, false);
    activate(0x04);
    auto unanswered = [&](int periods) {
        const size_t told = recorder.codes_now().size();
        for (int i = 1; i <= periods; ++i) {
            advance(50);
            Frame f = peer.next();
            ASSERT_TRUE(f.is_link(H5_WAKEUP)) << i;
            if (i == H5Stack::kUnansweredWakeups - 1) {
                ASSERT_EQ(recorder.codes_now().size(), told);
            }
        }
    };
    peer.send(link_frame(H5_SLEEP));
    ASSERT_TRUE(eventually([&] { return stack->sleep_state_now() == H5Stack::asleep; }));
    send_acl({0x01});
    EXPECT_TRUE(peer.next().is_link(H5_WAKEUP));
    unanswered(3 * H5Stack::kUnansweredWakeups);
    EXPECT_EQ(recorder.codes_now(), std::vector<int>{TRANSPORT_STATUS_RETRANSMIT_LIMIT});
    EXPECT_EQ(stack->link_state_now(), H5Stack::active);
    // It wakes: the packet goes; then it sleeps for good.
    peer.send(link_frame(H5_WOKEN));
    EXPECT_EQ(peer.next_non_ack().payload, Bytes{0x01});
    peer.send(link_frame(H5_SLEEP));
    ASSERT_TRUE(eventually([&] { return stack->sleep_state_now() == H5Stack::asleep; }));
    send_acl({0x02});
    EXPECT_TRUE(peer.next().is_link(H5_WAKEUP));
    unanswered(H5Stack::kUnansweredWakeups);
    EXPECT_EQ(recorder.codes_now(), (std::vector<int>{TRANSPORT_STATUS_RETRANSMIT_LIMIT,
                                                      TRANSPORT_STATUS_RETRANSMIT_LIMIT}));
    stack.reset();  // the held packet goes with the stack
}

// A peer that restarts sends SYNC while the link is active: reported each
// time, never answered, and the link goes on with its sequence numbers.
TEST_F(H5StackTest, APeerRestartWhileActiveKeepsTheLink) {
    make(4, false);
    activate(0x04);
    peer_reliable(0, 0, kH5TypeAcl, {0x01});
    EXPECT_EQ(peer.next().raw, (Bytes{0x08, 0x00, 0x00, 0xF7}));
    send_acl({0x0A});
    EXPECT_EQ(peer.next_non_ack().raw, (Bytes{0x88, 0x12, 0x00, 0x65, 0x0A}));
    peer.send(link_frame(H5_SYNC));
    // The next frame answers the data behind the SYNC, not the SYNC.
    peer_reliable(1, 1, kH5TypeAcl, {0x02});
    EXPECT_EQ(peer.next().raw, (Bytes{0x10, 0x00, 0x00, 0xEF}));
    EXPECT_EQ(recorder.codes_now(), (std::vector<int>{1}));
    send_acl({0x0B});
    EXPECT_EQ(peer.next_non_ack().raw, (Bytes{0x91, 0x12, 0x00, 0x5C, 0x0B}));
    ASSERT_TRUE(eventually([&] { return recorder.count() == 2; }));
    EXPECT_EQ(recorder.packets_now()[1], (Received{6, PDU_CHANNEL_ACL, {0x02}}));
    EXPECT_EQ(stack->link_state_now(), H5Stack::active);
}

// A peer that takes reliable packets and never acknowledges one: after the
// retransmission limit the owner is told once; an acknowledgement re-arms it.
TEST_F(H5StackTest, APeerThatStopsAcknowledgingIsReportedOnce) {
    make(4);
    activate(0x04);
    send_acl({0x01, 0x20, 0x01, 0x00, 0x42});
    ASSERT_TRUE(peer.next().header.reliable);
    for (int i = 1; i <= SlipReliableStack::kRetransmitLimit + 5; ++i) {
        advance(250);
        ASSERT_TRUE(peer.next().header.reliable) << "retransmission " << i;
        if (i == SlipReliableStack::kRetransmitLimit - 1) {
            EXPECT_TRUE(recorder.codes_now().empty());
        }
    }
    EXPECT_EQ(recorder.codes_now(), std::vector<int>{TRANSPORT_STATUS_RETRANSMIT_LIMIT});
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

// Packets held for the acknowledgement still reach the owner before what
// came after them: a data frame, then the peer's SYNC (a restart).
TEST_F(H5StackTest, HeldPacketsComeBeforeWhatFollowedThem) {
    make(4, false);
    activate(0x04);
    Bytes wire = frame_bytes(make_header(0, 0, false, true, kH5TypeAcl, 1), {0x01});
    const Bytes sync = link_frame(H5_SYNC);
    wire.insert(wire.end(), sync.begin(), sync.end());
    peer.send(wire);
    ASSERT_TRUE(eventually([&] { return recorder.order_now().size() == 2; }));
    EXPECT_EQ(recorder.order_now(),
              (std::vector<int>{6, Recorder::kStatus + TRANSPORT_STATUS_PEER_RESTARTED}));
}

// A packet made ready while the window was out goes with the sequence,
// acknowledgement and CRC of the moment it is sent.
TEST_F(H5StackTest, APacketMadeReadyAheadCarriesTheHeaderOfItsSending) {
    make(1, true);
    activate(0x11);  // window 1, CRC
    send_acl({0xC0, 0x01});
    send_acl({0xDB, 0x02});
    Frame a = peer.next_non_ack();
    ASSERT_TRUE(a.sound);
    EXPECT_EQ(a.header.seq, 0);
    EXPECT_EQ(a.header.ack, 0);
    // The peer's own packet moves this side's acknowledgement on, and
    // acknowledges the first.
    peer_reliable(0, 1, kH5TypeAcl, {0x05}, true);
    Frame b = peer.next_non_ack();
    ASSERT_TRUE(b.sound);
    EXPECT_TRUE(b.header.reliable);
    EXPECT_EQ(b.header.seq, 1);
    EXPECT_EQ(b.header.ack, 1);
    EXPECT_EQ(b.payload, (Bytes{0xDB, 0x02}));
    // Sent again after a time-out: the same packet, the same sequence.
    advance(250);
    Frame c = peer.next_non_ack();
    ASSERT_TRUE(c.sound);
    EXPECT_EQ(c.header.seq, 1);
    EXPECT_EQ(c.payload, (Bytes{0xDB, 0x02}));
}

}  // namespace
