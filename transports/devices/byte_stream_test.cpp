/*
 * Runs ByteStream against two kinds of port and checks what callers see: when a transfer finishes
 * at once, what wait() reports and in which order, and how errors show. SocketPair puts a stream
 * on one end of a socket pair while the test works the other end. Pty opens the slave side of a
 * pseudo-terminal as a serial port by its COM name while the test works the master. Every fixture
 * pairs add_ref with a release in its destructor, and each test builds its own fixture, so no
 * state carries from one test to the next.
 */
#include "transports/devices/byte_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/device_names.h"
#include "runtime/testing/eventually.h"
#include "runtime/wide.h"
#include "transports/devices/fd_device.h"
#include "transports/devices/ports.h"
#include "transports/devices/serial_port.h"
#include "transports/devices/testing/socket_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends each traced byte in the order it is reported, so a test can compare the whole sequence,
// repeats included.
class Recorder : public TraceObserver {
  public:
    void tx(const uint8_t* d, int n) override { sent.insert(sent.end(), d, d + n); }
    void rx(const uint8_t* d, int n) override { received.insert(received.end(), d, d + n); }
    Bytes sent, received;
};

// A stream over one end of a socket pair; the test holds the other end.
struct SocketPair {
    // The stream is built on the peer's device and referenced before open(), so the release in the
    // destructor balances the add_ref.
    SocketPair() : stream(new ByteStream(peer.device("socket"))) {
        add_ref(stream);
        EXPECT_TRUE(stream->open());
    }
    ~SocketPair() { release(stream); }
    void peer_send(const Bytes& b) { peer.send(b); }
    Bytes peer_drain() { return peer.drain(); }

    transports_testing::SocketPeer peer;
    ByteStream* stream;
};

// A serial port on the slave end of a pseudo-terminal, opened by its COM
// name; the test holds the master.
struct Pty {
    // The master is non-blocking and not a controlling terminal; if it cannot be set up the
    // process aborts, since no pty test can run without it.
    explicit Pty(uint8_t parity = kNoParity, int read_interval_ms = 5) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            abort();
        // ptsname gives a path such as "/dev/pts/3"; substr(5) drops "/dev/" and leaves "pts/3",
        // which com_number_of_tty turns into the number of the COM name that is opened.
        slave = ptsname(master);
        std::string com = "com" + std::to_string(platform::com_number_of_tty(slave.substr(5)));
        SerialPortDescriptor d(device_path(com).c_str(), 115200, parity, 1, false,
                               read_interval_ms);
        stream = d.create_port();
        add_ref(stream);
        // The cast relies on create_port() having built the stream on a SerialPort device.
        port = static_cast<SerialPort*>(stream->engine->device);
        // Kept in a field because a constructor cannot use ASSERT; tests that need an open port
        // can check it.
        opened = stream->open();
        EXPECT_TRUE(opened);
    }
    ~Pty() {
        release(stream);
        close(master);
    }
    // ASSERT in a void helper returns only from the helper, and the test goes on after the failure
    // is recorded.
    void master_write(const Bytes& b) {
        ASSERT_EQ(write(master, b.data(), b.size()), (ssize_t)b.size());
    }
    // Waits (bounded) until the terminal's input queue holds n bytes; the
    // kernel moves what the master wrote there on a worker of its own.
    bool arrived(int n) {
        // FIONREAD on the slave handle counts what the terminal holds, so a test can wait until
        // the master's bytes are readable before it reads.
        return runtime_testing::eventually([&] {
            int queued = 0;
            return ioctl(stream->engine->handle, FIONREAD, &queued) == 0 && queued >= n;
        });
    }
    int master;
    std::string slave;
    SerialPort* port;
    ByteStream* stream;
    bool opened;
};

// On a timeout bytes is left as it was (-5). The elapsed check allows 1 ms less than the 30 ms
// asked for.
TEST(ByteStream, WaitWithNothingHappeningTimesOut) {
    SocketPair s;
    int bytes = -5;
    int64_t t0 = platform::monotonic_ns();
    EXPECT_EQ(s.stream->wait(30, &bytes), kWaitTimeout);
    EXPECT_GE(platform::monotonic_ns() - t0, 29 * 1000000LL);
    EXPECT_EQ(bytes, -5);
}

// The kick event resets itself once it is reported, so two kicks before a wait give one kWaitKick,
// and the next wait(0) finds nothing.
TEST(ByteStream, TwoKicksGiveOneResult) {
    SocketPair s;
    int bytes;
    s.stream->kick();
    s.stream->kick();
    EXPECT_EQ(s.stream->wait(1000, &bytes), kWaitKick);
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitTimeout);
}

