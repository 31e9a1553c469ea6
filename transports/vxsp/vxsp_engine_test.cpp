#include "transports/vxsp/vxsp_engine.h"

#include <gtest/gtest.h>

#include <random>

#include "transports/vxsp/testing/engine_pair.h"
#include "transports/vxsp/testing/frames.h"

namespace vxsp_testing {
namespace {

// The frames in a byte stream.
std::vector<std::pair<uint32_t, Bytes>> frames_in(const Bytes& wire) {
    std::vector<std::pair<uint32_t, Bytes>> out;
    VxspFrameParser p;
    p.feed(
        wire.data(), wire.size(),
        [](uint32_t h, const uint8_t* d, int n, void* c) {
            static_cast<std::vector<std::pair<uint32_t, Bytes>>*>(c)->push_back(
                {h, Bytes(d, d + n)});
        },
        &out);
    return out;
}

bool contains(const Bytes& wire, const Bytes& part) {
    return std::search(wire.begin(), wire.end(), part.begin(), part.end()) != wire.end();
}

// Feeds bytes into one engine as if from the wire, running it as they go.
void inject(Side& s, Wire& out, const Bytes& bytes, uint32_t now) {
    size_t at = 0;
    while (at < bytes.size()) {
        run_side(s, out, now);
        uint16_t n = std::min<uint16_t>(vxsp_rx_space(&s.context), uint16_t(bytes.size() - at));
        vxsp_write_rx_bytes(&s.context, bytes.data() + at, n);
        at += n;
    }
    run_side(s, out, now);
}

void establish(EnginePair& p) {
    ASSERT_TRUE(p.run_until([&] {
        return vxsp_is_link_established(&p.a.context) && vxsp_is_link_established(&p.b.context);
    }));
}

TEST(VxspEngine, FirstBytesAreASyncWithCrc) {
    Side a, b;
    EnginePair p(a, b);
    p.settle();
    const Bytes sync = {0xC0, 0x40, 0x41, 0x00, 0x7E, 0xDA, 0xDC, 0xED, 0xED, 0xA9, 0x7A, 0xC0};
    ASSERT_GE(p.ab.sent().size(), sync.size());
    EXPECT_EQ(Bytes(p.ab.sent().begin(), p.ab.sent().begin() + sync.size()), sync);
}

// Whatever the host takes out of the ring at a time, a data frame leaves as
// the framer encodes it: stuffing at both ends of the payload and between
// the ring's pieces, and the CRC over the whole.
TEST(VxspEngine, DataFramesLeaveAsTheFramerEncodesThem) {
    std::mt19937 rng(17);
    for (int round = 0; round < 40; ++round) {
        vxsp_config c = *vxsp_default_config();
        c.use_link_establishment = 0;
        c.use_crc = uint8_t(round % 2);
        Side a(c);
        vxsp_mark_link_established(&a.context);
        Bytes payload(1 + rng() % 1200);
        for (uint8_t& b : payload) {
            const unsigned pick = rng() % 8;
            b = pick == 0 ? 0xC0 : pick == 1 ? 0xDB : uint8_t(rng());
        }
        payload.front() = round % 4 < 2 ? 0xC0 : 0xDB;
        payload.back() = round % 3 == 0 ? 0xDB : 0xC0;
        a.send(5, payload);
        Bytes wire;
        for (int step = 0; step < 100000; ++step) {
            vxsp_run(&a.context, 1000);
            const uint16_t ready = vxsp_tx_bytes_available(&a.context);
            if (ready == 0)
                break;
            const uint16_t n = uint16_t(1 + rng() % ready);
            const size_t at = wire.size();
            wire.resize(at + n);
            vxsp_read_tx_bytes(&a.context, wire.data() + at, n);
        }
        uint32_t h = slip_testing::header(0, 0, c.use_crc, true, 5, int(payload.size()));
        const Bytes expected = slip_testing::frame(h, payload);
        ASSERT_TRUE(contains(wire, expected)) << round;
        // The sync of the handshake goes first.
        const auto frames = frames_in(wire);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().first, h) << round;
        EXPECT_EQ(frames.back().second, payload) << round;
    }
}

TEST(VxspEngine, HandshakeMessagesInOrder) {
    Side a, b;
    EnginePair p(a, b);
    establish(p);
    // a saw b's sync and answered; each side sent sync, then conf after the
    // response, and answered the other's conf.
    std::vector<VxspLinkMessage> from_a;
    for (auto& [h, payload] : frames_in(p.ab.sent())) {
        if (vxsp_hdr_channel(h) == 1)
            from_a.push_back(vxsp_link_message(payload.data(), int(payload.size())));
    }
    auto has = [&](VxspLinkMessage m) {
        return std::find(from_a.begin(), from_a.end(), m) != from_a.end();
    };
    EXPECT_EQ(from_a.front(), VxspLinkMessage::sync);
    EXPECT_TRUE(has(VxspLinkMessage::sync_response));
    EXPECT_TRUE(has(VxspLinkMessage::conf));
    EXPECT_TRUE(has(VxspLinkMessage::conf_response));
    EXPECT_EQ(a.peer_restarts + b.peer_restarts, 0);
}

TEST(VxspEngine, EstablishesFromEitherSideStartingFirst) {
    for (int first = 0; first < 2; ++first) {
        Side a, b;
        EnginePair p(a, b);
        Wire& silent = first == 0 ? p.ba : p.ab;  // the late side's bytes are lost
        Wire& deaf = first == 0 ? p.ab : p.ba;
        silent.set_cut(true);
        deaf.set_cut(true);
        p.run_for(2000);
        EXPECT_FALSE(vxsp_is_link_established(&a.context));
        silent.set_cut(false);
        deaf.set_cut(false);
        establish(p);
    }
}

// The peer starts its link again while ours is up: its syncs arrive on an
// established link. This side reports it once, establishes anew, and the
// link carries data both ways again, numbered from the start.
TEST(VxspEngine, APeerThatRestartsItsLinkWhileOursIsUpIsReportedAndTheLinkComesUpAgain) {
    Side a;
    auto b = std::make_unique<Side>();
    {
        EnginePair p(a, *b);
        establish(p);
        for (int i = 0; i < 5; ++i)
            a.send(5, Bytes(10, uint8_t(i)));
        ASSERT_TRUE(p.run_until([&] { return b->got[5].size() == 5; }));
    }
    b = std::make_unique<Side>();
    EnginePair p(a, *b);
    // Within a few of the peer's sync periods, not a time-out of ours.
    ASSERT_TRUE(p.run_until(
        [&] {
            return vxsp_is_link_established(&a.context) && vxsp_is_link_established(&b->context);
        },
        3000));
    EXPECT_EQ(a.peer_restarts, 1);
    EXPECT_EQ(b->peer_restarts, 0);
    a.send(5, Bytes{1, 2, 3});
    b->send(6, Bytes{4, 5});
    ASSERT_TRUE(p.run_until([&] { return b->got[5].size() == 1 && a.got[6].size() == 1; }));
    EXPECT_EQ(b->got[5][0], (Bytes{1, 2, 3}));
    EXPECT_EQ(a.got[6][0], (Bytes{4, 5}));
    p.run_for(5000);
    EXPECT_EQ(a.peer_restarts, 1);
    EXPECT_EQ(a.limit_events, 0);
}

// The peer goes silent while this side has data out, long enough for the
// limit to be reported, and comes back: as it was, the data arrives once and
// in order; restarted, the restart is seen and the link comes up again.
TEST(VxspEngine, APeerGoneSilentAndBackIsInStepAgain) {
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "back restarted" : "back as it was");
        Side a;
        auto b = std::make_unique<Side>();
        auto p = std::make_unique<EnginePair>(a, *b);
        establish(*p);
        for (int i = 0; i < 6; ++i)
            a.send(5, Bytes(20, uint8_t(i)));
        p->ab.set_cut(true);
        p->ba.set_cut(true);
        p->run_for(10000);
        EXPECT_GE(a.limit_events, 1);
        const uint32_t now = p->now;
        if (restarted) {
            b = std::make_unique<Side>();
            p = std::make_unique<EnginePair>(a, *b);
            p->now = now;
        }
        p->ab.set_cut(false);
        p->ba.set_cut(false);
        ASSERT_TRUE(p->run_until(
            [&] {
                return vxsp_is_link_established(&a.context) &&
                       vxsp_is_link_established(&b->context) && a.context.window.in_window == 0;
            },
            3000));
        EXPECT_EQ(a.peer_restarts, restarted ? 1 : 0);
        if (!restarted) {
            ASSERT_EQ(b->got[5].size(), 6u);
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(b->got[5][i], Bytes(20, uint8_t(i)));
        }
        // What the restarted peer never acknowledged was given up, not
        // reported as delivered.
        EXPECT_EQ(a.sends_done(), restarted ? 0u : 6u);
        a.send(5, Bytes{7});
        b->send(6, Bytes{8});
        const size_t had = b->got[5].size();
        ASSERT_TRUE(p->run_until([&] { return b->got[5].size() == had + 1 && !a.got[6].empty(); }));
        EXPECT_EQ(b->got[5].back(), Bytes{7});
        EXPECT_EQ(a.got[6].back(), Bytes{8});
    }
}

