/*
 * A reader thread moves the controller's bytes into bytes_ under mutex_, and the relay pulls them
 * out with take(). Two eventfds join them: wake_ tells the relay that bytes or the end wait, and
 * stop_ wakes the thread's poll for destruction. The thread stops reading while kLimit bytes wait
 * untaken and reads again once take() notifies room_. After the socket ends or fails, the links
 * hear controller_ended() and take() returns false once the buffer is empty.
 */
#include "tools/controller_drain.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "tools/controller_links.h"

namespace {

constexpr size_t kReadSize = 65536;

// Adds one to the eventfd's counter, which makes it readable.
void signal_fd(int fd) {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}

// Reading an eventfd that is not in semaphore mode resets its counter to zero, so it stays
// unreadable until signalled again.
void clear_fd(int fd) {
    uint64_t n;
    (void)!read(fd, &n, sizeof n);
}

}  // namespace

ControllerDrain::~ControllerDrain() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Both wakeups are needed: room_ reaches a thread waiting at the bound, and stop_
            // reaches one blocked in poll.
            stopping_ = true;
        }
        room_.notify_all();
        signal_fd(stop_);
        thread_.join();
    }
    // Also reached when start() failed part way, so only the descriptors that were opened are
    // closed.
    for (int fd : {wake_, stop_})
        if (fd >= 0)
            close(fd);
}

bool ControllerDrain::start(int controller, ControllerLinks* links) {
    controller_ = controller;
    links_ = links;
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0 || stop_ < 0)
        return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void ControllerDrain::run() {
    std::vector<uint8_t> buffer(kReadSize);
    for (;;) {
        {
            // At the bound the thread waits for the host to take some.
            std::unique_lock<std::mutex> lock(mutex_);
            room_.wait(lock, [&] { return stopping_ || bytes_.size() - taken_ < kLimit; });
            if (stopping_)
                return;
        }
        pollfd p[2] = {{controller_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            break;
        // A stop wins over pending controller bytes, which are left unread.
        if (p[1].revents)
            return;
        if (!p[0].revents)
            continue;
        // Everything the socket holds, before anything else is done.
        bool ended = false;
        for (;;) {
            ssize_t n = recv(controller_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) {
                // EAGAIN means the socket is empty for now; zero (end of file) or any other error
                // ends the controller.
                ended = !(n < 0 && (errno == EAGAIN || errno == EINTR));
                break;
            }
            read_total_ += static_cast<uint64_t>(n);
            if (links_ != nullptr)
                links_->feed(buffer.data(), static_cast<size_t>(n));
            bool wake, full;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Only the change from nothing waiting to something waiting signals; take()
                // signals again itself while anything remains, so one signal per burst is enough.
                wake = bytes_.empty();
                bytes_.insert(bytes_.end(), buffer.data(), buffer.data() + n);
                full = bytes_.size() - taken_ >= kLimit;
            }
            if (wake) {
                ready_.notify_all();
                signal_fd(wake_);
            }
            // At the bound the inner loop stops, so the outer one waits on room_ before reading
            // more.
            if (full)
                break;
        }
        if (ended)
            break;
    }
    // Reached on end of file, a read error or a failed poll.
    if (links_ != nullptr)
        links_->controller_ended();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    ready_.notify_all();
    signal_fd(wake_);
}

bool ControllerDrain::take(std::vector<uint8_t>& out, size_t max) {
    // Cleared before taking and signalled again below if anything remains, so the fd stays
    // readable while bytes or the end are pending.
    clear_fd(wake_);
    bool more;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t n = std::min(max, bytes_.size() - taken_);
        const auto from = bytes_.begin() + static_cast<ptrdiff_t>(taken_);
        out.insert(out.end(), from, from + static_cast<ptrdiff_t>(n));
        taken_ += n;
        if (taken_ == bytes_.size()) {
            bytes_.clear();
            taken_ = 0;
            // A burst's memory goes back once it is taken.
            if (bytes_.capacity() > 4 * kReadSize)
                std::vector<uint8_t>().swap(bytes_);
        } else if (taken_ >= bytes_.size() / 2) {
            // Example: 100 bytes wait and 60 are taken; 60 is at least 50, so the first 60 are
            // erased and taken_ returns to 0, which keeps the dead prefix no larger than the live
            // part.
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(taken_));
            taken_ = 0;
        }
        more = !bytes_.empty();
        // After the end, a take that still moves bytes returns true; the signal below lets the
        // next call return false.
        if (!more && ended_ && n == 0)
            return false;
        // The rest, or the end, is still to be seen.
        if (more || ended_)
            signal_fd(wake_);
    }
    // Lets a reader stopped at kLimit read again.
    room_.notify_all();
    return true;
}

void ControllerDrain::wait(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns early on bytes, the end or destruction; otherwise after ms even with nothing new.
    ready_.wait_for(lock, std::chrono::milliseconds(ms),
                    [&] { return !bytes_.empty() || ended_ || stopping_; });
}