// The read asks for 4 bytes and completes at once with the 3 that are there, and the write of 2
// completes at once too. With both completions, a stop and a kick all signalled, each wait(0)
// reports only the lowest index still set (0, 1, 2, then 3) and leaves the others for later waits.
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

// 4 MiB is far more than the socket buffer holds, so write() returns false with n == 0.
// last_error() == 0 marks the transfer as pending, not failed. The drain thread waits up to 100 ms
// between drains so it does not spin.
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
            pollfd p{s.peer.fd(), POLLIN, 0};
            poll(&p, 1, 100);
        }
    });
    // The write completes inside the wait; then a stop comes.
    int r;
    // The wait carries the write on; with the peer draining in parallel, a 2 s wait may time out
    // before all 4 MiB have gone, so it is repeated until something else is reported.
    while ((r = s.stream->wait(2000, &bytes)) == kWaitTimeout) {
    }
    drain.join();
    EXPECT_EQ(r, kWaitWriteDone);
    EXPECT_EQ(got, big);

    // Fill the socket behind the stream's back, so that the next write stays
    // pending; then let the peer take everything and stop before waiting.
    while (send(s.stream->engine->handle, big.data(), 4096, MSG_DONTWAIT) > 0) {
    }
    // 1000 bytes is above the small-write limit, so the write does not go into the output queue
    // and stays pending behind the full socket.
    EXPECT_FALSE(s.stream->write(big.data(), 1000, &n));
    EXPECT_EQ(s.stream->last_error(), 0u);
    while (!s.peer_drain().empty()) {
    }
    // The stop is signalled before the wait, yet the write that completes inside that wait comes
    // first because write-done has the lower index.
    s.stream->stop();
    EXPECT_EQ(s.stream->wait(1000, &bytes), kWaitWriteDone);
    EXPECT_EQ(s.stream->wait(1000, &bytes), kWaitStop);
}

// A pending write is carried on outside the wait too, and what the port
// takes is counted, so a stack can tell a slow write from a stuck one.
TEST(ByteStream, CarryOutMovesAPendingWriteOnAndCountsWhatThePortTook) {
    // The write moves part of the 1 MiB before it returns pending, so bytes_out() is above 0 and
    // below the total. Each carry_out() after a drain moves more, and carry_out() never reports
    // the completion itself; the final wait(0) does.
    SocketPair s;
    EXPECT_EQ(s.stream->bytes_out(), 0u);
    Bytes big(1 << 20, 0x5A);
    int n = -1;
    EXPECT_FALSE(s.stream->write(big.data(), (int)big.size(), &n));
    const uint64_t at_start = s.stream->bytes_out();
    EXPECT_GT(at_start, 0u);
    EXPECT_LT(at_start, big.size());
    // Nothing taken by the peer: nothing moves.
    EXPECT_EQ(s.stream->carry_out(), at_start);
    Bytes got = s.peer_drain();
    EXPECT_GT(s.stream->carry_out(), at_start);
    // Until all of it went; the completion is the wait's to report.
    while (got.size() < big.size()) {
        Bytes b = s.peer_drain();
        got.insert(got.end(), b.begin(), b.end());
        s.stream->carry_out();
    }
    EXPECT_EQ(s.stream->bytes_out(), big.size());
    EXPECT_EQ(got, big);
    int bytes;
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitWriteDone);
}

// The read asks for 10 bytes and returns with the 5 that were there; the observer sees those 5,
// not the whole buffer.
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

// The read pends on an empty socket, and a 10 ms wait times out while it is still pending. After
// the peer sends, the wait completes the read into the caller's buffer and reports its 3 bytes.
TEST(ByteStream, PendingReadCompletesInTheWait) {
    SocketPair s;
    uint8_t buf[16];
    int n = -1, bytes = -1;
    EXPECT_FALSE(s.stream->read(buf, sizeof buf, &n));
    EXPECT_EQ(s.stream->last_error(), 0u);
    EXPECT_EQ(s.stream->wait(10, &bytes), kWaitTimeout);
    // The bytes come while the read is pending; the wait completes it.
    s.peer_send({7, 7, 7});
    EXPECT_EQ(s.stream->wait(2000, &bytes), kWaitReadDone);
    EXPECT_EQ(bytes, 3);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{7, 7, 7}));
}

