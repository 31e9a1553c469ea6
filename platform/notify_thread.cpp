#include "platform/notify_thread.h"

namespace platform {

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
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_)
        return 0;
    sent_.push_back(&request);
    lock.unlock();
    wake_.notify_one();
    lock.lock();
    done_.wait(lock, [&] { return request.done; });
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
        wake_.wait(lock, [&] { return stopping_ || !sent_.empty() || !posted_.empty(); });
        if (!sent_.empty()) {
            Sent* request = sent_.front();
            sent_.pop_front();
            lock.unlock();
            intptr_t result = handler_(request->message, request->wparam);
            lock.lock();
            request->result = result;
            request->done = true;
            // The sender may return as soon as the lock is free: only the
            // thread's own members are touched after it.
            lock.unlock();
            done_.notify_all();
            lock.lock();
            continue;
        }
        if (!posted_.empty()) {
            Posted message = posted_.front();
            posted_.pop_front();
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
        request->done = true;
    sent_.clear();
    done_.notify_all();
}

}  // namespace platform
