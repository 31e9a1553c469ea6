#include "transports/link/link_driver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/wait_result.h"
#include "runtime/testing/eventually.h"
#include "transports/devices/fd_device.h"
#include "transports/devices/testing/flood_peer.h"
#include "transports/devices/testing/pty_gap.h"
#include "transports/devices/testing/socket_peer.h"

namespace {

using runtime_testing::eventually;
using Bytes = std::vector<uint8_t>;
constexpr int64_t kHangBoundNs = int64_t{runtime_testing::kHangBoundMs} * 1'000'000;

// Each posted item is a record: 0xAA, the sender, the sequence number (16
// bits), padding to its size.
struct Record : LinkItem {
    Record(uint8_t sender, uint16_t seq, size_t size = 8) : bytes(size, 0xEE) {
        bytes[0] = 0xAA;
        bytes[1] = sender;
        bytes[2] = uint8_t(seq);
        bytes[3] = uint8_t(seq >> 8);
    }
    Bytes bytes;
};

// A core that writes posted records in order, counts what it reads, and
// writes one byte for every unit that other threads add to `wanted`.
class TestCore : public LinkCore {
  public:
    void transmit(uint32_t) override {
        while (!queue.empty()) {
            if (!driver->write(queue.front()->bytes.data(), int(queue.front()->bytes.size()))) {
                record_pending = true;  // the front stays until written()
                return;
            }
            finish_front(true);
        }
        if (const int n = wanted.exchange(0)) {
            ones.assign(size_t(n), 0x01);
            driver->write(ones.data(), n);
        }
    }
    void written(bool ok, uint32_t) override {
        if (record_pending)
            finish_front(ok);
        record_pending = false;
    }
    int read_room(uint8_t** buffer) override {
        *buffer = input;
        return sizeof input;
    }
    void received(int count, uint32_t) override { bytes_read += count; }
    void take(LinkItem* item) override { queue.push_back(static_cast<Record*>(item)); }
    // No timer of its own: the driver sleeps until something happens, so a
    // wake-up it lost is never made good by a periodic look.
    uint32_t service(uint32_t) override { return platform::kInfinite; }
    void port_failed() override { ++failures; }
    void port_back() override { ++backs; }
    void link_stop() override {
        for (Record* r : queue) {
            ++dropped;
            delete r;
        }
        queue.clear();
        ++stops;
    }

    LinkDriver* driver = nullptr;
    std::atomic<int> wanted{0};
    std::atomic<long> bytes_read{0};
    std::atomic<int> failures{0};
    std::atomic<int> backs{0};
    std::atomic<int> sent{0};
    std::atomic<int> dropped{0};
    std::atomic<int> stops{0};

  private:
    void finish_front(bool ok) {
        if (ok)
            ++sent;
        else
            ++dropped;
        delete queue.front();
        queue.erase(queue.begin());
    }

