#pragma once
// Whether the process has only ever had one thread, so that a hot path may
// skip a lock nobody else can hold. No state of its own; callable from any
// thread; never fails. The answer turns false when a second thread starts and
// stays false after it ends, so false is always safe and true holds until the
// caller itself starts a thread. Where the C library keeps no such flag the
// answer is always false.
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

namespace platform {

inline bool process_is_single_threaded() noexcept {
#if __has_include(<sys/single_threaded.h>)
    return __libc_single_threaded;
#else
    return false;
#endif
}

}  // namespace platform
