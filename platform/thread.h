#pragma once
// A thread that is created held at a gate and let go by resume(). Threads are
// detached: whoever needs to know when one ends keeps its own signal.
#include <sys/types.h>

#include <functional>
#include <memory>

namespace platform {

class SuspendedThread {
public:
    SuspendedThread() = default;
    ~SuspendedThread();
    SuspendedThread(const SuspendedThread&) = delete;
    SuspendedThread& operator=(const SuspendedThread&) = delete;

    // Creates the thread; body runs only after resume(). False when the
    // system refuses a new thread.
    bool create(std::function<void()> body);
    // Opens the gate; false when there is no thread waiting at it.
    bool resume();
    // The kernel's id of the thread (0 before create).
    pid_t id() const { return tid_; }

    struct Gate;

private:
    std::shared_ptr<Gate> gate_;
    pid_t tid_ = 0;
};

// Raises a thread to the highest priority an ordinary process may give it
// (best effort: lowering the nice value needs privilege, and fails quietly
// without it).
bool raise_thread_priority(pid_t tid);

pid_t current_thread_id();

// Lets another thread that is ready on this processor run first; returns at
// once when there is none.
void yield_processor();

}  // namespace platform
