#pragma once
// Worker threads: created suspended, asked to stop, and ended by force after a
// grace time. POSIX cannot kill a single thread safely, so a forced end lets
// the thread go instead: it is detached and keeps what it uses, the object
// reports it finished with exit code 0xDEAD, and whatever the stuck thread
// does later no longer reaches this object's state. Its Run must therefore
// not rely on the object outliving it, or its owner must wait for the run's
// real end (WaitForRunEnd) before freeing what the run uses.
#include <cstdint>
#include <memory>

#include "platform/event.h"
#include "platform/thread.h"

constexpr uint32_t kThreadForcedExitCode = 0xDEAD;
constexpr uint32_t kStillActive = 259;

struct ThreadState;

class ThreadBase {
public:
    ThreadBase();
    virtual ~ThreadBase();
    ThreadBase(const ThreadBase&) = delete;
    ThreadBase& operator=(const ThreadBase&) = delete;

    virtual uint32_t Run() = 0;
    virtual void RequestStop();

    bool Start();
    bool IsRunning();
    void Stop(uint32_t milliseconds);
    void RaisePriority();
    // Waits up to the given time until the last started thread has returned
    // from Run, also one that Stop let go; true once it has, or when no thread
    // was started.
    bool WaitForRunEnd(uint32_t milliseconds);

    // What Run returned, 0xDEAD after a forced end, STILL_ACTIVE while running.
    uint32_t ExitCode() const;

private:
    std::shared_ptr<ThreadState> state;
};
