#include "transports/devices/byte_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "transports/devices/fd_device.h"
#include "transports/devices/serial_port.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Recorder : public TraceObserver {
  public:
    void tx(const uint8_t* d, int n) override { sent.insert(sent.end(), d, d + n); }
    void rx(const uint8_t* d, int n) override { received.insert(received.end(), d, d + n); }
    Bytes sent, received;
};

// A stream over one end of a socket pair; the test holds the other end.
struct SocketPair {
    SocketPair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            abort();
        peer = sv[1];
        stream = new ByteStream(new FdDevice(sv[0], "socket"));
        add_ref(stream);
        EXPECT_TRUE(stream->open());
    }
    ~SocketPair() {
        release(stream);
        if (peer >= 0)
            close(peer);
    }
    void peer_send(const Bytes& b) {
        ASSERT_EQ(send(peer, b.data(), b.size(), 0), (ssize_t)b.size());
    }
    Bytes peer_drain() {
        Bytes out;
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return out;
            out.insert(out.end(), buf, buf + n);
        }
    }
    ByteStream* stream;
    int peer;
};

// A serial port on the slave end of a pseudo-terminal; the test holds the master.
class PtyPort : public SerialPortBase {
  public:
    PtyPort(std::string path, uint8_t parity) : path_(std::move(path)) {
        dcb.dcb_length = 28;
        dcb.baud_rate = 115200;
        dcb.binary = dcb.parity_check = dcb.error_char_enabled = true;
        dcb.byte_size = 8;
        dcb.parity = parity;
        dcb.error_char = 0xC0;
    }
    bool open(SystemHandle* handle, platform::Event* line_event) override {
        *handle = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        comm_event = line_event;
        if (*handle == kInvalidHandle)
            return false;
        attach(*handle);
        return configure(handle);
    }
    void close(SystemHandle* handle) override {
        if (*handle != kInvalidHandle)
            ::close(*handle);
        *handle = kInvalidHandle;
    }
    std::string name() override { return path_; }
    bool configure(SystemHandle* handle) override {
        return apply(*handle) && set_read_interval(handle, 5);
    }
    bool is_pty() const { return pseudo_terminal; }

  private:
    std::string path_;
};

struct Pty {
    explicit Pty(uint8_t parity = kNoParity) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            abort();
        port = new PtyPort(ptsname(master), parity);
        stream = new ByteStream(port);
        add_ref(stream);
        EXPECT_TRUE(stream->open());
    }
    ~Pty() {
        release(stream);
        close(master);
    }
    void master_write(const Bytes& b) {
        ASSERT_EQ(write(master, b.data(), b.size()), (ssize_t)b.size());
    }
    int master;
    PtyPort* port;
    ByteStream* stream;
};

TEST(ByteStream, WaitWithNothingHappeningTimesOut) {
    SocketPair s;
    int bytes = -5;
    int64_t t0 = platform::monotonic_ns();
    EXPECT_EQ(s.stream->wait(30, &bytes), kWaitTimeout);
    EXPECT_GE(platform::monotonic_ns() - t0, 29 * 1000000LL);
    EXPECT_EQ(bytes, -5);
}

TEST(ByteStream, TwoKicksGiveOneResult) {
    SocketPair s;
    int bytes;
    s.stream->kick();
    s.stream->kick();
    EXPECT_EQ(s.stream->wait(1000, &bytes), kWaitKick);
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitTimeout);
}

TEST(ByteStream, LowestIndexWinsAndTheOthersStaySignalled) {
    SocketPair s;
    Recorder trace;
    s.stream->set_trace_observer(&trace);
    int n = -1, bytes = 0;
    uint8_t in[4];
    s.peer_send({1, 2, 3});
    ASSERT_TRUE(s.stream->read(in, sizeof in, &n));
    EXPECT_EQ(n, 3);
    const uint8_t out[] = {9, 8};
    ASSERT_TRUE(s.stream->write(out, 2, &n));
    EXPECT_EQ(n, 2);
    s.stream->stop();
    s.stream->kick();
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitWriteDone);
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitReadDone);
    EXPECT_EQ(bytes, 3);
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitKick);
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitStop);
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitTimeout);
    EXPECT_EQ(s.peer_drain(), (Bytes{9, 8}));
    EXPECT_EQ(trace.sent, (Bytes{9, 8}));
    // Traced when the read completed at once and again when the wait reported it.
    EXPECT_EQ(trace.received, (Bytes{1, 2, 3, 1, 2, 3}));
}

