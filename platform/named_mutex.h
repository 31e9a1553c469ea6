#pragma once
// A system-wide mutex known by name. Each name is a lock file in the mutex
// directory ($PARLET_MUTEX_DIR, default /tmp/parlet-mutex) held with flock(), so
// the kernel lets go of it when the holding process dies. Inside a process the
// owner is a thread: it may take the mutex again (each take needs its release),
// other threads wait, and a thread that ends while holding it abandons it. The
// file holds the owner's pid while taken, so the next taker can tell that the
// mutex was abandoned.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/wait_result.h"

namespace platform {

class SystemMutex {
public:
    explicit SystemMutex(const std::string& name);
    ~SystemMutex();
    SystemMutex(const SystemMutex&) = delete;
    SystemMutex& operator=(const SystemMutex&) = delete;

    bool valid() const { return entry_ != nullptr; }
    WaitResult lock(uint32_t milliseconds);
    // False when the calling thread does not own the mutex.
    bool unlock();

    struct Entry;

private:
    std::shared_ptr<Entry> entry_;
};

// Where the lock files live.
std::string mutex_directory();

}  // namespace platform
