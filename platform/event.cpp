/*
 * Event wraps an eventfd counter: set adds 1, reset drains it, and the descriptor is readable
 * while the counter is nonzero. wait and wait_any poll the descriptors, then call claim. For an
 * auto-reset event, claim reads the counter to zero, so of several waiters woken together only one
 * gets it and the rest poll again. poll_timeout recomputes the time left on each round, so these
 * retries never stretch the time-out.
 */
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/clock.h"

namespace platform {

Event::Event(Reset reset, bool initially_set) : reset_(reset) {
    // If eventfd fails, fd_ stays negative: set, reset and is_set then return false, and wait_any
    // fails with -2.
    fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (initially_set) set();
}

Event::~Event() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) close(fd_);
}

bool Event::set() {
    if (fd_ < 0) return false;
    std::lock_guard lock(mutex_);
    uint64_t one = 1;
    // A full counter (EAGAIN) is still set.
    return write(fd_, &one, sizeof one) == sizeof one || errno == EAGAIN;
}

bool Event::reset() {
    if (fd_ < 0) return false;
    std::lock_guard lock(mutex_);
    uint64_t value;
    // A read empties the whole counter. EAGAIN means it was already zero, which still counts as a
    // successful reset.
    return read(fd_, &value, sizeof value) == sizeof value || errno == EAGAIN;
}

bool Event::is_set() const {
    if (fd_ < 0) return false;
    std::lock_guard lock(mutex_);
    pollfd p{fd_, POLLIN, 0};
    // A zero time-out samples the state without blocking.
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool Event::claim() {
    std::lock_guard lock(mutex_);
    // A manual event is not consumed, so every woken waiter may take it.
    if (reset_ == Reset::manual) return true;
    uint64_t value;
    // The read fails with EAGAIN when another waiter drained the counter first.
    return read(fd_, &value, sizeof value) == sizeof value;
}

WaitResult Event::wait(uint32_t milliseconds) {
    Event* self = this;
    int r = wait_any(std::span<Event* const>(&self, 1), milliseconds);
    // Index 0 of the one-element span means signaled, -1 a time-out, and anything else a failure.
    if (r == 0) return WaitResult::signaled;
    return r == -1 ? WaitResult::timeout : WaitResult::failed;
}

int poll_timeout(uint32_t milliseconds, int64_t start_ns) {
    if (milliseconds == kInfinite) return -1;
    // For example, with 100 ms asked and 30 ms gone, 70 is left. Once past the limit the result is
    // 0, so poll returns at once and reports a time-out.
    int64_t elapsed_ms = (monotonic_ns() - start_ns) / 1000000;
    int64_t left = static_cast<int64_t>(milliseconds) - elapsed_ms;
    return left > 0 ? static_cast<int>(left) : 0;
}

int wait_any(std::span<Event* const> events, uint32_t milliseconds) {
    std::vector<pollfd> fds(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        // A null or invalid event fails the whole wait before anything is polled.
        if (!events[i] || !events[i]->valid()) return -2;
        fds[i] = pollfd{events[i]->fd(), POLLIN, 0};
    }
    const int64_t start = monotonic_ns();
    for (;;) {
        int n = poll(fds.data(), fds.size(), poll_timeout(milliseconds, start));
        if (n < 0) {
            // An interrupted poll resumes with the time that is left.
            if (errno == EINTR) continue;
            return -2;
        }
        if (n == 0) return -1;
        for (size_t i = 0; i < fds.size(); ++i) {
            // Scanning from index 0 gives the lowest set index that can still be claimed.
            if ((fds[i].revents & POLLIN) && events[i]->claim()) return static_cast<int>(i);
        }
        // Every set auto-reset event was taken by another waiter: wait again.
    }
}

}  // namespace platform
