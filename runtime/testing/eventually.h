#pragma once
// Test support: waits, bounded, for a condition that another thread makes true.
#include "platform/clock.h"

namespace runtime_testing {

// True as soon as condition() holds; false when it still does not after
// about limit_ms milliseconds.
template <class F>
bool eventually(F condition, int limit_ms = 5000) {
    for (int i = 0; i < limit_ms / 10; ++i) {
        if (condition())
            return true;
        platform::sleep_milliseconds(10);
    }
    return condition();
}

}  // namespace runtime_testing
