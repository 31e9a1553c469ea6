#include "transports/vxsp/vxsp_stack.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "runtime/testing/eventually.h"
#include "runtime/testing/fake_clock.h"
#include "transports/devices/fd_device.h"
#include "transports/devices/testing/socket_peer.h"
#include "transports/vxsp/testing/frames.h"

namespace {

using runtime_testing::eventually;

ByteStream* stream_over(int fd) {
    ByteStream* s = new ByteStream(new FdDevice(fd, "vxsp-stack-test"));
    return s;
}

// Link establishment off: the link is up, and data goes, as soon as the
// stack's thread runs. The engine keeps the pointer: the config outlives
// every stack.
void without_link_establishment(VXSPStack& stack) {
    static const vxsp_config at_once = [] {
        vxsp_config c = *vxsp_default_config();
        c.use_link_establishment = 0;
        return c;
    }();
    vxsp_set_config(stack.engine(), &at_once);
}

struct Ends {
    int fds[2];
    Ends() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            std::abort();
    }
};

TEST(VXSPStack, WithoutLinkEstablishmentTheLinkIsUpOnceTheThreadRuns) {
    Ends e;
    VXSPStack stack(stream_over(e.fds[0]));
    without_link_establishment(stack);
    EXPECT_FALSE(stack.wait_link_up(0));
    ASSERT_TRUE(stack.start());
    EXPECT_TRUE(stack.wait_link_up(1000));
    stack.RequestStop();
    close(e.fds[1]);
}

TEST(VXSPStack, WaitLinkUpWithNoTimeSleepsOnceAndSaysNo) {
    Ends e;
    VXSPStack stack(stream_over(e.fds[0]));
    ASSERT_TRUE(stack.start());
    EXPECT_FALSE(stack.wait_link_up(0));
    close(e.fds[1]);
}

TEST(VXSPStack, StoppingAStackThatNeverStartedReturnsAtOnce) {
    Ends e;
    VXSPStack stack(stream_over(e.fds[0]));
    stack.RequestStop();
    stack.RequestStop();
    close(e.fds[1]);
}

// Receive requests still posted at teardown complete with status 3 on the
// destroying thread.
TEST(VXSPStack, DestroyingCancelsPostedRequestsOnTheDestroyingThread) {
    Ends e;
    struct Seen {
        int status = -1;
        std::thread::id thread;
    } seen[2];
    auto done = [](vxsp_request*, int status, void* arg) {
        auto* s = static_cast<Seen*>(arg);
        s->status = status;
        s->thread = std::this_thread::get_id();
    };
    uint8_t buffer[16];
    uint8_t data[3] = {1, 2, 3};
    vxsp_request receive, send;
    {
        VXSPStack stack(stream_over(e.fds[0]));
        vxsp_channel ch;
        ASSERT_TRUE(vxsp_open_channel(&ch, stack.engine(), 5, true, false));
        vxsp_request_init(&receive, buffer, sizeof buffer, done, &seen[0]);
        vxsp_request_init(&send, data, sizeof data, done, &seen[1]);
        vxsp_receive(&ch, &receive);
        ASSERT_TRUE(stack.start());
        vxsp_send(&ch, &send);  // waits for a link that never comes
        EXPECT_FALSE(stack.wait_link_up(50));
    }
    for (const Seen& s : seen) {
        EXPECT_EQ(s.status, VXSP_STATUS_CANCELLED);
        EXPECT_EQ(s.thread, std::this_thread::get_id());
    }
    close(e.fds[1]);
}

// Deleting the stack with packets in the window, packets waiting for room
// and requests not yet taken in: each request completes once, with status 3,
// on the deleting thread; the records go back (AddressSanitizer checks).
TEST(VXSPStack, DeletingWithRequestsEverywhereCancelsEachOnce) {
    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<int> status{-1};
        std::thread::id thread;
    };
    auto done = [](vxsp_request*, int status, void* arg) {
        auto* s = static_cast<Seen*>(arg);
        s->status = status;
        s->thread = std::this_thread::get_id();
        ++s->calls;
    };
    constexpr int kSends = 10;
    std::vector<uint8_t> data(100, 0x3C);
    Seen sends[kSends + 1], receives[kVxspChannels];
    vxsp_request send_requests[kSends + 1], receive_requests[kVxspChannels];
    uint8_t buffers[kVxspChannels][64];
    transports_testing::SocketPeer peer;  // takes everything, answers nothing
    {
        VXSPStack stack(new ByteStream(peer.device("vxsp-stack-test")));
        without_link_establishment(stack);
        vxsp_channel channels[kVxspChannels];
        for (int ch = 0; ch < kVxspChannels; ++ch) {
            ASSERT_TRUE(vxsp_open_channel(&channels[ch], stack.engine(), ch, ch != 7, false));
            vxsp_request_init(&receive_requests[ch], buffers[ch], sizeof buffers[ch], done,
                              &receives[ch]);
            vxsp_receive(&channels[ch], &receive_requests[ch]);
        }
        ASSERT_TRUE(stack.start());
        for (int i = 0; i < kSends; ++i) {
            vxsp_request_init(&send_requests[i], data.data(), uint16_t(data.size()), done,
                              &sends[i]);
            vxsp_send(&channels[5], &send_requests[i]);
        }
        // The window's four have gone out (a frame of 100 bytes is longer
        // than 100 on the wire); the rest wait for acknowledgements.
        size_t seen = 0;
        ASSERT_TRUE(eventually([&] {
            seen += peer.drain().size();
            return seen > 4 * data.size();
        }));
        stack.RequestStop();
        // Posted after the thread has gone: never taken in.
        vxsp_request_init(&send_requests[kSends], data.data(), uint16_t(data.size()), done,
                          &sends[kSends]);
        vxsp_send(&channels[6], &send_requests[kSends]);
    }
    for (Seen* group : {sends, receives}) {
        const int n = group == sends ? kSends + 1 : kVxspChannels;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(group[i].calls.load(), 1) << i;
            EXPECT_EQ(group[i].status.load(), VXSP_STATUS_CANCELLED) << i;
            EXPECT_EQ(group[i].thread, std::this_thread::get_id()) << i;
        }
    }
}