    std::vector<Record*> queue;
    bool record_pending = false;
    Bytes ones;
    uint8_t input[4096];
};

struct Fixture {
    explicit Fixture(PortDevice* device) {
        stream = new ByteStream(device);
        driver = std::make_unique<LinkDriver>(stream, &core);
        core.driver = driver.get();
    }
    ~Fixture() { driver->shut(); }
    TestCore core;
    ByteStream* stream;
    std::unique_ptr<LinkDriver> driver;
};

// Everything the peer reads until it has want bytes (or the wait's bound passes).
Bytes read_all(int fd, size_t want) {
    Bytes out;
    uint8_t buffer[65536];
    const int64_t until = platform::monotonic_ns() + kHangBoundNs;
    while (out.size() < want && platform::monotonic_ns() < until) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10);
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

TEST(LinkDriver, StopEndsTheThreadUnderAFloodOfInput) {
    transports_testing::SocketPeer peer;
    Fixture f(peer.device());
    ASSERT_TRUE(f.driver->start());
    const uint8_t unit[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    transports_testing::FloodPeer flood(peer.fd(), unit, sizeof unit);
    ASSERT_TRUE(eventually([&] { return f.core.bytes_read > 1'000'000; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        f.driver->stop();
        stopped = true;
    });
    // The flood goes on until the test ends it: a stop that waits for the
    // input to run dry never comes back before that.
    const bool during_flood = eventually([&] { return stopped.load(); });
    flood.end();
    stopper.join();
    EXPECT_TRUE(during_flood) << "the stop ended only with the flood";
    EXPECT_FALSE(f.driver->running());
    EXPECT_EQ(f.core.stops, 1);
}

TEST(LinkDriver, StopWithPacketsQueuedDropsThemAndPostsAfterItAreRefused) {
    transports_testing::SocketPeer peer;
    Fixture f(peer.device());
    ASSERT_TRUE(f.driver->start());
    // Nobody reads the peer: the first large record stays pending, the rest queue.
    constexpr int kPosted = 50;
    for (int i = 0; i < kPosted; ++i)
        ASSERT_TRUE(f.driver->post(new Record(0, uint16_t(i), 1 << 20)));
    ASSERT_TRUE(peer.wait_readable());
    f.driver->stop();
    EXPECT_FALSE(f.driver->running());
    EXPECT_EQ(f.core.stops, 1);
    EXPECT_EQ(f.core.sent + f.core.dropped, kPosted);
    EXPECT_GT(f.core.dropped, 0);
    // After the end an item stays the caller's.
    Record late(0, 0);
    EXPECT_FALSE(f.driver->post(&late));
    f.driver->stop();  // again: nothing
}

// The far end is closed for 300 ms: one report, transfers tried again at a
// bounded rate meanwhile, and both directions carry on afterwards.
TEST(LinkDriver, APortThatGoesAndComesBackIsReportedOnceAndResumes) {
    transports_testing::PtyGap line;
    const int peer = line.take_peer();
    Fixture f(new FdDevice(line.take_master(), "pty"));
    ASSERT_TRUE(f.driver->start());
    line.gap(300);
    ASSERT_TRUE(eventually([&] { return f.core.failures == 1; }));
    const int64_t gap_start = platform::monotonic_ns();
    ASSERT_TRUE(eventually([&] { return line.gaps_over() == 1; }));
    const int64_t gap_ms = (platform::monotonic_ns() - gap_start) / 1000000;
    // Peer to core.
    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(eventually([&] {
        (void)!send(peer, hello, sizeof hello, MSG_NOSIGNAL | MSG_DONTWAIT);
        return f.core.bytes_read > 0;
    }));
    // Core to peer.
    ASSERT_TRUE(f.driver->post(new Record(7, 7)));
    const Bytes got = read_all(peer, 8);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got, Record(7, 7).bytes);
    EXPECT_EQ(f.core.failures, 1);
    RecordProperty("gap_ms", int(gap_ms));
    close(peer);
}

// A quiet line goes away twice and comes back: each failure is told once,
// and so is each return, though no byte moves either way.
TEST(LinkDriver, AQuietPortThatComesBackIsToldBackOncePerFailure) {
    transports_testing::PtyGap line;
    const int peer = line.take_peer();
    Fixture f(new FdDevice(line.take_master(), "pty"));
    ASSERT_TRUE(f.driver->start());
    for (int gap = 1; gap <= 2; ++gap) {
        line.gap(200);
        ASSERT_TRUE(eventually([&] { return f.core.failures == gap; }));
        ASSERT_TRUE(eventually([&] { return line.gaps_over() == gap; }));
        ASSERT_TRUE(eventually([&] { return f.core.backs == gap; }));
    }
    EXPECT_EQ(f.core.failures, 2);
    EXPECT_EQ(f.core.backs, 2);
    EXPECT_EQ(f.core.bytes_read, 0);
    close(peer);
}

// Several threads post records and ask for bytes as fast as they can, in
// bursts; after each burst a sender waits until the driver has written
// everything posted so far, so that the queue runs empty again and again and
// the next burst meets a driver going to sleep: every record arrives, in each
// sender's order, and every byte asked for. A lost wake-up leaves something
// behind for good.
TEST(LinkDriver, NoWakeUpIsLostWithSeveralSendingThreads) {
    transports_testing::SocketPeer peer;
    Fixture f(peer.device());
    ASSERT_TRUE(f.driver->start());
    constexpr int kThreads = 4, kBursts = 200, kBurst = 5;
    std::atomic<int> posted{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            uint16_t n = 0;
            for (int b = 0; b < kBursts; ++b) {
                for (int i = 0; i < kBurst; ++i) {
                    posted.fetch_add(1);
                    f.driver->post(new Record(uint8_t(t), n++));
                    f.core.wanted.fetch_add(1);
                    f.driver->wake();
                }
                // Bounded: after a lost wake-up this sender stops and the
                // reader below finds the records missing.
                const int target = posted.load();
                const int64_t limit = platform::monotonic_ns() + kHangBoundNs;
                while (f.core.sent.load() < target) {
                    if (platform::monotonic_ns() > limit)
                        return;
                    std::this_thread::yield();
                }
            }
        });
    }
    const size_t records = size_t(kThreads) * kBursts * kBurst;
    const size_t want = records * 8 + records;  // the records and the bytes asked for
    const Bytes got = read_all(peer.fd(), want);
    for (std::thread& s : senders)
        s.join();
    ASSERT_EQ(got.size(), want);
    // Records and single bytes (0x01) interleave, each written whole.
    std::vector<uint16_t> next(kThreads, 0);
    size_t ones = 0;
    for (size_t at = 0; at < got.size();) {
        if (got[at] == 0x01) {
            ++ones;
            ++at;
            continue;
        }
        ASSERT_EQ(got[at], 0xAA);
        ASSERT_LE(at + 8, got.size());
        const uint8_t sender = got[at + 1];
        ASSERT_LT(sender, kThreads);
        ASSERT_EQ(got[at + 2] | (got[at + 3] << 8), next[sender]) << "sender " << int(sender);
        ++next[sender];
        at += 8;
    }
    EXPECT_EQ(ones, records);
    for (uint16_t n : next)
        EXPECT_EQ(n, kBursts * kBurst);
}

