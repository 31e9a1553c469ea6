#pragma once
// Manual- and auto-reset events on eventfd, so a wait can combine them with the
// descriptors of ports and sockets in one poll().
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "platform/wait_result.h"

namespace platform {

class Event {
public:
    enum class Reset { manual, automatic };

    explicit Event(Reset reset = Reset::manual, bool initially_set = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool valid() const { return fd_ >= 0; }
    bool set();
    bool reset();
    bool is_set() const;
    // Waits until set; an auto-reset event is cleared by the wait that sees it.
    WaitResult wait(uint32_t milliseconds);

    // For poll(): readable while the event is set.
    int fd() const { return fd_; }
    // After poll() reported the event readable: consumes an auto-reset event.
    // Returns false when another waiter took it first.
    bool claim();
    bool auto_reset() const { return reset_ == Reset::automatic; }

private:
    int fd_ = -1;
    Reset reset_;
    // A poll() that sees the counter orders nothing by itself: taking this lock
    // after a wake orders what the setter did before set() with what the waiter
    // does next, and keeps close() behind a set() that is still returning.
    mutable std::mutex mutex_;
};

// Waits for any of the events; the result is the lowest index among those set
// (an auto-reset event at that index is consumed), -1 on time-out, -2 on failure.
int wait_any(std::span<Event* const> events, uint32_t milliseconds);

// Milliseconds left of a time-out started at start_ns (monotonic); kInfinite stays.
int poll_timeout(uint32_t milliseconds, int64_t start_ns);

}  // namespace platform
