#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "platform/wait_result.h"
#include "runtime/testing/eventually.h"
#include "runtime/testing/fake_clock.h"
#include "transports/devices/testing/tap_device.h"
#include "transports/h5/h5_stack.h"
#include "transports/h5/testing/h5_controller_stack.h"
#include "transports/h5/testing/h5_pair.h"
#include "transports/h5/testing/h5_recorder.h"

namespace {

using h5_testing::Received;
using h5_testing::Recorder;
using runtime_testing::eventually;
using transports_testing::TapDevice;
using Bytes = std::vector<uint8_t>;

// The unstuffed frames in what one side wrote.
std::vector<Bytes> frames_in(const Bytes& wire) {
    std::vector<Bytes> out;
    H5FrameDecoder decoder(
        [](const uint8_t* f, int n, void* c) {
            static_cast<std::vector<Bytes>*>(c)->emplace_back(f, f + n);
        },
        &out);
    decoder.consume(wire.data(), static_cast<int>(wire.size()));
    return out;
}

bool is_link(const Bytes& f, H5LinkMessage m) {
    return f.size() >= 6 && (f[1] & 0x0F) == kH5TypeLink && f[4] == kH5LinkMessageBytes[m][0] &&
           f[5] == kH5LinkMessageBytes[m][1];
}

int count_link(const std::vector<Bytes>& frames, H5LinkMessage m) {
    int n = 0;
    for (const Bytes& f : frames)
        n += is_link(f, m);
    return n;
}

Bytes first_link(const std::vector<Bytes>& frames, H5LinkMessage m) {
    for (const Bytes& f : frames) {
        if (is_link(f, m))
            return f;
    }
    return {};
}

// The frames one protocol of the rig wrote so far.
std::vector<Bytes> frames_of(const h5_testing::End& end) {
    return frames_in(end.line.written);
}

void send(h5_testing::End& end, int channel, const Bytes& b) {
    end.protocol->send(Pdu(channel, b.data(), static_cast<uint32_t>(b.size())));
}

// A stack on one end of a socket pair, every byte it writes kept.
struct End {
    explicit End(int fd) : tap(new TapDevice(fd)), stream(new ByteStream(tap)) { add_ref(stream); }
    ~End() {
        stack.reset();
        release(stream);
    }
    std::vector<Bytes> frames() { return frames_in(tap->written()); }
    void send(int channel, const Bytes& b) {
        stack->send(Pdu(channel, b.data(), static_cast<uint32_t>(b.size())));
    }

    TapDevice* tap;
    ByteStream* stream;
    Recorder recorder;
    std::unique_ptr<H5Stack> stack;
};

// Two stacks back to back on the timers' fake clock.
struct Pair {
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            std::abort();
        host = std::make_unique<End>(sv[0]);
        controller = std::make_unique<End>(sv[1]);
    }
    void host_stack(int window, bool integrity, bool passive = false) {
        host->stack = std::make_unique<H5Stack>(host->stream, &host->recorder, 250, 250, 250,
                                                integrity, false, window, 50, passive);
    }
    void controller_stack(int max_window) {
        controller->stack = std::make_unique<H5ControllerStack>(controller->stream,
                                                                &controller->recorder, max_window);
    }
    // Moves the clock a period at a time (the threads are kicked to look at
    // it) until the condition holds.
    template <class F>
    bool advancing_until(F condition) {
        return eventually([&] {
            clock.advance(250);
            host->stream->kick();
            controller->stream->kick();
            return condition();
        });
    }
    bool both_active() {
        return advancing_until(
            [&] { return host->stack->wait_ready(0) && controller->stack->wait_ready(0); });
    }

    runtime_testing::FakeClock clock;  // outlives both threads
    std::unique_ptr<End> host;
    std::unique_ptr<End> controller;
};