// For an answering thread: waits until the driver has handed up the ping of
// round; false once failed is set, or after the wait's bound (and then sets it).
template <class F>
bool answer_due(F& f, int round, std::atomic<bool>& failed) {
    const int64_t limit = platform::monotonic_ns() + kHangBoundNs;
    while (f.core.bytes_read.load() < round + 1 && !failed) {
        if (platform::monotonic_ns() > limit) {
            failed = true;
            return false;
        }
        std::this_thread::yield();
    }
    return !failed;
}

// Every read that the driver hands up is answered from another thread, which
// posts while the driver's thread may be between its read and its next wait:
// every answer must go out.
TEST(LinkDriver, AnswersPostedRightAfterAReadAreNeverLeftWaiting) {
    transports_testing::SocketPeer peer;
    Fixture f(peer.device());
    ASSERT_TRUE(f.driver->start());
    constexpr int kRounds = 300;
    std::atomic<bool> failed{false};
    // Two answering threads take the rounds in turn.
    auto answer = [&](int first) {
        for (int round = first; round < kRounds && !failed; round += 2) {
            if (!answer_due(f, round, failed))
                return;
            f.driver->post(new Record(uint8_t(first), uint16_t(round)));
        }
    };
    std::thread even(answer, 0), odd(answer, 1);
    for (int round = 0; round < kRounds && !failed; ++round) {
        const uint8_t ping = 0x55;
        peer.send(&ping, 1);
        const Bytes got = read_all(peer.fd(), 8);
        ASSERT_EQ(got.size(), 8u) << "round " << round;
        EXPECT_EQ(got[2] | (got[3] << 8), round);
    }
    failed = true;  // lets a waiting answerer end if a round failed
    even.join();
    odd.join();
}

