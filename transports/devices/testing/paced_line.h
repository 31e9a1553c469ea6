#pragma once
// Benchmark and test support: a serial line of a given baud rate between two byte
// streams. Each side gets one end of a socket pair; a thread per direction
// takes what the side wrote and hands it on no sooner than a UART at that rate
// (ten bits a byte) would have finished sending it. An idle line keeps no
// credit: the clock starts again with the next byte. A side's writes go into
// a queue of 4 KB, as into a serial driver's, so a side that writes faster
// than the line waits as it would on a driver.
//
// The line has a clock of its own (line_ns): the monotonic clock, less the
// time its threads handed bytes on later than they were due. A UART's
// shifter never stops in the middle of a packet, but a thread here can be
// kept off the processor on a busy machine; the stacks' protocol timers run
// on the line's clock (LineTimerClock), so such a pause stops their time too
// and is not taken for a peer that fell silent. What the line's wait for a
// full receiver holds back is the receiver's doing and counts as time.
//
// A figure of how close a stack comes to its line holds the bytes against
// the time the line itself counted while carrying them (LineSpan): the
// wall-clock time less what the way that carried them was late. Against wall
// time alone it would measure the line's threads: waking about a hundred
// microseconds late for each chunk of 213 µs at 3 Mbaud costs a third of the
// rate. Unlike the timers' clock it leaves out the other way's lateness: the
// acknowledgements coming back are late at other moments than the frames.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "platform/clock.h"
#include "runtime/timer.h"