// The host's CONFIG carries its window and integrity; the controller's
// CONFIG RESPONSE carries what both then use, which the host takes.
TEST(H5StackPair, ConfigurationForWindowsOneToSeven) {
    struct Case {
        int host_window;
        bool integrity;
        int controller_window;
        uint8_t config;           // sent with CONFIG
        uint8_t config_response;  // sent with CONFIG RESPONSE
        int window;               // both use
    };
    const Case cases[] = {
        {1, true, 7, 0x11, 0x11, 1},  {1, false, 7, 0x01, 0x01, 1}, {2, true, 7, 0x12, 0x12, 2},
        {2, false, 7, 0x02, 0x02, 2}, {3, true, 7, 0x13, 0x13, 3},  {3, false, 7, 0x03, 0x03, 3},
        {4, true, 7, 0x14, 0x14, 4},  {4, false, 7, 0x04, 0x04, 4}, {5, true, 7, 0x15, 0x15, 5},
        {5, false, 7, 0x05, 0x05, 5}, {6, true, 7, 0x16, 0x16, 6},  {6, false, 7, 0x06, 0x06, 6},
        {7, true, 7, 0x17, 0x17, 7},  {7, false, 7, 0x07, 0x07, 7}, {7, true, 3, 0x17, 0x13, 3},
        {5, false, 2, 0x05, 0x02, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "host window " << c.host_window << ", integrity " << c.integrity
                     << ", controller window " << c.controller_window);
        h5_testing::Pair p(h5_testing::host_settings(c.host_window, c.integrity),
                           h5_controller_settings(c.controller_window));
        p.chip.start();
        p.host.start();
        ASSERT_TRUE(p.run_until([&] { return p.link_up(); }, 5000));
        EXPECT_EQ(first_link(frames_of(p.host), H5_CONFIG),
                  (Bytes{0x00, 0x3F, 0x00, 0xC0, 0x03, 0xFC, c.config}));
        EXPECT_EQ(first_link(frames_of(p.chip), H5_CONFIG_RESPONSE),
                  (Bytes{0x00, 0x3F, 0x00, 0xC0, 0x04, 0x7B, c.config_response}));
        for (h5_testing::End* e : {&p.host, &p.chip}) {
            EXPECT_EQ(e->protocol->window_size(), c.window);
            EXPECT_EQ(e->protocol->integrity_now(), c.integrity);
            EXPECT_FALSE(e->protocol->oof_now());
        }
        // A full window and one more each way, in order.
        std::vector<Received> to_controller, to_host;
        for (int i = 0; i <= c.window; ++i) {
            send(p.host, PDU_CHANNEL_ACL, {uint8_t(i)});
            to_controller.push_back({6, PDU_CHANNEL_ACL, {uint8_t(i)}});
        }
        ASSERT_TRUE(
            p.run_until([&] { return p.chip.recorder.count() == to_controller.size(); }, 5000));
        for (int i = 0; i <= c.window; ++i) {
            send(p.chip, PDU_CHANNEL_HCI, {0x0E, uint8_t(i)});
            to_host.push_back({5, PDU_CHANNEL_HCI, {0x0E, uint8_t(i)}});
        }
        ASSERT_TRUE(p.run_until([&] { return p.host.recorder.count() == to_host.size(); }, 5000));
        EXPECT_EQ(p.chip.recorder.packets_now(), to_controller);
        EXPECT_EQ(p.host.recorder.packets_now(), to_host);
        // The host's first data frame: sequence 0, acknowledgement 0, the CRC
        // as agreed, type 2, one byte.
        Bytes first_data;
        for (const Bytes& f : frames_of(p.host)) {
            if (f.size() > 4 && (f[0] & 0x80)) {
                first_data = f;
                break;
            }
        }
        const Bytes head =
            c.integrity ? Bytes{0xC0, 0x12, 0x00, 0x2D, 0x00} : Bytes{0x80, 0x12, 0x00, 0x6D, 0x00};
        ASSERT_EQ(first_data.size(), c.integrity ? 7u : 5u);
        EXPECT_EQ(Bytes(first_data.begin(), first_data.begin() + 5), head);
        EXPECT_TRUE(h5_frame_ok(first_data.data(), static_cast<int>(first_data.size())));
        // Every event frame of the controller carries the CRC as agreed.
        for (const Bytes& f : frames_of(p.chip)) {
            if ((f[1] & 0x0F) == kH5TypeEvent) {
                EXPECT_EQ((f[0] & 0x40) != 0, c.integrity);
            }
        }
    }
}