// A driver whose reads nobody answers stops watching for answers after a few
// of them; answers that then come now and then, from whichever thread and at
// whatever moment, must still wake it.
TEST(LinkDriver, AnswersToSomeReadsOnlyAreNeverLeftWaiting) {
    transports_testing::SocketPeer peer;
    Fixture f(peer.device());
    ASSERT_TRUE(f.driver->start());
    constexpr int kRounds = 400;
    // Unanswered runs of several lengths, some longer than the driver keeps
    // watching for, some as long as its pause between single watches.
    const auto answered = [](int round) { return round % 7 == 0 || round % 97 == 96; };
    std::atomic<bool> failed{false};
    std::thread answerer([&] {
        for (int round = 0; round < kRounds && !failed; ++round) {
            if (!answered(round))
                continue;
            if (!answer_due(f, round, failed))
                return;
            f.driver->post(new Record(1, uint16_t(round)));
        }
    });
    for (int round = 0; round < kRounds && !failed; ++round) {
        const uint8_t ping = 0x55;
        peer.send(&ping, 1);
        if (answered(round)) {
            const Bytes got = read_all(peer.fd(), 8);
            ASSERT_EQ(got.size(), 8u) << "round " << round;
            EXPECT_EQ(got[2] | (got[3] << 8), round);
        } else {
            ASSERT_TRUE(eventually([&] { return f.core.bytes_read.load() >= round + 1; }))
                << "round " << round;
        }
    }
    failed = true;  // lets a waiting answerer end if a round failed
    answerer.join();
}

// A core that holds what it reads until the driver tells it to hand up, as
// a reliable stack holds packets until its acknowledgement has gone.
class HoldingCore : public LinkCore {
  public:
    void transmit(uint32_t) override {}
    int read_room(uint8_t** buffer) override {
        *buffer = input;
        return 16;  // several reads, each at a packet boundary
    }
    void received(int count, uint32_t) override { held += count; }
    bool holding() const override { return held > 0; }
    void hand_up() override {
        handed += held;
        held = 0;
    }

    int held = 0;
    std::atomic<int> handed{0};

  private:
    uint8_t input[16];
};

// The receive gate decides on what has been handed up: whatever the core
// holds is handed up before the gate is asked, and a shut gate holds the rest.
TEST(LinkDriver, HeldPacketsAreHandedUpBeforeTheGateIsAsked) {
    transports_testing::SocketPeer peer;
    HoldingCore core;
    auto* stream = new ByteStream(peer.device());
    LinkDriver driver(stream, &core);
    struct Gate {
        HoldingCore* core;
        std::atomic<int> asked{0};
        std::atomic<int> asked_while_holding{0};
        std::atomic<bool> open{true};
        static bool ask(void* c) {
            auto* g = static_cast<Gate*>(c);
            ++g->asked;
            if (g->core->holding())
                ++g->asked_while_holding;
            // Shuts once, when 64 bytes are up, until the test opens it again.
            if (g->core->handed >= 64 && !g->shut_once.exchange(true))
                g->open = false;
            return g->open.load();
        }
        std::atomic<bool> shut_once{false};
    } gate{&core};
    driver.set_receive_gate(&Gate::ask, &gate);
    ASSERT_TRUE(driver.start());
    peer.send(Bytes(128, 0x55));
    ASSERT_TRUE(eventually([&] { return core.handed == 64; }));
    EXPECT_EQ(core.handed, 64);
    gate.open = true;
    driver.resume_receive();
    ASSERT_TRUE(eventually([&] { return core.handed == 128; }));
    driver.shut();
    EXPECT_GT(gate.asked, 4);
    EXPECT_EQ(gate.asked_while_holding, 0);
}

}  // namespace
