#pragma once
// Test support: a pty whose far end goes away for a while and comes back, as
// a USB serial adapter that is pulled and plugged in again. The stack under
// test takes the pty master; the peer takes one end of a socket pair, and a
// thread of this object moves bytes between its other end and the pty's
// slave. gap(ms) closes the slave (reads of the master then fail at once)
// and opens it again after ms; what the peer sends meanwhile is lost.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace transports_testing {

class PtyGap {
  public:
    PtyGap() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        int sv[2];
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0 ||
            pipe(stop_) != 0)
            std::abort();
        slave_name_ = ptsname(master_);
        peer_ = sv[0];
        near_ = sv[1];
        open_slave();
        thread_ = std::thread([this] { run(); });
    }
    ~PtyGap() {
        char c = 0;
        (void)!write(stop_[1], &c, 1);
        thread_.join();
        for (int fd : {slave_, near_, stop_[0], stop_[1], master_, peer_})
            if (fd >= 0)
                close(fd);
    }
    PtyGap(const PtyGap&) = delete;
    PtyGap& operator=(const PtyGap&) = delete;

    // The pty master for the stack under test, which then owns it.
    int take_master() { return take(master_); }
    // The peer's end, which the caller then owns.
    int take_peer() { return take(peer_); }
    // Starts a gap of ms; returns at once.
    void gap(int ms) {
        gaps_.fetch_add(1);
        gap_ms_ = ms;
    }
    // Gaps begun (the slave closed) and ended.
    int gaps_begun() const { return begun_.load(); }
    int gaps_over() const { return over_.load(); }

  private:
    static int take(int& fd) {
        int t = fd;
        fd = -1;
        return t;
    }
    void open_slave() {
        slave_ = open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios t{};
        if (slave_ < 0 || tcgetattr(slave_, &t) != 0)
            std::abort();
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
    // Moves what from has into to; false at the end of from.
    static bool move(int from, int to) {
        uint8_t buffer[4096];
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0)
            return n < 0;
        for (ssize_t at = 0; at < n && to >= 0;) {
            const ssize_t w = write(to, buffer + at, size_t(n - at));
            if (w > 0) {
                at += w;
            } else {
                pollfd p{to, POLLOUT, 0};
                poll(&p, 1, 10);
            }
        }
        return true;
    }
    void run() {
        int begun = 0;
        std::chrono::steady_clock::time_point reopen_at;
        for (;;) {
            if (gaps_.load() != begun && slave_ >= 0) {
                ++begun;
                close(slave_);
                slave_ = -1;
                begun_.store(begun);
                reopen_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(gap_ms_);
            }
            if (slave_ < 0 && std::chrono::steady_clock::now() >= reopen_at) {
                open_slave();
                ++over_;
            }
            pollfd p[3] = {{stop_[0], POLLIN, 0}, {near_, POLLIN, 0}, {slave_, POLLIN, 0}};
            poll(p, slave_ >= 0 ? 3 : 2, 10);
            if (p[0].revents)
                return;
            if (p[1].revents & POLLIN)
                move(near_, slave_);  // lost while the slave is closed
            if (slave_ >= 0 && (p[2].revents & POLLIN))
                move(slave_, near_);
        }
    }

    std::string slave_name_;
    int master_ = -1, slave_ = -1, peer_ = -1, near_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> gaps_{0};
    std::atomic<int> begun_{0};
    std::atomic<int> over_{0};
    std::atomic<int> gap_ms_{0};
    std::thread thread_;
};

}  // namespace transports_testing
