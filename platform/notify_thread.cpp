#include "platform/notify_thread.h"

#include "platform/spin_watch.h"

namespace platform {

namespace {

// How long a thread watches for what it waits on before it sleeps. A window
// handling a stream of messages (one per packet the controller completes
// while a file is sent) gets the next one within this time, and a sender its
// answer: both are spared a sleep and a wake-up per message. An idle window
// sleeps once it has passed.
constexpr int64_t kWatchNs = 200 * 1000;

}  // namespace

NotifyThread::NotifyThread(Handler handler) : handler_(std::move(handler)) {
    std::lock_guard<std::mutex> lock(mutex_);
    thread_ = std::thread([this] { run(); });
    thread_id_ = thread_.get_id();
}

NotifyThread::~NotifyThread() {
    stop();
}

bool NotifyThread::post(unsigned message, uintptr_t wparam) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!on_window_thread())
        room_.wait(lock, [&] { return stopping_ || posted_.size() < kMaxPosted; });
    if (stopping_)
        return false;
    posted_.push_back({message, wparam});
    pending_.fetch_add(1, std::memory_order_release);
    lock.unlock();
    // Woken after the lock is let go, so that the thread does not wake only
    // to wait for it.
    wake_.notify_one();
    return true;
}

intptr_t NotifyThread::send(unsigned message, uintptr_t wparam) {
    if (on_window_thread())
        return handler_(message, wparam);
    Sent request{message, wparam};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return 0;
        sent_.push_back(&request);
        pending_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_one();
    if (!spin_until([&] { return request.done.load(std::memory_order_acquire); }, kWatchNs)) {
        std::unique_lock<std::mutex> lock(mutex_);
        request.sleeping = true;
        done_.wait(lock, [&] { return request.done.load(std::memory_order_relaxed); });
    }
    return request.result;
}

size_t NotifyThread::posted_now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_.size();
}

bool NotifyThread::on_window_thread() const {
    return std::this_thread::get_id() == thread_id_;
}

void NotifyThread::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
            return;
        stopped_ = true;
        stopping_ = true;
        wake_.notify_one();
        room_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
}

void NotifyThread::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!stopping_ && sent_.empty() && posted_.empty()) {
            lock.unlock();
            spin_until([this] { return pending_.load(std::memory_order_acquire) != 0; }, kWatchNs);
            lock.lock();
        }
        wake_.wait(lock, [&] { return stopping_ || !sent_.empty() || !posted_.empty(); });
        if (!sent_.empty()) {
            Sent* request = sent_.front();
            sent_.pop_front();
            pending_.fetch_sub(1, std::memory_order_relaxed);
            lock.unlock();
            intptr_t result = handler_(request->message, request->wparam);
            lock.lock();
            request->result = result;
            // The request is the sender's again once done is set: read first.
            const bool sleeping = request->sleeping;
            request->done.store(true, std::memory_order_release);
            if (sleeping) {
                // Only the thread's own members are touched once the lock is free.
                lock.unlock();
                done_.notify_all();
                lock.lock();
            }
            continue;
        }
        if (!posted_.empty()) {
            Posted message = posted_.front();
            posted_.pop_front();
            pending_.fetch_sub(1, std::memory_order_relaxed);
            room_.notify_one();
            lock.unlock();
            handler_(message.message, message.wparam);
            lock.lock();
            continue;
        }
        break;  // stopping, nothing left
    }
    // Senders that came in while the last messages were handled.
    for (Sent* request : sent_)
        request->done.store(true, std::memory_order_release);
    sent_.clear();
    done_.notify_all();
}

}  // namespace platform