// One side restarts in the middle of a transfer both ways: every packet it
// had acknowledged, and every one it sent that the other side acknowledged,
// was delivered once and in order; what was not acknowledged stays posted.
TEST(VxspEngine, ARestartMidTransferLosesNothingTheLinkAcknowledged) {
    Side a;
    auto b = std::make_unique<Side>();
    std::vector<Bytes> a_data, b_data;
    std::vector<vxsp_request*> a_requests, b_requests;
    std::vector<Bytes> b_got;
    size_t b_acknowledged = 0;
    {
        EnginePair p(a, *b);
        establish(p);
        for (int i = 0; i < 40; ++i) {
            a_data.push_back(Bytes(200 + i, uint8_t(i)));
            a_requests.push_back(a.send(5, a_data.back()));
            b_data.push_back(Bytes(150 + i, uint8_t(0x80 + i)));
            b_requests.push_back(b->send(6, b_data.back()));
        }
        // Move at most one ring of bytes each way per round, so that b stops
        // with frames half sent in both directions.
        for (int round = 0; b->got[5].size() < 12; ++round) {
            ASSERT_LT(round, 100000);
            run_side(a, p.ab, p.now);
            run_side(*b, p.ba, p.now);
            p.ab.deliver(&b->context, p.now);
            p.ba.deliver(&a.context, p.now);
        }
        ASSERT_GT(a.context.window.in_window, 0);
        // What b put on the wire before it went still arrives; what a sent
        // after that is lost with b.
        while (p.ba.busy()) {
            p.ba.deliver(&a.context, p.now);
            run_side(a, p.ab, p.now);
        }
        b_got = b->got[5];
        b_acknowledged = b->sends_done();
    }
    b.reset();  // its teardown checks its records and requests
    const size_t a_acknowledged = a.sends_done();
    EXPECT_GT(a_acknowledged, 0u);
    EXPECT_LT(a_acknowledged, a_data.size());
    // a's requests complete in order, each only once b has delivered it.
    for (size_t i = 0; i < a_requests.size(); ++i)
        EXPECT_EQ(a_requests[i]->status,
                  i < a_acknowledged ? VXSP_STATUS_DONE : VXSP_STATUS_PENDING)
            << i;
    ASSERT_GE(b_got.size(), a_acknowledged);
    ASSERT_LE(b_got.size(), a_data.size());
    EXPECT_EQ(b_got, std::vector<Bytes>(a_data.begin(), a_data.begin() + b_got.size()));
    // The other way: a delivered, once and in order, all that b saw acknowledged.
    EXPECT_GE(a.got[6].size(), b_acknowledged);
    ASSERT_LE(a.got[6].size(), b_data.size());
    EXPECT_EQ(a.got[6], std::vector<Bytes>(b_data.begin(), b_data.begin() + a.got[6].size()));

    // b comes back: a reports it and gives up what b never acknowledged,
    // which reaches the new b neither as delivered nor at all; the link comes
    // up again.
    Side b2;
    EnginePair p(a, b2);
    establish(p);
    EXPECT_EQ(a.peer_restarts, 1);
    EXPECT_EQ(a.sends_done(), a_acknowledged);
    EXPECT_TRUE(b2.got[5].empty());
    for (size_t i = a_acknowledged; i < a_requests.size(); ++i)
        EXPECT_EQ(a_requests[i]->status, VXSP_STATUS_CANCELLED) << i;
}