// A burst longer than the thread's bounded transmit step goes out whole
// although only the first send, which found nothing queued, wakes the
// thread: it comes back for the rest by itself. Here it never looks again
// unasked (no idle wait ends, the clock stands still), so a thread that
// waited to be woken for the rest would leave it unsent.
TEST(H5StackPair, ABurstLongerThanATransmitStepGoesOutWhole) {
    Pair p;
    p.host_stack(7, true);
    p.controller_stack(7);
    p.host->stack->set_idle_wait(platform::kInfinite);
    ASSERT_TRUE(p.controller->stack->start());
    ASSERT_TRUE(p.host->stack->start());
    ASSERT_TRUE(p.both_active());
    constexpr size_t kBurst = 300;
    for (size_t i = 0; i < kBurst; ++i)
        p.host->send(PDU_CHANNEL_SCO, {uint8_t(i), uint8_t(i >> 8)});
    EXPECT_TRUE(eventually([&] { return p.controller->recorder.count() == kBurst; }))
        << p.controller->recorder.count();
}

// A passive host sends nothing of its own until the controller's SYNC, and
// then its flagged SYNC goes before the answer.
TEST(H5StackPair, PassiveStartComesUpOnTheControllersSync) {
    h5_testing::Pair p(h5_testing::host_settings(4, true, true), h5_controller_settings(7));
    p.host.start();
    p.chip.start();
    // Any frame the host sends before its answer would carry its flagged SYNC.
    ASSERT_TRUE(
        p.run_until([&] { return count_link(frames_of(p.host), H5_SYNC_RESPONSE) > 0; }, 5000));
    ASSERT_TRUE(p.run_until([&] { return p.link_up(); }, 5000));
    const std::vector<Bytes> host = frames_of(p.host);
    ASSERT_GE(host.size(), 3u);
    // SYNC first (repeated when its timer fires before the answer goes),
    // then the answer.
    const Bytes sync = {0x00, 0x2F, 0x00, 0xD0, 0x01, 0x7E};
    EXPECT_EQ(host[0], sync);
    size_t i = 1;
    while (i < host.size() && host[i] == sync)
        ++i;
    ASSERT_LT(i, host.size());
    EXPECT_EQ(host[i], (Bytes{0x00, 0x2F, 0x00, 0xD0, 0x02, 0x7D}));
    EXPECT_EQ(first_link(host, H5_CONFIG), (Bytes{0x00, 0x3F, 0x00, 0xC0, 0x03, 0xFC, 0x14}));
    EXPECT_EQ(p.host.protocol->window_size(), 4);
    EXPECT_TRUE(p.host.protocol->integrity_now());
    send(p.chip, PDU_CHANNEL_HCI, {0x0E, 0x01});
    ASSERT_TRUE(p.run_until([&] { return p.host.recorder.count() == 1; }, 5000));
}

// Two host stacks: each sends a 3-byte CONFIG, which the other does not
// answer, so neither ever becomes active.
TEST(H5StackPair, TwoHostStacksNeverBecomeActive) {
    h5_testing::Pair p(h5_testing::host_settings(4, true), h5_testing::host_settings(4, true));
    p.host.start();
    p.chip.start();
    ASSERT_TRUE(p.run_until(
        [&] {
            return count_link(frames_of(p.host), H5_CONFIG) >= 4 &&
                   count_link(frames_of(p.chip), H5_CONFIG) >= 4;
        },
        5000));
    for (h5_testing::End* e : {&p.host, &p.chip}) {
        EXPECT_EQ(e->protocol->link_state_now(), H5Stack::initialised);
        EXPECT_FALSE(e->protocol->is_active());
        EXPECT_EQ(count_link(frames_of(*e), H5_CONFIG_RESPONSE), 0);
    }
}

}  // namespace