TEST(ByteStream, PendingWriteCompletionBeforeStop) {
    SocketPair s;
    int bytes, n = -1;
    // More than the socket takes at once: the write stays pending.
    Bytes big(4 << 20, 0x5A);
    EXPECT_FALSE(s.stream->write(big.data(), (int)big.size(), &n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(s.stream->last_error(), 0u);
    Bytes got;
    std::thread drain([&] {
        while (got.size() < big.size()) {
            Bytes b = s.peer_drain();
            got.insert(got.end(), b.begin(), b.end());
            pollfd p{s.peer, POLLIN, 0};
            poll(&p, 1, 100);
        }
    });
    // The write completes inside the wait; then a stop comes.
    int r;
    while ((r = s.stream->wait(2000, &bytes)) == kWaitTimeout) {
    }
    drain.join();
    EXPECT_EQ(r, kWaitWriteDone);
    EXPECT_EQ(got, big);

    // Fill the socket behind the stream's back, so that the next write stays
    // pending; then let the peer take everything and stop before waiting.
    while (send(s.stream->engine->handle, big.data(), 4096, MSG_DONTWAIT) > 0) {
    }
    EXPECT_FALSE(s.stream->write(big.data(), 1000, &n));
    EXPECT_EQ(s.stream->last_error(), 0u);
    while (!s.peer_drain().empty()) {
    }
    s.stream->stop();
    EXPECT_EQ(s.stream->wait(1000, &bytes), kWaitWriteDone);
    EXPECT_EQ(s.stream->wait(1000, &bytes), kWaitStop);
}

TEST(ByteStream, ReadOfPartOfTheBufferTracesThoseBytes) {
    SocketPair s;
    Recorder trace;
    s.stream->set_trace_observer(&trace);
    s.peer_send({1, 2, 3, 4, 5});
    uint8_t buf[10];
    int n = -1;
    ASSERT_TRUE(s.stream->read(buf, 10, &n));
    EXPECT_EQ(n, 5);
    EXPECT_EQ(trace.received, (Bytes{1, 2, 3, 4, 5}));
}

TEST(ByteStream, PendingReadCompletesInTheWait) {
    SocketPair s;
    uint8_t buf[16];
    int n = -1, bytes = -1;
    EXPECT_FALSE(s.stream->read(buf, sizeof buf, &n));
    EXPECT_EQ(s.stream->last_error(), 0u);
    EXPECT_EQ(s.stream->wait(10, &bytes), kWaitTimeout);
    std::thread later([&] {
        platform::sleep_milliseconds(20);
        s.peer_send({7, 7, 7});
    });
    EXPECT_EQ(s.stream->wait(2000, &bytes), kWaitReadDone);
    later.join();
    EXPECT_EQ(bytes, 3);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{7, 7, 7}));
}

TEST(ByteStream, StartingATransferClearsAnUnreportedCompletion) {
    SocketPair s;
    uint8_t buf[4];
    int n, bytes;
    s.peer_send({1});
    ASSERT_TRUE(s.stream->read(buf, 4, &n));
    EXPECT_FALSE(s.stream->read(buf, 4, &n));
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitTimeout);
}

TEST(ByteStream, StopAbortsPendingTransfers) {
    SocketPair s;
    uint8_t buf[8];
    int n, bytes;
    EXPECT_FALSE(s.stream->read(buf, sizeof buf, &n));
    s.stream->stop();
    EXPECT_EQ(s.stream->wait(1000, &bytes), kWaitStop);
    s.peer_send({1, 2});
    EXPECT_EQ(s.stream->wait(30, &bytes), kWaitTimeout);
}

TEST(ByteStream, PeerGoneEndsThePendingReadAndThenReportsAnError) {
    SocketPair s;
    uint8_t buf[8];
    int n, bytes = -1;
    EXPECT_FALSE(s.stream->read(buf, sizeof buf, &n));
    close(s.peer);
    s.peer = -1;
    EXPECT_EQ(s.stream->wait(1000, &bytes), kWaitReadDone);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitStreamError);
    EXPECT_FALSE(s.stream->read(buf, sizeof buf, &n));
    EXPECT_EQ(s.stream->last_error(), (unsigned)EPIPE);
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitStreamError);
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitTimeout);
    const uint8_t out[] = {1};
    EXPECT_FALSE(s.stream->write(out, 1, &n));
    EXPECT_NE(s.stream->last_error(), 0u);
}

