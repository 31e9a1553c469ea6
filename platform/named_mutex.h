#pragma once
// A system-wide mutex known by name. Each name is a lock file in the mutex
// directory ($PARLET_MUTEX_DIR, default /tmp/parlet-mutex) held with flock(), so
// the kernel lets go of it when the holding process dies. Inside a process the
// owner is a thread: it may take the mutex again (each take needs its release),
// other threads wait, and a thread that ends while holding it abandons it. The
// file holds the owner's pid while taken, so the next taker can tell that the
// mutex was abandoned.
//
// The directory is shared by every local user (mode 01777), since a mutex
// must be system-wide. It must be a folder (not a link) of this user or of
// root, sticky when others may write in it; otherwise every mutex in it is
// refused (invalid), with one line on stderr. Another user can therefore take and hold any mutex
// (and so keep a device from this user), or fill a lock file with a pid; they
// cannot take a mutex this process holds, nor release it, nor remove its lock
// file (the sticky bit). A lock file that is a link or not a plain file is
// refused: the mutex is invalid and every lock fails.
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