TEST(VxspEngine, DataFlowsBothWaysInOrder) {
    Side a, b;
    EnginePair p(a, b);
    establish(p);
    for (int i = 0; i < 30; ++i) {
        a.send(5, Bytes(i, uint8_t(i)));
        b.send(6, Bytes(100 + i, uint8_t(i)));
    }
    ASSERT_TRUE(p.run_until([&] { return b.got[5].size() == 30 && a.got[6].size() == 30; }));
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(b.got[5][i], Bytes(i, uint8_t(i)));
        EXPECT_EQ(a.got[6][i], Bytes(100 + i, uint8_t(i)));
    }
    p.settle();
    EXPECT_EQ(a.sends_done(), 30u);
    EXPECT_EQ(b.sends_done(), 30u);
}

TEST(VxspEngine, AFullWindowHoldsFurtherReliablePackets) {
    Side a, b;
    EnginePair p(a, b);
    establish(p);
    p.ab.set_cut(true);
    p.ab.clear_sent();
    p.ab.set_cut(false);
    p.ba.set_cut(true);  // acknowledgements are lost
    for (int i = 0; i < 6; ++i)
        a.send(5, Bytes{uint8_t(i)});
    p.run_for(100);  // less than the retransmit time-out
    std::vector<int> seqs;
    for (auto& [h, payload] : frames_in(p.ab.sent())) {
        if (!vxsp_hdr_unreliable(h))
            seqs.push_back(vxsp_hdr_seq(h));
    }
    // With window 4, the fifth waits for the first's acknowledgement.
    EXPECT_EQ(seqs.size(), 4u);
    EXPECT_EQ(a.context.window.in_window, 4);
    EXPECT_EQ(b.got[5].size(), 4u);
    EXPECT_EQ(a.sends_done(), 0u);
    p.ba.set_cut(false);
    ASSERT_TRUE(p.run_until([&] { return b.got[5].size() == 6; }));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(b.got[5][i], Bytes{uint8_t(i)});
}

