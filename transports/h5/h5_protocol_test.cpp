// The H5 protocol on a fake time, without threads or I/O: the test plays the
// controller frame by frame and moves the time.
#include "transports/h5/h5_protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "runtime/testing/eventually.h"
#include "transports/core/transport_status.h"
#include "transports/h5/h5_stack.h"
#include "transports/h5/testing/h5_controller_script.h"
#include "transports/h5/testing/h5_pair.h"

namespace {

using namespace h5_testing;

// The stack's operations, straight on the protocol: the frames a call asks
// for are there for the peer's next look.
class Face {
  public:
    explicit Face(ProtocolPeer& p) : peer(p) {}
    void send(const Pdu& packet) { peer.protocol().send(packet); }
    bool wait_ready(int) {
        peer.advance(0);
        return peer.protocol().is_active();
    }
    void request_sleep() { peer.protocol().post_request(H5Protocol::sleep_asked); }
    void request_wake() { peer.protocol().post_request(H5Protocol::wake_asked); }
    int window_size() const { return peer.protocol().window_size(); }
    int unacknowledged() { return peer.protocol().unacknowledged(); }
    int link_state_now() const { return peer.protocol().link_state_now(); }
    int sleep_state_now() const { return peer.protocol().sleep_state_now(); }
    bool integrity_now() const { return peer.protocol().integrity_now(); }
    bool oof_now() const { return peer.protocol().oof_now(); }

  private:
    ProtocolPeer& peer;
};

// What the test sees of the far end: ProtocolPeer under the socket peer's
// names.
class PeerView {
  public:
    ProtocolPeer* p = nullptr;
    void send(const Bytes& wire) { p->send(wire); }
    Frame next(int = 0) { return p->next(); }
    Frame next_non_ack() { return p->next_non_ack(); }
    std::vector<Frame> take_ready() { return p->take_ready(); }
};

class H5ProtocolTest : public ControllerScript<H5ProtocolTest> {
    friend ControllerScript<H5ProtocolTest>;

  protected:
    void make(int window = 4, bool integrity = true, bool passive = false) {
        end = std::make_unique<ProtocolPeer>(host_settings(window, integrity, passive), &recorder);
        face = std::make_unique<Face>(*end);
        stack = face.get();
        peer.p = end.get();
        end->start();
    }
    void advance(int ms) { end->advance(ms); }

