/*
 * Thin wrappers over the futex system call, private to this process. A wait turns milliseconds
 * into a relative timespec, or into no limit for kInfinite, and a wake releases all sleepers. The
 * call's result is ignored, so callers must recheck their word.
 */
#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "platform/wait_result.h"

namespace platform {

namespace {

// The word is only ever shared between threads of this process.
long futex(const std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG,
                   value, timeout, nullptr, 0);
}

}  // namespace

void futex_wait(const std::atomic<uint32_t>& word, uint32_t expected, uint32_t milliseconds) {
    // For example, 2500 ms gives 2 s and 500 * 1000000 = 500000000 ns. FUTEX_WAIT reads this limit
    // as relative.
    timespec limit{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
    futex(word, FUTEX_WAIT, expected, milliseconds == kInfinite ? nullptr : &limit);
}

void futex_wake_all(const std::atomic<uint32_t>& word) {
    // INT_MAX as the count wakes every thread sleeping on the word.
    futex(word, FUTEX_WAKE, INT_MAX, nullptr);
}

}  // namespace platform
