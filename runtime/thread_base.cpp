#include "runtime/thread_base.h"

#include <mutex>

struct ThreadRun {
    std::mutex mutex;
    bool done = false;       // Run returned and its result was recorded
    bool abandoned = false;  // Stop gave up on the thread
    platform::Event returned{platform::Event::Reset::manual};  // Run returned, either way
};

struct ThreadState {
    std::unique_ptr<platform::SuspendedThread> thread;  // null while no thread exists
    pid_t thread_id = 0;
    uint32_t exit_code = 0;
    platform::Event keep_running{platform::Event::Reset::manual};
    platform::Event started{platform::Event::Reset::manual};
    platform::Event finished{platform::Event::Reset::manual};
    std::shared_ptr<ThreadRun> run;
    std::mutex mutex;  // guards thread, exit_code and run between the two sides
};

ThreadBase::ThreadBase() : state(std::make_shared<ThreadState>()) {}

ThreadBase::~ThreadBase() { Stop(1000); }

bool ThreadBase::Start() {
    auto run = std::make_shared<ThreadRun>();
    auto thread = std::make_unique<platform::SuspendedThread>();
    std::shared_ptr<ThreadState> st = state;
    bool created = thread->create([this, st, run] {
        uint32_t code = Run();
        {
            std::lock_guard run_lock(run->mutex);
            if (!run->abandoned) {
                run->done = true;
                std::lock_guard lock(st->mutex);
                st->exit_code = code;
                st->thread.reset();
                st->finished.set();
            }
        }
        // Last: whoever waits for it may free the object at once.
        run->returned.set();
    });
    if (!created) return false;
    {
        std::lock_guard lock(state->mutex);
        state->thread_id = thread->id();
        state->exit_code = kStillActive;
        state->run = run;
        state->thread = std::move(thread);
        state->started.set();
        state->finished.reset();
        state->keep_running.set();
        return state->thread->resume();
    }
}

bool ThreadBase::IsRunning() {
    if (!state->started.is_set()) return false;
    return !state->finished.is_set();
}

void ThreadBase::RequestStop() { state->keep_running.reset(); }

void ThreadBase::Stop(uint32_t milliseconds) {
    RequestStop();
    if (!state->started.is_set()) return;
    if (state->finished.wait(milliseconds) != platform::WaitResult::timeout) {
        // The thread set `finished` under this lock: taking it makes all that
        // the thread did, its last virtual call included, visible here.
        std::lock_guard lock(state->mutex);
        return;
    }
    std::shared_ptr<ThreadRun> run;
    {
        std::lock_guard lock(state->mutex);
        run = state->run;
    }
    if (!run) return;
    std::lock_guard run_lock(run->mutex);
    if (run->done) return;  // it ended while we gave up waiting
    run->abandoned = true;
    std::lock_guard lock(state->mutex);
    state->exit_code = kThreadForcedExitCode;
    state->thread.reset();
    state->finished.set();
}

bool ThreadBase::WaitForRunEnd(uint32_t milliseconds) {
    std::shared_ptr<ThreadRun> run;
    {
        std::lock_guard lock(state->mutex);
        run = state->run;
    }
    return !run || run->returned.wait(milliseconds) == platform::WaitResult::signaled;
}

void ThreadBase::RaisePriority() { platform::raise_thread_priority(state->thread_id); }

uint32_t ThreadBase::ExitCode() const {
    std::lock_guard lock(state->mutex);
    return state->exit_code;
}
