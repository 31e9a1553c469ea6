#include "platform/syscall_counter.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "runtime/testing/eventually.h"

namespace platform {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Threads of this process, read from /proc without allocating: an ending
// thread must find no allocator lock held here.
int thread_count() {
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    alignas(8) char buffer[4096];
    int n = 0;
    for (;;) {
        const long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            if (entry->d_name[0] != '.')
                ++n;
            at += entry->d_reclen;
        }
    }
    close(fd);
    return n;
}

// A detached thread frees its own stack as it ends, with every signal
// blocked; once the stack cache is full that is an munmap, which must pass
// untrapped. The threads end one at a time, so that none waits for a lock
// while it ends.
TEST(SyscallCounter, ThreadsThatEndAndUnmapTheirStacksDoNotEndTheCount) {
    if (kSanitized)
        GTEST_SKIP() << "a sanitizer's runtime makes calls of its own as threads end";
    SyscallCounts counts;
    if (!count_syscalls([] {}, &counts))
        GTEST_SKIP() << "counting is not available here";
    ASSERT_TRUE(count_syscalls(
        [] {
            const int before = thread_count();  // the child's own, not this process's
            constexpr int kThreads = 12;        // 8 MB stacks: more than the 40 MB cache holds
            std::atomic<int> released{0};
            for (int i = 0; i < kThreads; ++i)
                std::thread([&released, i] {
                    while (released.load() <= i)
                        std::this_thread::yield();
                }).detach();
            for (int i = 0; i < kThreads; ++i) {
                released.store(i + 1);
                (void)runtime_testing::eventually(
                    [&] { return thread_count() <= before + kThreads - i - 1; });
            }
        },
        &counts));
    EXPECT_GT(counts.calls, 0);
}

}  // namespace
}  // namespace platform
