#pragma once
#include <cstdint>

namespace platform {

// Time-outs are in milliseconds; kInfinite waits for ever.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult {
    signaled,   // the object was set (or the mutex taken)
    abandoned,  // a mutex whose owner ended without releasing it was taken
    timeout,
    failed,
};

}  // namespace platform