// With three packets s, s+1, s+2 unacknowledged, only acknowledgements s+1 to
// s+3 name packets of the window; any other value releases nothing.
TEST(VxspEngine, AnAcknowledgementOutsideTheWindowReleasesNothing) {
    struct Case {
        int ack_offset;
        size_t released;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {5, 0}, {7, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ack_offset);
        Side a, b;
        EnginePair p(a, b);
        establish(p);
        p.ba.set_cut(true);  // b's own acknowledgements are lost
        const uint8_t first = a.context.tx_next_seq;
        for (int i = 0; i < 3; ++i)
            a.send(5, Bytes{uint8_t(i)});
        p.run_for(100);
        ASSERT_EQ(a.context.window.in_window, 3);
        Wire out;
        const int ack = (first + k.ack_offset) % 8;
        inject(a, out, frame(header(0, ack, true, false, kVxspAckChannel, 0)), p.now);
        EXPECT_EQ(a.sends_done(), k.released);
        EXPECT_EQ(a.context.window.in_window, 3 - int(k.released));
    }
}

// A refused value is not remembered: once the window has grown to it, the
// same value releases what it names.
TEST(VxspEngine, ARefusedAcknowledgementCountsOnceItNamesTheWindow) {
    Side a, b;
    EnginePair p(a, b);
    establish(p);
    p.ba.set_cut(true);
    const uint8_t first = a.context.tx_next_seq;
    for (int i = 0; i < 3; ++i)
        a.send(5, Bytes{uint8_t(i)});
    p.run_for(100);
    Wire out;
    const int ack = (first + 4) % 8;
    inject(a, out, frame(header(0, ack, true, false, kVxspAckChannel, 0)), p.now);
    ASSERT_EQ(a.sends_done(), 0u);
    a.send(5, Bytes{3});
    p.run_for(100);
    ASSERT_EQ(a.context.window.in_window, 4);
    inject(a, out, frame(header(0, ack, true, false, kVxspAckChannel, 0)), p.now);
    EXPECT_EQ(a.sends_done(), 4u);
    EXPECT_EQ(a.context.window.in_window, 0);
}