TEST(ByteStream, UnopenedStreamFailsTransfersAtOnce) {
    ByteStream* stream = new ByteStream(new FdDevice(-1));
    add_ref(stream);
    EXPECT_FALSE(stream->open());
    uint8_t buf[2];
    int n;
    EXPECT_FALSE(stream->read(buf, 2, &n));
    EXPECT_NE(stream->last_error(), 0u);
    release(stream);
}

TEST(ByteStream, LastErrorIsPerThread) {
    SocketPair s;
    uint8_t buf[2];
    int n;
    close(s.peer);
    s.peer = -1;
    EXPECT_FALSE(s.stream->read(buf, 2, &n));
    unsigned other = 1;
    std::thread([&] { other = s.stream->last_error(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_NE(s.stream->last_error(), 0u);
}

TEST(SerialPortOnPty, IsRecognisedAndReportsNoModemLines) {
    Pty p(kEvenParity);
    EXPECT_TRUE(p.port->is_pty());
    EXPECT_FALSE(p.stream->cts());
    EXPECT_EQ(p.stream->baud_rate(), 115200);
    SystemHandle h = p.stream->engine->handle;
    EXPECT_FALSE(p.port->arm_cts_wait(&h));
}

TEST(SerialPortOnPty, RealFFBytesSurviveParityMarking) {
    // With parity on, the kernel doubles every FF on the way in; the port
    // undoes that, so the reader sees the bytes that were sent.
    Pty p(kEvenParity);
    Bytes sent = {0x41, 0xFF, 0x42, 0x00, 0xFF, 0xFF, 0x01};
    p.master_write(sent);
    Bytes got;
    uint8_t buf[64];
    int n, bytes;
    for (int i = 0; i < 50 && got.size() < sent.size(); ++i) {
        if (p.stream->read(buf, sizeof buf, &n)) {
            got.insert(got.end(), buf, buf + n);
            continue;
        }
        if (p.stream->wait(200, &bytes) == kWaitReadDone)
            got.insert(got.end(), buf, buf + bytes);
    }
    EXPECT_EQ(got, sent);
}

TEST(SerialPortOnPty, ReadEndsWhenTheLineStaysQuiet) {
    Pty p;
    p.master_write({1, 2, 3});
    platform::sleep_milliseconds(5);
    uint8_t buf[10];
    int n = -1, bytes = -1;
    // Fewer bytes than asked for: the read waits for the quiet interval.
    EXPECT_FALSE(p.stream->read(buf, sizeof buf, &n));
    EXPECT_EQ(p.stream->wait(1000, &bytes), kWaitReadDone);
    EXPECT_EQ(bytes, 3);
    // A full buffer ends the read at once.
    p.master_write({4, 5});
    platform::sleep_milliseconds(5);
    EXPECT_TRUE(p.stream->read(buf, 2, &n));
    EXPECT_EQ(n, 2);
}

TEST(SerialPortOnPty, StopPurgesWhatThePortHolds) {
    Pty p;
    p.master_write({1, 2, 3, 4});
    platform::sleep_milliseconds(5);
    int bytes, n;
    p.stream->stop();
    EXPECT_EQ(p.stream->wait(0, &bytes), kWaitStop);
    uint8_t buf[4];
    EXPECT_FALSE(p.stream->read(buf, 4, &n));
    EXPECT_EQ(p.stream->wait(30, &bytes), kWaitTimeout);
}

TEST(SerialPortOnPty, WritesReachTheOtherEnd) {
    Pty p;
    const uint8_t out[] = {0x01, 0x03, 0x0C, 0x00};
    int n = -1, bytes;
    if (!p.stream->write(out, 4, &n)) {
        EXPECT_EQ(p.stream->wait(1000, &bytes), kWaitWriteDone);
    }
    uint8_t buf[8];
    platform::sleep_milliseconds(5);
    EXPECT_EQ(read(p.master, buf, sizeof buf), 4);
    EXPECT_EQ(Bytes(buf, buf + 4), Bytes(out, out + 4));
}

TEST(SerialPortOnPty, MasterGoneIsAnError) {
    Pty p;
    uint8_t buf[4];
    int n, bytes = -1;
    EXPECT_FALSE(p.stream->read(buf, 4, &n));
    close(p.master);
    p.master = open("/dev/null", O_RDONLY);
    EXPECT_EQ(p.stream->wait(1000, &bytes), kWaitReadDone);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(p.stream->wait(1000, &bytes), kWaitStreamError);
}

}  // namespace