// The first read gets 3 of the 16 bytes it asked for, which marks the port dry. read_when_ready()
// then does not ask the port, even though 4 and 5 have arrived, so it pends and the wait's poll
// completes it. A plain read() asks the port anyway.
TEST(ByteStream, AReadWhenReadyLeavesAnEmptiedPortToTheWait) {
    SocketPair s;
    uint8_t buf[16];
    int n = -1, bytes = -1;
    // Less than asked for: the port was emptied.
    s.peer_send({1, 2, 3});
    ASSERT_TRUE(s.stream->read(buf, sizeof buf, &n));
    EXPECT_EQ(n, 3);
    // Bytes came since, but the port is not asked until a poll says so.
    s.peer_send({4, 5});
    EXPECT_FALSE(s.stream->read_when_ready(buf, sizeof buf, &n));
    EXPECT_EQ(s.stream->last_error(), 0u);
    EXPECT_EQ(s.stream->wait(2000, &bytes), kWaitReadDone);
    EXPECT_EQ(bytes, 2);
    EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{4, 5}));
    // A plain read asks the port whatever the last read found.
    s.peer_send({6});
    ASSERT_TRUE(s.stream->read(buf, sizeof buf, &n));
    EXPECT_EQ(Bytes(buf, buf + n), (Bytes{6}));
    // Bytes left in the stream's own queue are taken at once.
    s.peer_send({7, 8, 9});
    // The 1-byte read is filled from what the port delivered, and the rest stays in the stream's
    // input queue.
    ASSERT_TRUE(s.stream->read(buf, 1, &n));
    ASSERT_TRUE(s.stream->read_when_ready(buf, sizeof buf, &n));
    EXPECT_EQ(Bytes(buf, buf + n), (Bytes{8, 9}));
}

// The first read completes at once, and that completion stays unreported until a wait. Starting
// the second read, which pends on the empty socket, drops it, so wait(0) has nothing to report.
TEST(ByteStream, StartingATransferClearsAnUnreportedCompletion) {
    SocketPair s;
    uint8_t buf[4];
    int n, bytes;
    s.peer_send({1});
    ASSERT_TRUE(s.stream->read(buf, 4, &n));
    EXPECT_FALSE(s.stream->read(buf, 4, &n));
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitTimeout);
}

// Acting on the stop aborts the pending read. Bytes sent afterwards complete no read, so the next
// wait times out.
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

// After the hang-up the pending read completes with 0 bytes, and the error comes on the next wait
// as kWaitStreamError, reported once. A read started after that fails at once with EPIPE, and it
// signals the error again.
TEST(ByteStream, PeerGoneEndsThePendingReadAndThenReportsAnError) {
    SocketPair s;
    uint8_t buf[8];
    int n, bytes = -1;
    EXPECT_FALSE(s.stream->read(buf, sizeof buf, &n));
    s.peer.hang_up();
    EXPECT_EQ(s.stream->wait(1000, &bytes), kWaitReadDone);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitStreamError);
    EXPECT_FALSE(s.stream->read(buf, sizeof buf, &n));
    EXPECT_EQ(s.stream->last_error(), (unsigned)EPIPE);
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitStreamError);
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitTimeout);
    // A few bytes are taken into the output queue; the failure shows when
    // they go, at the next wait. A longer write fails at once.
    const uint8_t out[100] = {1};
    // A 1-byte write is under the small-write limit, so it completes into the output queue and
    // returns true. The failure comes only when the wait sends the queue.
    EXPECT_TRUE(s.stream->write(out, 1, &n));
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitWriteDone);
    EXPECT_EQ(s.stream->wait(0, &bytes), kWaitStreamError);
    EXPECT_FALSE(s.stream->write(out, 100, &n));
    EXPECT_EQ(s.stream->last_error(), (unsigned)EPIPE);
}

// The device has no descriptor, so open() fails, and a read on the unopened stream fails at once
// with a non-zero error.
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

