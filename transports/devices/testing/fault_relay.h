#pragma once
// Test support: a relay between two byte streams that damages what it carries
// (FaultInjector, one per direction). Each side gets one end of a socket pair;
// a thread of the relay moves the bytes between the other two ends.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "transports/devices/testing/fault_injector.h"

namespace transports_testing {

class FaultRelay {
  public:
    FaultRelay(const FaultRates& a_to_b, const FaultRates& b_to_a, uint32_t seed)
        : dirs_{Direction(a_to_b, seed), Direction(b_to_a, seed * 2654435761u + 1)} {
        int a[2], b[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, a) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, b) != 0 ||
            pipe(stop_) != 0)
            std::abort();
        end_a_ = a[0];
        end_b_ = b[0];
        dirs_[0].from = a[1];
        dirs_[0].to = b[1];
        dirs_[1].from = b[1];
        dirs_[1].to = a[1];
        thread_ = std::thread([this] { run(); });
    }
    ~FaultRelay() {
        char c = 0;
        (void)!write(stop_[1], &c, 1);
        thread_.join();
        for (int fd : {dirs_[0].from, dirs_[1].from, stop_[0], stop_[1], end_a_, end_b_})
            if (fd >= 0)
                close(fd);
    }
    FaultRelay(const FaultRelay&) = delete;
    FaultRelay& operator=(const FaultRelay&) = delete;

    // The two sides' ends; the taker owns it from then on. Once each.
    int take_end_a() { return take(end_a_); }
    int take_end_b() { return take(end_b_); }

    // What was done to the bytes from a to b (0) or from b to a (1).
    FaultCounts counts(int direction) {
        std::lock_guard<std::mutex> guard(lock_);
        return dirs_[direction].injector.counts();
    }

  private:
    struct Direction {
        Direction(const FaultRates& rates, uint32_t seed) : injector(rates, seed) {}
        FaultInjector injector;
        int from = -1;
        int to = -1;
        std::vector<uint8_t> out;  // damaged, released, not yet written
        bool eof = false;
    };

    static int take(int& fd) {
        int r = fd;
        fd = -1;
        return r;
    }
    static uint64_t now_ms() {
        return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    }

    void run() {
        uint8_t buf[4096];
        for (;;) {
            uint64_t now = now_ms();
            int timeout = 1000;
            // A side that hung up is left out, both ways.
            pollfd p[3] = {{stop_[0], POLLIN, 0},
                           {dirs_[0].eof ? -1 : dirs_[0].from, POLLIN, 0},
                           {dirs_[1].eof ? -1 : dirs_[1].from, POLLIN, 0}};
            for (Direction& d : dirs_) {
                uint64_t at;
                std::lock_guard<std::mutex> guard(lock_);
                if (d.injector.next_release(&at))
                    timeout = std::min<int>(timeout, at > now ? int(at - now) : 0);
            }
            for (int i = 0; i < 2; ++i) {
                // The end a direction writes to is the other direction's source.
                if (!dirs_[i].out.empty())
                    p[2 - i].events |= POLLOUT;
            }
            poll(p, 3, timeout);
            if (p[0].revents)
                return;
            now = now_ms();
            for (int i = 0; i < 2; ++i) {
                Direction& d = dirs_[i];
                if (p[1 + i].revents & POLLIN) {
                    ssize_t n = recv(d.from, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0) {
                        std::lock_guard<std::mutex> guard(lock_);
                        d.injector.push(buf, size_t(n), now);
                    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                        d.eof = true;
                    }
                }
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    std::vector<uint8_t> ready = d.injector.take(now);
                    d.out.insert(d.out.end(), ready.begin(), ready.end());
                }
                if (!d.out.empty() && !dirs_[1 - i].eof) {
                    ssize_t n = send(d.to, d.out.data(), d.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0)
                        d.out.erase(d.out.begin(), d.out.begin() + n);
                }
            }
        }
    }

    Direction dirs_[2];
    int end_a_ = -1;
    int end_b_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex lock_;
    std::thread thread_;
};

}  // namespace transports_testing
