#pragma once
// Benchmark support: a serial line of a given baud rate between two byte
// streams. Each side gets one end of a socket pair; a thread per direction
// takes what the side wrote and hands it on no sooner than a UART at that rate
// (ten bits a byte) would have finished sending it. An idle line keeps no
// credit: the clock starts again with the next byte. It reads only what it is
// about to send, so a side that writes faster than the line fills its socket
// as it would fill a driver's output queue.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace transports_testing {

class PacedLine {
  public:
    explicit PacedLine(int baud) : ns_per_byte_(10.0e9 / baud) {
        int a[2], b[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, a) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, b) != 0 ||
            pipe(stop_) != 0)
            std::abort();
        end_a_ = a[0];
        end_b_ = b[0];
        inner_a_ = a[1];
        inner_b_ = b[1];
        threads_[0] = std::thread([this] { carry(inner_a_, inner_b_, &carried_[0]); });
        threads_[1] = std::thread([this] { carry(inner_b_, inner_a_, &carried_[1]); });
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

  private:
    // 64 bytes are 213 µs at 3 Mbaud: fine enough that the line never waits
    // on a chunk it could have started.
    static constexpr int kChunk = 64;

    static int take(int& fd) {
        int r = fd;
        fd = -1;
        return r;
    }
    static int64_t now_ns() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
    static void sleep_until(int64_t ns) {
        timespec t{time_t(ns / 1000000000), long(ns % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
        }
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

    void carry(int from, int to, std::atomic<uint64_t>* carried) {
        uint8_t buffer[kChunk];
        double due = 0;  // when the line has sent what it took, ns
        for (;;) {
            ssize_t n = recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) {
                // The line runs dry: it starts again when the next byte comes.
                if (!wait_for(from, POLLIN))
                    return;
                n = recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
                const double now = double(now_ns());
                if (due < now)
                    due = now;
            }
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return;
            if (n < 0)
                continue;
            if (due == 0)
                due = double(now_ns());
            due += double(n) * ns_per_byte_;
            sleep_until(int64_t(due));
            for (ssize_t at = 0; at < n;) {
                const ssize_t w =
                    send(to, buffer + at, size_t(n - at), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (w > 0) {
                    at += w;
                } else if ((w < 0 && errno != EAGAIN) || !wait_for(to, POLLOUT)) {
                    return;
                }
            }
            *carried += uint64_t(n);
        }
    }

    const double ns_per_byte_;
    int end_a_ = -1;
    int end_b_ = -1;
    int inner_a_ = -1;
    int inner_b_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<uint64_t> carried_[2] = {};
    std::thread threads_[2];
};

}  // namespace transports_testing
