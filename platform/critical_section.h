#pragma once
#include <mutex>

namespace platform {

// A critical section: recursive in its owning thread, like the sections the
// runtime library hands out.
class CriticalSection {
public:
    void enter() { mutex_.lock(); }
    void leave() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

}  // namespace platform
