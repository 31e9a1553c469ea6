#pragma once
// A sleep on a 32-bit word until another thread changes it and wakes the
// sleepers: the kernel's futex, for waits that cost no system call while
// there is work. Any thread may wait or wake; nothing is owned; failures of
// the call read as a wake-up, so callers check their word again.
#include <atomic>
#include <cstdint>

namespace platform {

// Sleeps while `word` holds `expected`, up to `milliseconds` (kInfinite
// allowed). Returns at once when it holds another value; may also return
// early for no reason.
void futex_wait(const std::atomic<uint32_t>& word, uint32_t expected, uint32_t milliseconds);

// Wakes every thread sleeping on `word`.
void futex_wake_all(const std::atomic<uint32_t>& word);

}  // namespace platform