// Where the runs of bytes equal to pattern start in wire.
std::vector<size_t> runs_of(const std::vector<uint8_t>& wire, const std::vector<uint8_t>& pattern) {
    std::vector<size_t> at;
    for (size_t i = 0; i + pattern.size() <= wire.size(); ++i) {
        if (std::equal(pattern.begin(), pattern.end(), wire.begin() + static_cast<long>(i)))
            at.push_back(i);
    }
    return at;
}

// An acknowledgement that the stack's thread takes straight from its wait
// restarts the retransmit timer from when it came, not from when the wait
// began: on a slow line acknowledgements come while the thread sleeps.
TEST(VXSPStack, AnAcknowledgementRestartsTheRetransmitTimerWhenItComes) {
    runtime_testing::FakeClock clock;
    Ends e;
    ByteStream* stream = stream_over(e.fds[0]);
    add_ref(stream);
    const std::vector<uint8_t> first(10, 0x11), second(10, 0x22), mark1(3, 0x33), mark2(3, 0x44);
    std::vector<uint8_t> wire;
    auto seen = [&](const std::vector<uint8_t>& pattern, size_t times) {
        return eventually([&] {
            uint8_t buffer[512];
            const ssize_t n = ::recv(e.fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                wire.insert(wire.end(), buffer, buffer + n);
            return runs_of(wire, pattern).size() >= times;
        });
    };
    {
        VXSPStack stack(stream);
        without_link_establishment(stack);
        vxsp_channel data, marks;
        ASSERT_TRUE(vxsp_open_channel(&data, stack.engine(), 5, true, false));
        ASSERT_TRUE(vxsp_open_channel(&marks, stack.engine(), 7, false, false));
        ASSERT_TRUE(stack.start());
        std::atomic<int> done{0};
        auto count = [](vxsp_request*, int, void* arg) { ++*static_cast<std::atomic<int>*>(arg); };
        vxsp_request requests[4];
        const std::vector<uint8_t>* payloads[4] = {&first, &second, &mark1, &mark2};
        for (int i = 0; i < 4; ++i)
            vxsp_request_init(&requests[i], const_cast<uint8_t*>(payloads[i]->data()),
                              uint16_t(payloads[i]->size()), count, &done);
        vxsp_send(&data, &requests[0]);
        vxsp_send(&data, &requests[1]);
        ASSERT_TRUE(seen(second, 1));
        // At 200 ms the peer acknowledges the first packet only.
        clock.advance(200);
        const std::vector<uint8_t> ack =
            vxsp_testing::frame(vxsp_testing::header(0, 1, false, false, kVxspAckChannel, 0));
        ASSERT_EQ(::send(e.fds[1], ack.data(), ack.size(), MSG_NOSIGNAL), ssize_t(ack.size()));
        ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
        // 240 ms after it: the second is not sent again. Each mark goes in a
        // pass of its own, the second after any sending the first pass did.
        clock.advance(240);
        vxsp_send(&marks, &requests[2]);
        ASSERT_TRUE(seen(mark1, 1));
        vxsp_send(&marks, &requests[3]);
        ASSERT_TRUE(seen(mark2, 1));
        EXPECT_EQ(runs_of(wire, second).size(), 1u);
        // 260 ms after it, it is.
        clock.advance(20);
        stream->kick();
        EXPECT_TRUE(seen(second, 2));
        stack.RequestStop();
    }
    release(stream);
    close(e.fds[1]);
}

// A port that takes nothing: every open makes a socket pair, fills it and
// never reads the far end, so a write stays pending once the stream's own
// output queue is full.
class StuckPort : public LinelessDevice {
  public:
    ~StuckPort() override {
        for (int fd : far)
            ::close(fd);
    }
    bool open(SystemHandle* handle, platform::Event*) override {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            return false;
        const int small = 4096;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const uint8_t fill[256] = {};
        while (::send(sv[0], fill, sizeof fill, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
        while (::send(sv[0], fill, 1, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
        far.push_back(sv[1]);
        ++opens;
        *handle = sv[0];
        return true;
    }
    void close(SystemHandle* handle) override {
        if (*handle != kInvalidHandle)
            ::close(*handle);
        *handle = kInvalidHandle;
    }
    std::string name() override { return "stuck"; }
    ssize_t read_some(SystemHandle h, uint8_t* b, size_t n) override {
        return socket_read_some(h, b, n);
    }
    ssize_t write_some(SystemHandle h, const uint8_t* d, size_t n) override {
        return socket_write_some(h, d, n);
    }
    ssize_t write_some2(SystemHandle h, const uint8_t* a, size_t an, const uint8_t* b,
                        size_t bn) override {
        return socket_write_some2(h, a, an, b, bn);
    }

    std::atomic<int> opens{0};
    std::vector<int> far;  // the stack's thread only, and the destructor
};

// A write that hangs resets the port once it has been pending for more than
// 500 ms, and a stop is never held off by one.
TEST(VXSPStack, AStuckWriteResetsThePortAndNeverHoldsOffAStop) {
    runtime_testing::FakeClock clock;
    auto* port = new StuckPort;
    ByteStream* stream = new ByteStream(port);
    add_ref(stream);
    // More than the stream's output queue takes.
    std::vector<uint8_t> data(3000, 0x55);
    int status = -1;
    vxsp_request send;
    {
        VXSPStack stack(stream);
        without_link_establishment(stack);
        vxsp_channel ch;
        ASSERT_TRUE(vxsp_open_channel(&ch, stack.engine(), 5, true, false));
        ASSERT_TRUE(stack.start());
        vxsp_request_init(
            &send, data.data(), uint16_t(data.size()),
            [](vxsp_request*, int s, void* arg) { *static_cast<int*>(arg) = s; }, &status);
        vxsp_send(&ch, &send);
        int advanced = 0;
        ASSERT_TRUE(eventually([&] {
            clock.advance(100);
            advanced += 100;
            stream->kick();
            return stack.resets() > 0;
        }));
        EXPECT_GT(advanced, 500);
        EXPECT_EQ(stack.resets(), 1);
        EXPECT_EQ(port->opens.load(), 2);
        // The new port is as stuck: the retransmitted frame hangs there too,
        // and the stop still ends the thread.
        ASSERT_TRUE(eventually([&] {
            clock.advance(300);
            stream->kick();
            return stack.resets() > 1;
        }));
        stack.RequestStop();
        EXPECT_FALSE(stack.IsRunning());
        EXPECT_EQ(status, -1);  // never acknowledged, still posted
    }
    EXPECT_EQ(status, VXSP_STATUS_CANCELLED);
    release(stream);
}

// A port that takes a write slowly: it is as full as StuckPort, never
// ready to take more, and takes only the bytes the test allows, a few at a
// time (they go nowhere).
class SlowPort : public StuckPort {
  public:
    ssize_t write_some(SystemHandle, const uint8_t*, size_t n) override { return take(n); }
    ssize_t write_some2(SystemHandle, const uint8_t*, size_t an, const uint8_t*,
                        size_t bn) override {
        return take(an + bn);
    }
    std::atomic<uint64_t> allowed{0};
    std::atomic<uint64_t> taken{0};

  private:
    ssize_t take(size_t n) {
        const uint64_t left = allowed.load() - taken.load();
        const uint64_t now = n < left ? n : left;
        taken += now;
        return static_cast<ssize_t>(now);
    }
};

// On a slow line a write of several frames stays pending for seconds while
// its bytes keep going: that port is never reset.
TEST(VXSPStack, AWriteThatKeepsMovingIsNeverTakenAsStuck) {
    runtime_testing::FakeClock clock;
    auto* port = new SlowPort;
    ByteStream* stream = new ByteStream(port);
    add_ref(stream);
    std::vector<uint8_t> data(4000, 0x55);
    {
        VXSPStack stack(stream);
        without_link_establishment(stack);
        vxsp_channel ch;
        ASSERT_TRUE(vxsp_open_channel(&ch, stack.engine(), 5, true, false));
        ASSERT_TRUE(stack.start());
        vxsp_request send;
        vxsp_request_init(
            &send, data.data(), uint16_t(data.size()), [](vxsp_request*, int, void*) {}, nullptr);
        vxsp_send(&ch, &send);
        // A tenth of a second at a time, three seconds in all, the port takes
        // 100 more bytes of the write: never all of it.
        for (int step = 0; step < 30; ++step) {
            port->allowed += 100;
            ASSERT_TRUE(eventually([&] {
                stream->kick();
                return port->taken.load() == port->allowed.load();
            })) << "step "
                << step;
            clock.advance(100);
        }
        EXPECT_EQ(stack.resets(), 0);
        EXPECT_EQ(port->opens.load(), 1);
        stack.RequestStop();
    }
    release(stream);
}

}  // namespace
