#pragma once
// A NotifyTarget served by a thread of its own: the console programs' and the
// tests' stand-in for a window. Sent messages are handled before posted ones,
// posted ones in the order they were posted. Under a stream of messages (one
// per packet while a file is sent) the thread and a sender watch for a short,
// bounded time before they sleep, trading some processor time for a sleep
// and a wake-up per message; an idle thread sleeps.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/notify_target.h"

namespace platform {

class NotifyThread : public NotifyTarget {
  public:
    using Handler = std::function<intptr_t(unsigned message, uintptr_t wparam)>;

    // Posted messages not yet handled. A poster (other than the thread
    // itself) waits while this many are queued, so that a window that stops
    // handling holds its producers back instead of growing without limit.
    static constexpr size_t kMaxPosted = 1024;

    // The handler runs on the thread, which starts at once.
    explicit NotifyThread(Handler handler);
    // Stops the thread; see stop().
    ~NotifyThread() override;
    NotifyThread(const NotifyThread&) = delete;
    NotifyThread& operator=(const NotifyThread&) = delete;

    bool post(unsigned message, uintptr_t wparam) override;
    intptr_t send(unsigned message, uintptr_t wparam) override;
    bool on_window_thread() const override;
    size_t posted_now();

    // Handles what was posted before, then ends the thread. Senders still
    // waiting get 0; later messages are refused. Not from the thread itself.
    void stop();

  private:
    struct Sent {
        unsigned message;
        uintptr_t wparam;
        intptr_t result = 0;
        std::atomic<bool> done{false};
        bool sleeping = false;  // under the lock: the sender waits on done_
    };
    struct Posted {
        unsigned message;
        uintptr_t wparam;
    };

    void run();

    Handler handler_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::condition_variable room_;
    std::deque<Posted> posted_;
    std::deque<Sent*> sent_;
    std::atomic<int> pending_{0};  // sent and posted messages not yet taken
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread thread_;
    std::thread::id thread_id_;
};

}  // namespace platform