TEST(VxspEngine, AnUnacknowledgedPacketIsSentAgainAndTheLimitReported) {
    vxsp_config c = *vxsp_default_config();
    Side a(c), b(c);
    EnginePair p(a, b);
    establish(p);
    p.ab.set_cut(true);
    a.send(5, Bytes{1, 2, 3});
    p.settle();
    p.ab.set_cut(false);
    p.ab.clear_sent();
    p.ab.set_cut(true);  // lost, so never acknowledged
    // Count sends: cut wires record nothing, so count retries instead.
    int expiries = 0;
    uint32_t start = p.now;
    while (p.now - start < 250 * 41) {
        uint8_t before = a.context.retry_count;
        int limits = a.limit_events;
        p.step(p.now + 1000);
        if (a.context.retry_count != before || a.limit_events != limits)
            ++expiries;
    }
    EXPECT_GE(expiries, 40);
    EXPECT_EQ(a.limit_events, 2);  // after the 20th and the 40th
    // The packet still goes: it arrives once the wire works again.
    p.ab.set_cut(false);
    ASSERT_TRUE(p.run_until([&] { return b.got[5].size() == 1; }));
    EXPECT_EQ(b.got[5][0], (Bytes{1, 2, 3}));
    p.settle();
    EXPECT_EQ(a.sends_done(), 1u);
}

TEST(VxspEngine, RetransmissionsGoEveryTimeoutWithTheSameSequence) {
    Side a, b;
    EnginePair p(a, b);
    establish(p);
    p.ba.set_cut(true);  // b gets it, a never hears the acknowledgement
    p.ab.clear_sent();
    a.send(5, Bytes{9});
    p.run_for(1000);
    std::vector<uint32_t> data;
    for (auto& [h, payload] : frames_in(p.ab.sent())) {
        if (vxsp_hdr_channel(h) == 5)
            data.push_back(h);
    }
    ASSERT_GE(data.size(), 4u);  // the first send and one every 250 ms
    ASSERT_LE(data.size(), 5u);
    for (uint32_t h : data)
        EXPECT_EQ(vxsp_hdr_seq(h), vxsp_hdr_seq(data[0]));
    EXPECT_EQ(b.got[5].size(), 1u) << "delivered once";
}

TEST(VxspEngine, AcknowledgementOnlyPacketFollowsData) {
    Side a, b;
    EnginePair p(a, b);
    establish(p);
    p.ba.clear_sent();
    const uint8_t expected = b.context.rx_expected_seq;
    a.send(5, Bytes{7});
    p.settle();
    // b acknowledges with channel 0, sequence 0, length 0, ack one past.
    const Bytes ack = frame(header(0, (expected + 1) % 8, true, false, 0, 0));
    EXPECT_TRUE(contains(p.ba.sent(), ack));
    EXPECT_EQ(a.context.window.in_window, 0);
}

TEST(VxspEngine, UnreliablePacketsAreNotSentAgain) {
    Side a, b;
    EnginePair p(a, b);
    establish(p);
    p.ab.clear_sent();
    p.ba.set_cut(true);
    vxsp_request* r = a.send(7, Bytes{1, 2});
    p.run_for(2000);
    int on7 = 0;
    for (auto& [h, payload] : frames_in(p.ab.sent())) {
        if (vxsp_hdr_channel(h) == 7) {
            ++on7;
            EXPECT_TRUE(vxsp_hdr_unreliable(h));
            EXPECT_EQ(vxsp_hdr_seq(h), 0);
        }
    }
    EXPECT_EQ(on7, 1);
    EXPECT_EQ(r->status, VXSP_STATUS_DONE);  // complete once transmitted
    EXPECT_EQ(b.got[7].size(), 1u);
}

