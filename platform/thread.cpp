/*
 * Runs a body on a detached thread only after the owner opens its gate. create() hands the new
 * thread a heap-held shared_ptr to a Gate; the thread records its kernel id, wakes create(), then
 * waits under the gate's mutex until resume() sets open or the destructor sets abandoned. Because
 * owner and thread share the Gate, it lives as long as whichever of the two lasts longer.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace platform {

struct SuspendedThread::Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool abandoned = false;  // the owner went away before resuming
    pid_t tid = 0;
    std::function<void()> body;
};

namespace {
void* thread_main(void* arg) {
    auto* holder = static_cast<std::shared_ptr<SuspendedThread::Gate>*>(arg);
    // The thread takes over the reference the heap holder carried and deletes the holder, so
    // create() must not touch arg once pthread_create succeeds.
    std::shared_ptr<SuspendedThread::Gate> gate = std::move(*holder);
    delete holder;
    std::function<void()> body;
    {
        std::unique_lock lock(gate->mutex);
        gate->tid = current_thread_id();
        // create() waits for a nonzero tid, and a real thread id is never 0, so this notify always
        // ends that wait.
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->open || gate->abandoned; });
        if (gate->abandoned) return nullptr;
        // The body is moved out under the lock and run after the lock is released, so a long body
        // never blocks resume() or the destructor.
        body = std::move(gate->body);
    }
    body();
    return nullptr;
}
}  // namespace

SuspendedThread::~SuspendedThread() {
    if (!gate_) return;
    std::lock_guard lock(gate_->mutex);
    // An opened gate means the body already runs or will; only an unopened one is abandoned, and
    // the thread then returns without running it.
    if (!gate_->open) {
        gate_->abandoned = true;
        gate_->cv.notify_all();
    }
}

bool SuspendedThread::create(std::function<void()> body) {
    auto gate = std::make_shared<Gate>();
    gate->body = std::move(body);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* arg = new std::shared_ptr<Gate>(gate);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, thread_main, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // A failed pthread_create never ran thread_main, so the holder is still ours to free.
        delete arg;
        return false;
    }
    std::unique_lock lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->tid != 0; });
    tid_ = gate->tid;
    gate_ = std::move(gate);
    return true;
}

bool SuspendedThread::resume() {
    if (!gate_) return false;
    std::lock_guard lock(gate_->mutex);
    // A second resume() returns false.
    if (gate_->open || gate_->abandoned) return false;
    gate_->open = true;
    gate_->cv.notify_all();
    return true;
}

bool raise_thread_priority(pid_t tid) {
    return tid != 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -2) == 0;
}

pid_t current_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void yield_processor() { sched_yield(); }

}  // namespace platform