// The failed read sets the error only for the calling thread; another thread reading last_error()
// gets 0.
TEST(ByteStream, LastErrorIsPerThread) {
    SocketPair s;
    uint8_t buf[2];
    int n;
    s.peer.hang_up();
    EXPECT_FALSE(s.stream->read(buf, 2, &n));
    unsigned other = 1;
    std::thread([&] { other = s.stream->last_error(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_NE(s.stream->last_error(), 0u);
}

// A pty has no modem lines: cts() is false and arming a CTS wait is refused. The baud rate
// reported is the one it was set up with. The handle is copied because arm_cts_wait takes a
// pointer.
TEST(SerialPortOnPty, IsRecognisedAndReportsNoModemLines) {
    Pty p(kEvenParity);
    EXPECT_TRUE(p.port->is_pseudo_terminal());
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
    // A read that completes at once adds its n bytes; otherwise the read pends into buf, and a
    // wait that reports read-done adds its bytes from that same buffer. HangBound limits the loop
    // so a lost byte cannot hang the test.
    for (runtime_testing::HangBound bound; bound.running() && got.size() < sent.size();) {
        if (p.stream->read(buf, sizeof buf, &n)) {
            got.insert(got.end(), buf, buf + n);
            continue;
        }
        if (p.stream->wait(200, &bytes) == kWaitReadDone)
            got.insert(got.end(), buf, buf + bytes);
    }
    EXPECT_EQ(got, sent);
}

// This runs with the default 5 ms read interval.
TEST(SerialPortOnPty, ReadEndsWhenTheLineStaysQuiet) {
    Pty p;
    p.master_write({1, 2, 3});
    ASSERT_TRUE(p.arrived(3));
    uint8_t buf[10];
    int n = -1, bytes = -1;
    // Fewer bytes than asked for: the read waits for the quiet interval.
    EXPECT_FALSE(p.stream->read(buf, sizeof buf, &n));
    EXPECT_EQ(p.stream->wait(1000, &bytes), kWaitReadDone);
    EXPECT_EQ(bytes, 3);
    // A full buffer ends the read at once.
    p.master_write({4, 5});
    ASSERT_TRUE(p.arrived(2));
    // The 2 bytes fill the 2-byte buffer, so the read completes without waiting for the line to go
    // quiet.
    EXPECT_TRUE(p.stream->read(buf, 2, &n));
    EXPECT_EQ(n, 2);
}

// Acting on the stop purges the 4 bytes the terminal held, so a read afterwards pends, and the
// next wait times out.
TEST(SerialPortOnPty, StopPurgesWhatThePortHolds) {
    Pty p;
    p.master_write({1, 2, 3, 4});
    ASSERT_TRUE(p.arrived(4));
    int bytes, n;
    p.stream->stop();
    EXPECT_EQ(p.stream->wait(0, &bytes), kWaitStop);
    uint8_t buf[4];
    EXPECT_FALSE(p.stream->read(buf, 4, &n));
    EXPECT_EQ(p.stream->wait(30, &bytes), kWaitTimeout);
}

// A 4-byte write is under the small-write limit and completes into the output queue at once, which
// is why its return value is not checked. The wait sends the queue and reports write-done, and the
// master then has all 4 bytes within the 5 s poll.
TEST(SerialPortOnPty, WritesReachTheOtherEnd) {
    Pty p;
    const uint8_t out[] = {0x01, 0x03, 0x0C, 0x00};
    int n = -1, bytes;
    p.stream->write(out, 4, &n);
    EXPECT_EQ(p.stream->wait(1000, &bytes), kWaitWriteDone);
    uint8_t buf[8];
    pollfd readable{p.master, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 5000), 1);
    EXPECT_EQ(read(p.master, buf, sizeof buf), 4);
    EXPECT_EQ(Bytes(buf, buf + 4), Bytes(out, out + 4));
}

TEST(SerialPortOnPty, MasterGoneIsAnError) {
    Pty p;
    uint8_t buf[4];
    int n, bytes = -1;
    EXPECT_FALSE(p.stream->read(buf, 4, &n));
    // Closing the master hangs up the slave. Reopening /dev/null leaves master holding a
    // descriptor the test owns, for ~Pty to close.
    close(p.master);
    p.master = open("/dev/null", O_RDONLY);
    EXPECT_EQ(p.stream->wait(1000, &bytes), kWaitReadDone);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(p.stream->wait(1000, &bytes), kWaitStreamError);
}

// Parity 0, 1 and 2 give none, odd and even. In these cases parity 5 gives even, and stop-bit
// counts 0 and 3 give one stop bit. rts_cts sets both CTS output flow and RTS handshake. With an
// invalid handle the port reports the baud rate it was given and no CTS.
TEST(SerialPort, DescriptorSettingsMakeTheRecord) {
    struct Case {
        int parity, stop_bits;
        bool rts_cts;
        uint8_t want_parity, want_stop_bits, want_rts_control;
    };
    const Case cases[] = {
        {0, 1, false, kNoParity, kOneStopBit, kRtsControlDisable},
        {1, 0, true, kOddParity, kOneStopBit, kRtsControlHandshake},
        {2, 2, false, kEvenParity, kTwoStopBits, kRtsControlDisable},
        {5, 3, true, kEvenParity, kOneStopBit, kRtsControlHandshake},
    };
    for (const Case& c : cases) {
        SerialPortDescriptor d("\\\\.\\com1", 921600, c.parity, c.stop_bits, c.rts_cts, 1);
        SerialPort port(d);
        const SerialDcb& dcb = port.dcb;
        EXPECT_EQ(dcb.dcb_length, 28u);
        EXPECT_EQ(dcb.baud_rate, 921600u);
        EXPECT_TRUE(dcb.binary && dcb.parity_check && dcb.error_char_enabled);
        EXPECT_EQ(dcb.out_cts_flow, c.rts_cts);
        EXPECT_EQ(dcb.rts_control, c.want_rts_control);
        EXPECT_EQ(dcb.dtr_control, 0);
        EXPECT_FALSE(dcb.out_dsr_flow || dcb.out_x || dcb.in_x || dcb.null_strip ||
                     dcb.abort_on_error);
        EXPECT_EQ(dcb.byte_size, 8);
        EXPECT_EQ(dcb.parity, c.want_parity);
        EXPECT_EQ(dcb.stop_bits, c.want_stop_bits);
        EXPECT_EQ(dcb.error_char, 0xC0);
        EXPECT_EQ(port.rts(), false);
        SystemHandle none = kInvalidHandle;
        EXPECT_EQ(port.baud_rate(&none), 921600);
        EXPECT_FALSE(port.cts(&none));
    }
}

// The names tried are a COM number too large for any port, a COM port that does not exist, a pipe
// path and a name with no device prefix. Each open fails and leaves the handle invalid, and cts()
// is false on the unopened port.
TEST(SerialPort, OpenOfAMissingPortFailsAndLeavesTheHandleInvalid) {
    for (const char* name :
         {"\\\\.\\com9999999", "\\\\.\\com999", "\\\\.\\pipe\\qnt0", "nonsense"}) {
        SerialPortDescriptor d(name, 115200, 0, 1, false, 1);
        ByteStream* stream = d.create_port();
        add_ref(stream);
        EXPECT_FALSE(stream->open()) << name;
        EXPECT_EQ(stream->engine->handle, kInvalidHandle) << name;
        EXPECT_FALSE(stream->cts());
        release(stream);
    }
}

// The Pty fixture already holds the port open, so a second stream on the same COM name fails to
// open and keeps an invalid handle.
TEST(SerialPort, IsOpenedWithoutSharing) {
    Pty p;
    std::string com = "com" + std::to_string(platform::com_number_of_tty(p.slave.substr(5)));
    SerialPortDescriptor d(device_path(com).c_str(), 115200, 0, 1, false, 1);
    ByteStream* second = d.create_port();
    add_ref(second);
    EXPECT_FALSE(second->open());
    EXPECT_EQ(second->engine->handle, kInvalidHandle);
    release(second);
}

// A wide-character COM name opens the same pty slave, and the device's name reads back as the
// narrowed form of that wide name.
TEST(SerialPort, WideNameOpensTheSamePort) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
    std::string slave = ptsname(master);
    std::wstring com =
        L"\\\\.\\com" + std::to_wstring(platform::com_number_of_tty(slave.substr(5)));
    SerialPortDescriptor d(com.c_str(), 115200, 2, 1, true, 1);
    ByteStream* stream = d.create_port();
    add_ref(stream);
    EXPECT_TRUE(stream->open());
    EXPECT_EQ(stream->engine->device->name(), narrow_string(com));
    release(stream);
    close(master);
}

// The open pty takes a 3000000 baud rate and reports it back. Under RTS handshake, set_rts()
// leaves RTS off; with flow control off it sets RTS. A baud rate of 0 is refused.
TEST(SerialPort, SettingsChangeOnAnOpenPty) {
    Pty p(kEvenParity);
    SystemHandle h = p.stream->engine->handle;
    EXPECT_TRUE(p.port->set_baud_rate(&h, 3000000));
    EXPECT_EQ(p.stream->baud_rate(), 3000000);
    EXPECT_TRUE(p.port->set_flow_control(&h, true));
    EXPECT_EQ(p.port->dcb.rts_control, kRtsControlHandshake);
    p.port->set_rts(true, &h);  // handshake: nothing changes
    EXPECT_FALSE(p.port->rts());
    EXPECT_TRUE(p.port->set_flow_control(&h, false));
    p.port->set_rts(true, &h);
    EXPECT_TRUE(p.port->rts());
    EXPECT_FALSE(p.port->set_baud_rate(&h, 0));
}

// After the reopen the byte is read on the new handle. If the read pends, the wait fills b with
// it.
TEST(SerialPort, ReopenInPlace) {
    Pty p;
    EXPECT_TRUE(p.stream->reopen());
    p.master_write({0x11});
    uint8_t b[1];
    int n, bytes;
    if (!p.stream->read(b, 1, &n)) {
        EXPECT_EQ(p.stream->wait(1000, &bytes), kWaitReadDone);
    }
    EXPECT_EQ(b[0], 0x11);
}

}  // namespace