    std::unique_ptr<ProtocolPeer> end;
    std::unique_ptr<Face> face;
    Face* stack = nullptr;
    PeerView peer;
    Recorder recorder;
};

TEST_F(H5ProtocolTest, EstablishesTheLinkWithKnownMessages) {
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
    ASSERT_TRUE(stack->wait_ready(runtime_testing::kHangBoundMs));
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

TEST_F(H5ProtocolTest, AnswersThePeersSyncAndConfig) {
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
    ASSERT_TRUE(stack->wait_ready(runtime_testing::kHangBoundMs));
    EXPECT_FALSE(stack->integrity_now());
    EXPECT_EQ(stack->window_size(), 7);
    // Active: CONFIG still answered; SYNC reported as a restart and not answered.
    peer.send(link_frame(H5_CONFIG));
    EXPECT_TRUE(peer.next().is_link(H5_CONFIG_RESPONSE));
    peer.send(link_frame(H5_SYNC));
    ASSERT_TRUE(!recorder.codes_now().empty());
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
    ASSERT_TRUE(recorder.codes_now().size() == 2);
    EXPECT_EQ(stack->link_state_now(), H5Stack::active);
    for (const Frame& f : peer.take_ready())
        EXPECT_FALSE(f.is_link(H5_SYNC_RESPONSE));
}

TEST_F(H5ProtocolTest, WindowFromTheConfigResponseBoundsTheUnacknowledged) {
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

TEST_F(H5ProtocolTest, FourOfFiveGoOutWithWindowFour) {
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
    ASSERT_TRUE(stack->unacknowledged() == 0);
    advance(50);
    advance(250);
    advance(250);
    send_acl({0x20});
    f = peer.next_non_ack();
    EXPECT_EQ(f.header.seq, 5);
    EXPECT_EQ(f.payload, Bytes{0x20});
}

TEST_F(H5ProtocolTest, RetransmitsTheUnacknowledgedOldestFirst) {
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

TEST_F(H5ProtocolTest, AcknowledgesAloneOrPiggybacked) {
    make(4, false);
    activate(0x04);
    // Nothing to send: the acknowledgement goes alone, C0 08 00 00 F7 C0.
    peer_reliable(0, 0, kH5TypeEvent, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
    EXPECT_EQ(peer.next().raw, (Bytes{0x08, 0x00, 0x00, 0xF7}));
    ASSERT_TRUE(recorder.count() == 1);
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

TEST_F(H5ProtocolTest, OutOfSequenceFramesAreDroppedAndAcknowledged) {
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
    ASSERT_TRUE(recorder.count() == 2);
    EXPECT_EQ(recorder.packets_now()[0].bytes, Bytes{0x01});
    EXPECT_EQ(recorder.packets_now()[1].bytes, Bytes{0x02});
}

TEST_F(H5ProtocolTest, ReceivedTypesReachTheirEntries) {
    make(4, false);
    activate(0x04);
    // H5 type -> entry and channel; SCO is unreliable.
    peer_reliable(0, 0, kH5TypeEvent, {0x0E});
    peer_reliable(1, 0, kH5TypeAcl, {0x02});
    peer.send(frame_bytes(make_header(0, 0, false, false, kH5TypeSco, 1), {0x03}));
    peer_reliable(2, 0, 14, {0x0F});
    peer_reliable(3, 0, kH5TypeCommand, {0x01});
    peer_reliable(4, 0, 5, {0x05});
    ASSERT_TRUE(recorder.count() == 6);
    const std::vector<Received> want = {{5, 5, {0x0E}},  {6, 6, {0x02}}, {7, 7, {0x03}},
                                        {0, 14, {0x0F}}, {5, 5, {0x01}}, {0, 2, {0x05}}};
    EXPECT_EQ(recorder.packets_now(), want);
}

TEST_F(H5ProtocolTest, ChecksTheCrcOfDataAndOfLinkMessages) {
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
    ASSERT_TRUE(stack->wait_ready(runtime_testing::kHangBoundMs));
    Bytes data = frame_bytes(make_header(0, 0, true, true, kH5TypeAcl, 3), {1, 2, 3});
    data[6] ^= 0x40;
    peer.send(data);
    peer_reliable(0, 0, kH5TypeAcl, {4, 5, 6}, true);
    ASSERT_TRUE(recorder.count() == 1);
    EXPECT_EQ(recorder.packets_now()[0].bytes, (Bytes{4, 5, 6}));
}

TEST_F(H5ProtocolTest, NothingButLinkControlPassesBeforeTheLinkIsActive) {
    make(4, false);
    ASSERT_TRUE(peer.next().is_link(H5_SYNC));
    peer_reliable(0, 0, kH5TypeAcl, {0x01});
    peer.send(frame_bytes(make_header(0, 0, false, false, kH5TypeSco, 1), {0x02}));
    send_acl({0x03});  // waits for the link
    peer.send(link_frame(H5_SYNC_RESPONSE));
    EXPECT_TRUE(peer.next().is_link(H5_CONFIG));
    EXPECT_TRUE(peer.take_ready().empty());
    peer.send(link_frame(config_response(0x04)));
    ASSERT_TRUE(stack->wait_ready(runtime_testing::kHangBoundMs));
    // The early data frame was neither delivered nor acknowledged; the packet
    // handed over early goes first, once the link is up.
    send_acl({0x04});
    Frame f = peer.next_non_ack();
    EXPECT_EQ(f.payload, Bytes{0x03});
    EXPECT_EQ(f.header.ack, 0);
    EXPECT_EQ(peer.next_non_ack().payload, Bytes{0x04});
    EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(H5ProtocolTest, SendRefusesWhatDoesNotFit) {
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

TEST_F(H5ProtocolTest, SleepFromThePeerHoldsDataUntilWoken) {
    make(4, false);
    activate(0x04);
    peer.send(link_frame(H5_SLEEP));
    ASSERT_TRUE(stack->sleep_state_now() == H5Stack::asleep);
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

TEST_F(H5ProtocolTest, AcknowledgementsWaitWhileAsleep) {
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
    ASSERT_TRUE(stack->sleep_state_now() == H5Stack::awake);
    EXPECT_TRUE(peer.take_ready().empty());
}

TEST_F(H5ProtocolTest, WakeupFromThePeerIsAnsweredAndWakes) {
    make(4, false);
    activate(0x04);
    peer.send(link_frame(H5_SLEEP));
    ASSERT_TRUE(stack->sleep_state_now() == H5Stack::asleep);
    peer.send(link_frame(H5_WAKEUP));
    EXPECT_EQ(peer.next().raw, (Bytes{0x00, 0x2F, 0x00, 0xD0, 0x06, 0xF9}));
    EXPECT_EQ(stack->sleep_state_now(), H5Stack::awake);
    send_acl({0x01});
    EXPECT_EQ(peer.next_non_ack().payload, Bytes{0x01});
}

TEST_F(H5ProtocolTest, SleepAndWakeOnRequest) {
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
    ASSERT_TRUE(stack->sleep_state_now() == H5Stack::awake);
    // Asked while awake, wake-up does nothing.
    stack->request_wake();
    advance(50);
    EXPECT_TRUE(peer.take_ready().empty());
}

TEST_F(H5ProtocolTest, SurvivesBadInputFromThePeer) {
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
    ASSERT_TRUE(stack->wait_ready(runtime_testing::kHangBoundMs));
    EXPECT_EQ(stack->window_size(), 1);
    send_acl({1});
    send_acl({2});
    EXPECT_EQ(peer.next_non_ack().payload, Bytes{1});
    EXPECT_TRUE(peer.take_ready().empty());
}

TEST_F(H5ProtocolTest, APeerThatNeverSyncsLeavesItWaiting) {
    make();
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(peer.next().is_link(H5_SYNC));
        advance(250);
    }
    EXPECT_FALSE(stack->wait_ready(10));
    EXPECT_EQ(stack->link_state_now(), H5Stack::uninitialised);
    EXPECT_TRUE(recorder.codes_now().empty());
}

TEST_F(H5ProtocolTest, RequestedSleepHoldsDataUntilWoken) {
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
TEST_F(H5ProtocolTest, APeerThatSleepsAndNeverWakesIsAskedOnAndReportedOnce) {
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
    ASSERT_TRUE(stack->sleep_state_now() == H5Stack::asleep);
    send_acl({0x01});
    EXPECT_TRUE(peer.next().is_link(H5_WAKEUP));
    unanswered(3 * H5Stack::kUnansweredWakeups);
    EXPECT_EQ(recorder.codes_now(), std::vector<int>{TRANSPORT_STATUS_RETRANSMIT_LIMIT});
    EXPECT_EQ(stack->link_state_now(), H5Stack::active);
    // It wakes: the packet goes; then it sleeps for good.
    peer.send(link_frame(H5_WOKEN));
    EXPECT_EQ(peer.next_non_ack().payload, Bytes{0x01});
    peer.send(link_frame(H5_SLEEP));
    ASSERT_TRUE(stack->sleep_state_now() == H5Stack::asleep);
    send_acl({0x02});
    EXPECT_TRUE(peer.next().is_link(H5_WAKEUP));
    unanswered(H5Stack::kUnansweredWakeups);
    EXPECT_EQ(recorder.codes_now(), (std::vector<int>{TRANSPORT_STATUS_RETRANSMIT_LIMIT,
                                                      TRANSPORT_STATUS_RETRANSMIT_LIMIT}));
    end.reset();  // the held packet goes with the protocol
}

// A peer that restarts sends SYNC while the link is active: reported each
// time, never answered, and the link goes on with its sequence numbers.
TEST_F(H5ProtocolTest, APeerRestartWhileActiveKeepsTheLink) {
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
    ASSERT_TRUE(recorder.count() == 2);
    EXPECT_EQ(recorder.packets_now()[1], (Received{6, PDU_CHANNEL_ACL, {0x02}}));
    EXPECT_EQ(stack->link_state_now(), H5Stack::active);
}

// A peer that takes reliable packets and never acknowledges one: after the
// retransmission limit the owner is told once; an acknowledgement re-arms it.
TEST_F(H5ProtocolTest, APeerThatStopsAcknowledgingIsReportedOnce) {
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

// Packets held for the acknowledgement still reach the owner before what
// came after them: a data frame, then the peer's SYNC (a restart).
TEST_F(H5ProtocolTest, HeldPacketsComeBeforeWhatFollowedThem) {
    make(4, false);
    activate(0x04);
    Bytes wire = frame_bytes(make_header(0, 0, false, true, kH5TypeAcl, 1), {0x01});
    const Bytes sync = link_frame(H5_SYNC);
    wire.insert(wire.end(), sync.begin(), sync.end());
    peer.send(wire);
    ASSERT_TRUE(recorder.order_now().size() == 2);
    EXPECT_EQ(recorder.order_now(),
              (std::vector<int>{6, Recorder::kStatus + TRANSPORT_STATUS_PEER_RESTARTED}));
}

// A packet made ready while the window was out goes with the sequence,
// acknowledgement and CRC of the moment it is sent.
TEST_F(H5ProtocolTest, APacketMadeReadyAheadCarriesTheHeaderOfItsSending) {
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