TEST(VxspEngine, DuplicatedFramesAreDeliveredOnce) {
    transports_testing::FaultRates twice;
    twice.frame_delimiter = kVxspDelimiter;
    twice.duplicate_frame = 1.0;
    Side a, b;
    EnginePair p(a, b);
    p.ab = Wire(twice, 1);
    p.ba = Wire(twice, 2);
    establish(p);
    for (int i = 0; i < 20; ++i)
        a.send(5, Bytes{uint8_t(i)});
    ASSERT_TRUE(p.run_until([&] { return a.sends_done() == 20; }));
    p.run_for(1000);
    ASSERT_EQ(b.got[5].size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(b.got[5][i], Bytes{uint8_t(i)});
}

TEST(VxspEngine, LinkMessagesOutOfTurn) {
    struct Case {
        const char* what;
        bool established_first;
        const uint8_t* message;
        const uint8_t* answer;  // null: nothing must answer
        int restarts;
    };
    const Case cases[] = {
        {"sync after establishment", true, kVxspSync, kVxspSyncResponse, 1},
        {"conf before the sync response", false, kVxspConf, nullptr, 0},
        {"sync before establishment", false, kVxspSync, kVxspSyncResponse, 0},
        {"conf after establishment", true, kVxspConf, kVxspConfResponse, 0},
        {"conf response out of turn", false, kVxspConfResponse, nullptr, 0},
    };
    for (const Case& c : cases) {
        Side a, b;
        EnginePair p(a, b);
        if (c.established_first)
            establish(p);
        p.ab.clear_sent();
        Wire out;
        inject(a, out, link_frame(c.message), p.now);
        bool answered = false;
        for (auto& [h, payload] : frames_in(out.sent())) {
            if (vxsp_hdr_channel(h) == 1 && c.answer &&
                vxsp_link_message(payload.data(), 4) == vxsp_link_message(c.answer, 4))
                answered = true;
            if (!c.answer && vxsp_hdr_channel(h) == 1 && c.established_first)
                ADD_FAILURE() << c.what << ": a link message went";
        }
        EXPECT_EQ(answered, c.answer != nullptr) << c.what;
        EXPECT_EQ(a.peer_restarts, c.restarts) << c.what;
        if (!c.established_first) {
            EXPECT_FALSE(vxsp_is_link_established(&a.context)) << c.what;
        }
    }
}

TEST(VxspEngine, DataBeforeEstablishmentIsDroppedButItsAckIsTaken) {
    Side a;
    Wire out;
    // A reliable ch-5 packet, sequence 0, ack 3 (which releases nothing here).
    inject(a, out, frame(header(0, 3, true, true, 5, 2), {1, 2}), 1000);
    EXPECT_EQ(a.got[5].size(), 0u);
    EXPECT_EQ(a.context.last_ack, 3);
    EXPECT_EQ(a.context.rx_expected_seq, 0);
    EXPECT_EQ(a.context.ack_pending, 0);
}

TEST(VxspEngine, WithoutLinkEstablishmentDataFlowsAtOnce) {
    vxsp_config c = *vxsp_default_config();
    c.use_link_establishment = 0;
    Side a(c), b(c);
    vxsp_mark_link_established(&a.context);
    vxsp_mark_link_established(&b.context);
    EnginePair p(a, b);
    a.send(5, Bytes{42});
    p.settle();
    ASSERT_EQ(b.got[5].size(), 1u);
    // The handshake still runs, at the established period.
    p.run_for(2000);
    EXPECT_EQ(a.context.link_state, VXSP_LINK_ESTABLISHED);
}

TEST(VxspEngine, AShortReceiveBufferTruncates) {
    Side a, b(*vxsp_default_config(), false);
    b.post_receive(5, 3);
    for (int ch = 0; ch < kVxspChannels; ++ch) {
        if (ch != 5)
            b.post_receive(ch);
    }
    EnginePair p(a, b);
    establish(p);
    a.send(5, Bytes{1, 2, 3, 4, 5});
    a.send(5, Bytes{6});
    ASSERT_TRUE(p.run_until([&] { return b.got[5].size() == 2; }));
    EXPECT_EQ(b.got[5][0], (Bytes{1, 2, 3}));
    EXPECT_EQ(b.got_status[5][0], VXSP_STATUS_TRUNCATED);
    EXPECT_EQ(b.got[5][1], (Bytes{6}));
    EXPECT_EQ(b.got_status[5][1], VXSP_STATUS_DONE);
}

TEST(VxspEngine, ReceiveDirectionHoldsAtMostEightRecords) {
    Side a, b(*vxsp_default_config(), false);
    for (int ch = 0; ch < kVxspChannels; ++ch) {
        if (ch != 7)
            b.post_receive(ch);
    }
    EnginePair p(a, b);
    establish(p);
    for (int i = 0; i < 9; ++i)
        a.send(7, Bytes{uint8_t(i)});
    p.run_for(100);
    EXPECT_EQ(b.context.rx_records_used, 8);
    EXPECT_TRUE(b.context.slip_rx.header_waiting);  // the ninth, after its header
    b.post_receive(7);
    ASSERT_TRUE(p.run_until([&] { return b.got[7].size() == 9; }));
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(b.got[7][i], Bytes{uint8_t(i)});
}

TEST(VxspEngine, AnOverlongSendIsRefusedWhole) {
    Side a, b;
    EnginePair p(a, b);
    establish(p);
    vxsp_request* r = a.send(5, Bytes(kVxspMaxPayload + 1, 1));
    a.send(5, Bytes(kVxspMaxPayload, 2));
    ASSERT_TRUE(p.run_until([&] { return b.got[5].size() == 1; }));
    EXPECT_EQ(r->status, VXSP_STATUS_TRUNCATED);
    EXPECT_EQ(b.got[5][0], Bytes(kVxspMaxPayload, 2));
}

TEST(VxspEngine, TeardownCancelsEverythingPosted) {
    Side a, b;
    {
        EnginePair p(a, b);
        establish(p);
        p.ab.set_cut(true);
        for (int i = 0; i < 8; ++i)
            a.send(5, Bytes(100, uint8_t(i)));
        p.run_for(100);
    }
    vxsp_request* late = a.send(6, Bytes{1});  // posted, not taken in
    a.destroy();                               // checks records, blocks and statuses
    EXPECT_EQ(late->status, VXSP_STATUS_CANCELLED);
}

TEST(VxspEngineRuntime, IdleRunAnswersTenSecondsAhead) {
    vxsp_config c = *vxsp_default_config();
    c.retransmit_timeout = 20000;
    c.link_resend_period = 20000;
    Side a(c);
    EXPECT_EQ(vxsp_run(&a.context, 5000), 15000u);
    EXPECT_TRUE(vxsp_is_idle(&a.context));
    EXPECT_EQ(vxsp_run(&a.context, 6000), 16000u);
    // A timer that ends sooner pulls the answer in.
    c.retransmit_timeout = 300;
    Side b(c);
    EXPECT_EQ(vxsp_run(&b.context, 5000), 5300u);
}

TEST(VxspEngineRuntime, MaskedTimeWraps) {
    vxsp_context c;
    vxsp_init(&c);
    vxsp_environment env = *vxsp_default_environment();
    env.time_mask = 0xFFFF;
    vxsp_set_environment(&c, &env);
    const uint32_t deadline = (0xFFF0 + 100) & 0xFFFF;
    EXPECT_EQ(deadline, 0x0054u);
    EXPECT_FALSE(vxsp_time_after(&c, 0x0010, deadline));
    EXPECT_TRUE(vxsp_time_after(&c, 0x0060, deadline));
    EXPECT_TRUE(vxsp_time_after(&c, 0x0054, deadline));
}

TEST(VxspEngineRuntime, OpeningAnOpenChannelKeepsTheFirstFlags) {
    Side a;
    vxsp_channel ch;
    EXPECT_FALSE(vxsp_open_channel(&ch, &a.context, 5, false, true));
    EXPECT_EQ(a.context.channel_flags[5], VXSP_CHANNEL_OPEN | VXSP_CHANNEL_RELIABLE);
    EXPECT_GT(a.wakes, 0);
}

TEST(VxspEngineRuntime, TheReceiverWakesOnlyWithTwoBytesWhileHunting) {
    Side a;
    vxsp_run(&a.context, 0);
    ASSERT_TRUE(vxsp_is_idle(&a.context));
    const uint8_t one = 0xC0;
    vxsp_write_rx_bytes(&a.context, &one, 1);
    EXPECT_TRUE(vxsp_is_idle(&a.context));
    vxsp_write_rx_bytes(&a.context, &one, 1);
    EXPECT_FALSE(vxsp_is_idle(&a.context));
}

// Many reliable packets of random sizes on several channels at once, both
// ways, through a damaging wire: each arrives once, in order per channel.
struct FaultCase {
    const char* what;
    bool crc;
    transports_testing::FaultRates rates;
    int max_size;
};

void run_fault_case(const FaultCase& fc, int packets) {
    vxsp_config c = *vxsp_default_config();
    c.use_crc = fc.crc ? 1 : 0;
    Side a(c), b(c);
    EnginePair p(a, b);
    p.ab = Wire(fc.rates, 11);
    p.ba = Wire(fc.rates, 12);
    establish(p);
    std::mt19937 rng(3);
    std::vector<Bytes> expected_b[kVxspChannels], expected_a[kVxspChannels];
    const int channels[] = {2, 5, 6, 11, 13};
    for (int i = 0; i < packets; ++i) {
        const int ch = channels[rng() % 5];
        Bytes data(rng() % (fc.max_size + 1));
        for (auto& x : data)
            x = uint8_t(rng());
        if (i % 4 == 3) {
            expected_a[ch].push_back(data);
            b.send(ch, data);
        } else {
            expected_b[ch].push_back(data);
            a.send(ch, data);
        }
    }
    ASSERT_TRUE(
        p.run_until([&] { return a.sends_done() + b.sends_done() == size_t(packets); }, 100000000))
        << fc.what;
    p.run_for(2000);
    for (int ch : channels) {
        EXPECT_EQ(b.got[ch], expected_b[ch]) << fc.what << " channel " << ch;
        EXPECT_EQ(a.got[ch], expected_a[ch]) << fc.what << " channel " << ch;
    }
    for (const Wire* w : {&p.ab, &p.ba}) {
        const auto& n = w->faults()->counts();
        printf(
            "%s: %llu bytes, %llu corrupted, %llu frames corrupted, %llu dropped, %llu "
            "duplicated\n",
            fc.what, (unsigned long long)n.bytes_in, (unsigned long long)n.corrupted,
            (unsigned long long)n.frames_corrupted, (unsigned long long)n.frames_dropped,
            (unsigned long long)n.frames_duplicated);
    }
}

TEST(VxspEngineFaults, TenThousandPacketsArriveOnceInOrder) {
    transports_testing::FaultRates bytes1;
    bytes1.frame_delimiter = kVxspDelimiter;
    bytes1.corrupt_byte = 0.01;
    bytes1.drop_frame = 0.01;
    bytes1.duplicate_frame = 0.01;
    transports_testing::FaultRates frames1;
    frames1.frame_delimiter = kVxspDelimiter;
    frames1.corrupt_frame = 0.01;
    frames1.drop_frame = 0.01;
    frames1.duplicate_frame = 0.01;
    frames1.duplicate_byte = 0.0001;
    transports_testing::FaultRates no_corruption;
    no_corruption.frame_delimiter = kVxspDelimiter;
    no_corruption.drop_frame = 0.01;
    no_corruption.duplicate_frame = 0.01;
    const FaultCase cases[] = {
        {"crc on, 1% of bytes corrupted", true, bytes1, 64},
        {"crc on, 1% of frames corrupted", true, frames1, 1021},
        {"crc off, frames dropped and duplicated", false, no_corruption, 1021},
    };
    for (const FaultCase& fc : cases)
        run_fault_case(fc, 10000);
}

}  // namespace
}  // namespace vxsp_testing
