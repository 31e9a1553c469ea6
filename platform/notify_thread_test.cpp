/*
 * Exercises NotifyThread only through its public calls: the order of posted messages, the bound on
 * queued posts, sent messages and their results, sends made on the window thread itself, many
 * senders at once, senders that sleep before their answer comes, and a stopped window. Tests that
 * check counts or orders afterwards call stop() first, which handles everything posted before it
 * and joins the thread, so the handler's data can be read without a lock.
 */
#include "platform/notify_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "runtime/testing/eventually.h"

namespace platform {
namespace {

TEST(NotifyThread, PostedMessagesArriveInOrder) {
    std::vector<uintptr_t> seen;
    {
        NotifyThread window([&](unsigned message, uintptr_t wparam) -> intptr_t {
            EXPECT_EQ(message, WM_ENGINE_NOTIFY);
            seen.push_back(wparam);
            return 0;
        });
        for (uintptr_t i = 0; i < 100; ++i)
            ASSERT_TRUE(window.post(WM_ENGINE_NOTIFY, i));
        window.stop();  // handles what was posted first
    }
    // seen is read only after the scope has closed and the thread has been joined, so nothing
    // races with the handler's push_back.
    ASSERT_EQ(seen.size(), 100u);
    for (uintptr_t i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
}

TEST(NotifyThread, AStuckWindowHoldsPostersBackAndLosesNothing) {
    std::mutex gate;
    gate.lock();  // the window's handler stays in its first message until unlocked
    std::vector<uintptr_t> seen;
    std::atomic<size_t> most{0};
    // Three queues' worth, so posting goes on well past the first time the poster is held and is
    // released again as the queue drains.
    constexpr uintptr_t kTotal = 3 * NotifyThread::kMaxPosted;
    std::atomic<uintptr_t> posted{0};
    {
        NotifyThread window([&](unsigned, uintptr_t wparam) -> intptr_t {
            if (wparam == 0) {
                gate.lock();
                gate.unlock();
            }
            seen.push_back(wparam);
            return 0;
        });
        std::thread poster([&] {
            for (uintptr_t i = 0; i < kTotal; ++i) {
                ASSERT_TRUE(window.post(WM_ENGINE_NOTIFY, i));
                posted = i + 1;
                // most keeps the longest queue seen just after a post; it must never exceed
                // kMaxPosted.
                most = std::max(most.load(), window.posted_now());
            }
        });
        // One message in the handler, the queue full, the poster held.
        const bool held = runtime_testing::eventually([&] {
            return window.posted_now() == NotifyThread::kMaxPosted &&
                   posted == NotifyThread::kMaxPosted + 1;
        });
        // Released before held is checked, so a failed wait still lets the handler and the poster
        // finish instead of hanging the test.
        gate.unlock();
        EXPECT_TRUE(held);
        poster.join();
        window.stop();
    }
    EXPECT_LE(most, NotifyThread::kMaxPosted);
    ASSERT_EQ(seen.size(), kTotal);
    for (uintptr_t i = 0; i < kTotal; ++i)
        ASSERT_EQ(seen[i], i);
}

TEST(NotifyThread, SendWaitsForTheHandlerAndReturnsItsResult) {
    // The pointer handed over is only valid during send(); the handler must
    // have read it by the time send() returns.
    std::atomic<int> handled{0};
    // Set before each send and cleared after it, so a handler that ran after send() had returned
    // would read through a null pointer.
    const int* current = nullptr;
    NotifyThread window([&](unsigned, uintptr_t wparam) -> intptr_t {
        handled = *current;
        return static_cast<intptr_t>(wparam) + 1;
    });
    for (int i = 0; i < 50; ++i) {
        int value = i * 3;
        current = &value;
        // wparam 1 comes back as 2, because the handler returns wparam + 1 and send() passes that
        // on.
        EXPECT_EQ(window.send(WM_ENGINE_NOTIFY, 1), 2);
        EXPECT_EQ(handled.load(), value);
        current = nullptr;
    }
}

TEST(NotifyThread, SendOnTheWindowThreadRunsTheHandlerAtOnce) {
    std::vector<int> order;
    // Filled in after construction; the handler uses it only once a message has been posted.
    NotifyThread* self = nullptr;
    NotifyThread window([&](unsigned, uintptr_t wparam) -> intptr_t {
        EXPECT_TRUE(self->on_window_thread());
        order.push_back(static_cast<int>(wparam));
        if (wparam == 0) {
            // A handler that itself sends: the nested message is handled
            // inside this call, before the handler goes on.
            EXPECT_EQ(self->send(WM_ENGINE_NOTIFY, 7), 0);
            order.push_back(-1);
        }
        return 0;
    });
    self = &window;
    EXPECT_FALSE(window.on_window_thread());
    window.post(WM_ENGINE_NOTIFY, 0);
    window.stop();
    // 7 lies between 0 and -1 because the nested send ran inside the outer handler.
    EXPECT_EQ(order, (std::vector<int>{0, 7, -1}));
}

TEST(NotifyThread, SentMessagesFromManyThreadsAreEachHandledOnce) {
    std::atomic<int> count{0};
    std::atomic<int> inside{0};
    NotifyThread window([&](unsigned, uintptr_t) -> intptr_t {
        // inside reaches 2 if two handler calls ever overlap.
        EXPECT_EQ(++inside, 1);  // one at a time
        ++count;
        --inside;
        return 1;
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                EXPECT_EQ(window.send(WM_ENGINE_NOTIFY, 1), 1);
                window.post(WM_ENGINE_NOTIFY, 0);
            }
        });
    for (auto& s : senders)
        s.join();
    window.stop();
    // 4 threads × 200 rounds × (one send + one post) = 1600 calls; stop() has handled the posts
    // that were still queued.
    EXPECT_EQ(count.load(), 4 * 200 * 2);
}

TEST(NotifyThread, SendersWhoseAnswerComesLateAreWoken) {
    // The handler takes longer than a sender watches for its answer, so the
    // senders sleep and must be woken, one answer each.
    std::atomic<int> count{0};
    NotifyThread window([&](unsigned, uintptr_t wparam) -> intptr_t {
        // Busy-waits 1 ms, five times the 200 µs a sender watches before it sleeps.
        const int64_t until = monotonic_ns() + 1'000'000;
        while (monotonic_ns() < until) {
        }
        ++count;
        return static_cast<intptr_t>(wparam);
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&, t] {
            // Each wparam t*100+i differs across all senders, so a sender handed another sender's
            // answer fails the check.
            for (int i = 0; i < 10; ++i)
                EXPECT_EQ(window.send(WM_ENGINE_NOTIFY, uintptr_t(t * 100 + i)), t * 100 + i);
        });
    for (auto& s : senders)
        s.join();
    window.stop();
    EXPECT_EQ(count.load(), 30);
}

TEST(NotifyThread, AStoppedWindowRefusesMessages) {
    int calls = 0;
    NotifyThread window([&](unsigned, uintptr_t) -> intptr_t {
        ++calls;
        return 5;
    });
    window.stop();
    EXPECT_FALSE(window.post(WM_ENGINE_NOTIFY, 0));
    // 0, not the handler's 5: after stop() the message is refused without calling the handler.
    EXPECT_EQ(window.send(WM_ENGINE_NOTIFY, 1), 0);
    window.stop();  // twice is harmless
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace platform