namespace transports_testing {

class PacedLine {
  public:
    explicit PacedLine(int baud)
        : ns_per_byte_(10.0e9 / baud),
          chunk_(std::clamp(static_cast<size_t>(baud / 10 * kChunkMs / 1000), size_t{1}, kChunk)) {
        int a[2], b[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, a) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, b) != 0 ||
            pipe(stop_) != 0)
            std::abort();
        end_a_ = a[0];
        end_b_ = b[0];
        // What a side has written and the line not yet sent waits in the
        // line's queue of 4 KB, as in a serial driver's; the side's socket
        // holds as little as the kernel allows.
        const int least = 1;
        for (int fd : {end_a_, end_b_})
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
        inner_a_ = a[1];
        inner_b_ = b[1];
        threads_[0] = std::thread([this] { carry(0, inner_a_, inner_b_); });
        threads_[1] = std::thread([this] { carry(1, inner_b_, inner_a_); });
    }
    ~PacedLine() {
        close(stop_[1]);
        for (std::thread& t : threads_)
            t.join();
        for (int fd : {inner_a_, inner_b_, stop_[0], end_a_, end_b_})
            if (fd >= 0)
                close(fd);
    }
    PacedLine(const PacedLine&) = delete;
    PacedLine& operator=(const PacedLine&) = delete;

    // The two sides' ends; the taker owns it from then on. Once each.
    int take_end_a() { return take(end_a_); }
    int take_end_b() { return take(end_b_); }
    // Bytes carried from a to b (0) or from b to a (1).
    uint64_t carried(int direction) const { return carried_[direction].load(); }

    // The time, in ns, that a direction's thread has so far handed its
    // chunks on later than they were due, a chunk held past its due time
    // now included: that way's wall-clock time less its own. Any thread.
    int64_t late_ns(int direction) const {
        int64_t late = late_[direction].load();
        const int64_t due = held_due_[direction].load();
        if (due != 0)
            late += std::max<int64_t>(platform::monotonic_ns() - due, 0);
        return late;
    }

    // For a test of the figures: the direction's next chunk is handed on
    // that much after it is due, as by a thread kept off the processor.
    void hold_next_chunk(int direction, int64_t ns) { hold_ns_[direction].store(ns); }

    // The line's clock, in ns: it does not run past bytes that are due and
    // not yet handed on, and never runs backwards. Any thread.
    int64_t line_ns() const {
        int64_t t = platform::monotonic_ns();
        for (const std::atomic<int64_t>& due : held_due_) {
            const int64_t d = due.load();
            if (d != 0 && d < t)
                t = d;
        }
        t -= lag_.load();
        int64_t last = last_read_.load();
        while (t > last && !last_read_.compare_exchange_weak(last, t)) {
        }
        return std::max(t, last);
    }

  private:
    // 64 bytes are 213 µs at 3 Mbaud: fine enough that the line never waits
    // on a chunk it could have started. A slow line hands on at most what it
    // sends in kChunkMs, as a UART hands on bytes as they come, not in bursts
    // tens of milliseconds apart (64 bytes are 67 ms at 9 600 baud).
    static constexpr size_t kChunk = 64;
    static constexpr int kChunkMs = 5;
    // A UART driver's transmit queue.
    static constexpr size_t kQueue = 4096;

    static int take(int& fd) {
        int r = fd;
        fd = -1;
        return r;
    }
    // False when the line is taken down.
    bool wait_for(int fd, short events) {
        pollfd p[2] = {{fd, events, 0}, {stop_[0], POLLIN, 0}};
        for (;;) {
            if (poll(p, 2, -1) < 0)
                continue;
            if (p[1].revents)
                return false;
            if (p[0].revents)
                return true;
        }
    }

    // The driver's transmit queue of one side: bytes taken from its socket
    // and not yet on the line.
    struct Queue {
        uint8_t bytes[kQueue];
        size_t head = 0;
        size_t size = 0;
    };

    // Takes what the queue has room for; false when the side has gone.
    static bool take_in(int from, Queue& q) {
        while (q.size < kQueue) {
            const size_t at = (q.head + q.size) % kQueue;
            const size_t room = std::min(kQueue - q.size, kQueue - at);
            const ssize_t n = recv(from, q.bytes + at, room, MSG_DONTWAIT);
            if (n > 0) {
                q.size += size_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return n < 0 && errno == EAGAIN;
            }
        }
        return true;
    }

    // Until the line has sent a chunk (due), still taking in what comes;
    // false when the line is taken down or the side has gone.
    bool wait_until(int from, Queue& q, int64_t due) {
        for (;;) {
            const int64_t left = due - platform::monotonic_ns();
            if (left <= 0)
                return true;
            const timespec t{time_t(left / 1000000000), long(left % 1000000000)};
            pollfd p[2] = {{q.size < kQueue ? from : -1, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (ppoll(p, 2, &t, nullptr) < 0)
                continue;
            if (p[1].revents)
                return false;
            if (p[0].revents && !take_in(from, q))
                return false;
        }
    }

    // The chunk due then is handed on (or waits for a full receiver): the
    // time the thread came later than that is taken off the line's clock,
    // and the line goes on from here as if that time had not passed: the
    // time it was late, or 0.
    int64_t release(int direction) {
        std::atomic<int64_t>& held_due = held_due_[direction];
        const int64_t due = held_due.load();
        if (due == 0)
            return 0;
        const int64_t late = std::max<int64_t>(platform::monotonic_ns() - due, 0);
        lag_ += late;
        held_due.store(0);
        late_[direction] += late;
        return late;
    }

    void carry(int direction, int from, int to) {
        std::atomic<int64_t>* const held_due = &held_due_[direction];
        Queue q;
        double due = 0;  // when the line has sent what it took, ns
        for (;;) {
            if (!take_in(from, q))
                return;
            if (q.size == 0) {
                // The line runs dry: it starts again when the next byte comes.
                if (!wait_for(from, POLLIN))
                    return;
                const double now = double(platform::monotonic_ns());
                if (due < now)
                    due = now;
                continue;
            }
            if (due == 0)
                due = double(platform::monotonic_ns());
            uint8_t chunk[kChunk];
            const size_t n = std::min(q.size, chunk_);
            for (size_t i = 0; i < n; ++i)
                chunk[i] = q.bytes[(q.head + i) % kQueue];
            q.head = (q.head + n) % kQueue;
            q.size -= n;
            due += double(n) * ns_per_byte_;
            // From here until the chunk is handed on, the line's clock does
            // not pass its due time.
            held_due->store(int64_t(due));
            if (!wait_until(from, q, int64_t(due)))
                return;
            if (const int64_t hold = hold_ns_[direction].exchange(0);
                hold > 0 && !wait_until(from, q, int64_t(due) + hold))
                return;
            for (size_t at = 0; at < n;) {
                const ssize_t w = send(to, chunk + at, n - at, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (w > 0) {
                    at += size_t(w);
                    continue;
                }
                due += double(release(direction));
                if ((w < 0 && errno != EAGAIN) || !wait_for(to, POLLOUT))
                    return;
                // The receiver held the line: as after an idle spell, the
                // clock starts again from here.
                due = std::max(due, double(platform::monotonic_ns()));
            }
            due += double(release(direction));
            carried_[direction] += n;
        }
    }

    const double ns_per_byte_;
    const size_t chunk_;  // bytes handed on at a time
    int end_a_ = -1;
    int end_b_ = -1;
    int inner_a_ = -1;
    int inner_b_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<uint64_t> carried_[2] = {};
    // Per direction: when the chunk its thread holds is due (ns), 0 for none.
    std::atomic<int64_t> held_due_[2] = {};
    // The time the threads were late, taken off the line's clock.
    std::atomic<int64_t> lag_{0};
    // Per direction: the time its thread was late.
    std::atomic<int64_t> late_[2] = {};
    std::atomic<int64_t> hold_ns_[2] = {};
    mutable std::atomic<int64_t> last_read_{0};
    std::thread threads_[2];
};

// A span of a run on a line, from its construction to end(): the wall-clock
// time, and each way's own time, the wall-clock time less what that way's
// thread was late in the span.
class LineSpan {
  public:
    explicit LineSpan(const PacedLine& line)
        : line_(line), late0_{line.late_ns(0), line.late_ns(1)}, t0_(platform::monotonic_ns()) {}

    // Once, where the run ends. The lateness is read first, so that the
    // span's wall-clock time covers all of it.
    void end() {
        for (int d = 0; d < 2; ++d)
            late_ns_[d] = line_.late_ns(d) - late0_[d];
        wall_ns_ = platform::monotonic_ns() - t0_;
    }
    double wall_seconds() const { return double(wall_ns_) / 1e9; }
    double late_seconds(int direction) const { return double(late_ns_[direction]) / 1e9; }
    double line_seconds(int direction) const { return wall_seconds() - late_seconds(direction); }

  private:
    const PacedLine& line_;
    int64_t late0_[2];
    int64_t t0_;
    int64_t wall_ns_ = 0;
    int64_t late_ns_[2] = {};
};

// The share of its bound a run reached: the time a line of baud needs for
// bytes (ten bits a byte) over the time the line counted (line_seconds).
inline double line_bound_share(double bytes, int baud, double line_seconds) {
    return line_seconds > 0 ? bytes * 10 / baud / line_seconds : 0.0;
}

// While it lives, the protocol timers of the process (timer_clock) run on
// the line's clock. One at a time; it puts the real clock back when it goes.
class LineTimerClock {
  public:
    explicit LineTimerClock(const PacedLine& line) {
        source().store(&line);
        set_timer_clock(&LineTimerClock::read);
    }
    ~LineTimerClock() {
        set_timer_clock(nullptr);
        source().store(nullptr);
    }
    LineTimerClock(const LineTimerClock&) = delete;
    LineTimerClock& operator=(const LineTimerClock&) = delete;

  private:
    static std::atomic<const PacedLine*>& source() {
        static std::atomic<const PacedLine*> line{nullptr};
        return line;
    }
    static int read() {
        const PacedLine* line = source().load();
        const int64_t ns = line ? line->line_ns() : platform::monotonic_ns();
        return static_cast<int>(static_cast<uint32_t>(ns / 1000000));
    }
};

}  // namespace transports_testing
