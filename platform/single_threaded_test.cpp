#include "platform/single_threaded.h"

#include <gtest/gtest.h>

#include <thread>

// The packet counts skip their lock on a true answer: it must be false once a
// second thread has run, and stay false after that thread has ended.
TEST(SingleThreaded, FalseOnceASecondThreadHasRunEvenAfterItEnded) {
    bool inside = true;
    std::thread second([&inside] { inside = platform::process_is_single_threaded(); });
    second.join();
    EXPECT_FALSE(inside);
    EXPECT_FALSE(platform::process_is_single_threaded());
}
