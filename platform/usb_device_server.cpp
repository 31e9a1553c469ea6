/*
 * Serves one device path over a Unix sequenced-packet socket with two threads. start binds the
 * listener, then launches the greeting thread (greet_connections) and the serving thread (run).
 * The greeting thread accepts a connection, keeps it only if the peer is the same user, sends the
 * greeting, queues it in greeted_ under greeted_mutex_ and writes wake_. The serving thread drains
 * that queue into handles_, reads each handle's packets and requires a hello before passing later
 * requests to on_request. stop ends the greeting thread first, then the serving thread, and only
 * then closes descriptors and removes the socket file.
 */
#include "platform/usb_device_server.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/device_io.h"
#include "platform/device_names.h"

namespace proto = platform::device_protocol;

// The buffer holds one packet of the largest request plus one byte, since each recv on a
// sequenced-packet socket returns at most one packet; a read that fills all of it came from a
// packet longer than header plus kMaxData.
UsbDeviceServer::UsbDeviceServer(const std::string& path)
    : path_(path),
      file_(platform::usb_device_socket_file(path)),
      buffer_(proto::kRequestHeader + proto::kMaxData + 1) {}

UsbDeviceServer::~UsbDeviceServer() {
    // Both threads call virtual members, so a subclass must already have stopped them in its own
    // destructor; here the call only cleans up what is left.
    stop();
}

bool UsbDeviceServer::start(std::string* error) {
    sockaddr_un addr{};
    // An empty socket file name means the path maps to no USB device socket.
    if (file_.empty()) {
        *error = path_ + " names no USB device";
        return false;
    }
    if (!platform::prepare_usb_device_directory(error))
        return false;
    addr.sun_family = AF_UNIX;
    // The copy includes the terminating NUL (size + 1).
    std::memcpy(addr.sun_path, file_.c_str(), file_.size() + 1);
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Removes a socket file left from an earlier run; bind would otherwise fail with EADDRINUSE.
    unlink(file_.c_str());
    // Only the owner may open the device, as only the owner may reach a pipe.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(file_.c_str(), 0600) != 0 || listen(listener_, 16) != 0) {
        *error = "cannot serve " + path_ + " at " + file_ + ": " + strerror(errno);
        // Any failed step closes the listener and resets it to -1, so stop later neither closes it
        // nor unlinks a file this server never bound.
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
        return false;
    }
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    stop_greeter_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The threads start only after every descriptor they use is set, so neither can see a -1
    // listener or eventfd.
    thread_ = std::thread([this] { run(); });
    greeter_ = std::thread([this] { greet_connections(); });
    return true;
}

void UsbDeviceServer::stop() {
    // stopping_ is set only when a thread is running, so calling stop twice or before start does
    // nothing more than close descriptors.
    if (greeter_.joinable() || thread_.joinable())
        stopping_ = true;
    uint64_t one = 1;
    if (greeter_.joinable()) {
        {
            // stopping_ is set before this lock is taken, so the greeting thread, which checks its
            // predicate under the same lock, either sees stopping_ or is already waiting and gets
            // this notify.
            std::lock_guard lock(greeted_mutex_);
            greeted_room_.notify_all();
        }
        (void)!write(stop_greeter_, &one, sizeof one);
        // The greeting thread is joined first, so nothing more is pushed to greeted_ and nothing
        // more writes wake_ once the serving thread is gone.
        greeter_.join();
    }
    if (thread_.joinable()) {
        (void)!write(wake_, &one, sizeof one);
        thread_.join();
    }
    // With both threads joined, handles_ and greeted_ are touched by this thread alone. These
    // handles are closed directly, without on_closed.
    for (auto& [id, h] : handles_)
        close(h.fd);
    handles_.clear();
    for (const Greeted& g : greeted_)
        close(g.fd);
    greeted_.clear();
    if (listener_ >= 0) {
        close(listener_);
        unlink(file_.c_str());
        listener_ = -1;
    }
    // Closes both eventfds and marks them -1, so a second stop skips them.
    for (int* fd : {&wake_, &stop_greeter_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void UsbDeviceServer::unplug() {
    // The flag tells the serving thread that this wake is an unplug and not only a new connection.
    unplugging_ = true;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
}

void UsbDeviceServer::answer(int handle, uint32_t tag, uint32_t status, uint32_t transferred,
                             const uint8_t* output, uint32_t output_size) {
    auto it = handles_.find(handle);
    // A handle already dropped is ignored, so a late answer to a closed handle is harmless.
    if (it == handles_.end())
        return;
    std::vector<uint8_t> m = proto::encode_answer(tag, status, transferred, output, output_size);
    // A handle whose owner stopped reading is dropped rather than waited for.
    if (send(it->second.fd, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(m.size()))
        shutdown(it->second.fd, SHUT_RDWR);
}

void UsbDeviceServer::answer_pending(int handle, uint32_t tag) {
    answer(handle, tag, platform::kErrorIoPending, 0);
}

void UsbDeviceServer::greet_connections() {
    while (!stopping_) {
        {
            std::unique_lock lock(greeted_mutex_);
            // While 64 connections (kGreetedLimit) wait for the serving thread, the listener is
            // not polled, so later connections queue in the listen backlog of 16.
            greeted_room_.wait(lock, [&] { return stopping_ || greeted_.size() < kGreetedLimit; });
        }
        pollfd fds[2] = {{stop_greeter_, POLLIN, 0}, {listener_, POLLIN, 0}};
        // An interrupted poll is retried; any other error ends the greeting thread.
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (!stopping_ && (fds[1].revents & POLLIN))
            greet_connection();
    }
}

void UsbDeviceServer::greet_connection() {
    // A failed accept, for example a peer that left at once, is simply ignored.
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // The folder keeps other users out; this keeps out one that got in anyway.
    if (!platform::peer_is_same_user(fd)) {
        close(fd);
        return;
    }
    // Asks for a send buffer of 1 << 20 = 1048576 bytes, so that large answers fit; answer drops
    // any handle whose send does not fit.
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Before anything else: the handle waits for this only briefly.
    const std::vector<uint8_t> greeting = proto::encode_greeting();
    if (send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(greeting.size())) {
        close(fd);
        return;
    }
    // pid stays 0 when SO_PEERCRED cannot be read.
    Greeted g{fd, 0};
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        g.pid = cred.pid;
    {
        std::lock_guard lock(greeted_mutex_);
        greeted_.push_back(g);
    }
    // Wakes the serving thread so that take_greeted runs without waiting for the next tick.
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
}

void UsbDeviceServer::take_greeted() {
    std::deque<Greeted> greeted;
    {
        std::lock_guard lock(greeted_mutex_);
        // Swapping under the lock keeps the critical section short; the notify lets a greeting
        // thread waiting at the limit continue.
        greeted.swap(greeted_);
        greeted_room_.notify_all();
    }
    for (const Greeted& g : greeted) {
        Handle h;
        // Ids count up from 1 and are not reused during the server's life.
        h.id = next_id_++;
        h.fd = g.fd;
        h.pid = g.pid;
        // Not served before it said hello.
        h.access = 0;
        handles_[h.id] = h;
    }
}

// Returns true to keep the handle and false to have the caller drop it. The descriptor is
// non-blocking, so the loop drains every queued packet until EAGAIN.
bool UsbDeviceServer::serve(Handle& h) {
    for (;;) {
        ssize_t n = recv(h.fd, buffer_.data(), buffer_.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        proto::Request r;
        // n == 0 means the peer closed; a packet that does not decode also ends the handle.
        if (n <= 0 || !proto::decode_request(buffer_.data(), static_cast<size_t>(n), &r))
            return false;  // gone, or no client of ours
        if (h.access == 0) {
            // The first packet must be a hello for kVersion with at least 8 input bytes: an access
            // word, then a flags word.
            if (r.kind != proto::kHello || r.code != proto::kVersion || r.input_size < 8)
                return false;
            // Only the read and write bits are kept; a hello that asks for neither gets
            // kErrorInvalidParameter.
            h.access = proto::get32(r.input) & (platform::kDeviceRead | platform::kDeviceWrite);
            h.overlapped = (proto::get32(r.input + 4) & proto::kHelloOverlapped) != 0;
            const uint32_t status = h.access ? accept_handle(h) : platform::kErrorInvalidParameter;
            // The status is answered before a refusal returns false, so the client learns why it
            // was closed.
            answer(h.id, r.tag, status, 0);
            if (status != 0)
                return false;
            continue;
        }
        // A second hello on a handle that was already accepted closes it.
        if (r.kind == proto::kHello)
            return false;
        Request request;
        request.handle = h.id;
        request.kind = r.kind;
        request.tag = r.tag;
        request.code = r.code;
        request.output_size = r.output_size;
        request.input.assign(r.input, r.input + r.input_size);
        on_request(request);
        if (handles_.find(request.handle) == handles_.end())
            return true;
    }
}

void UsbDeviceServer::drop(int id) {
    auto it = handles_.find(id);
    if (it == handles_.end())
        return;
    // A copy is kept because on_closed must still receive the handle after it has been erased from
    // the map.
    Handle h = it->second;
    handles_.erase(it);
    close(h.fd);
    // on_closed runs only for handles whose hello set some access.
    if (h.access)
        on_closed(h);
}

void UsbDeviceServer::run() {
    // The poll set is rebuilt on each pass because handles and extra_polls change between passes.
    while (!stopping_) {
        std::vector<pollfd> fds;
        fds.push_back(pollfd{wake_, POLLIN, 0});
        const std::vector<pollfd> extra = extra_polls();
        fds.insert(fds.end(), extra.begin(), extra.end());
        const size_t first_handle = fds.size();
        std::vector<int> ids;
        for (auto& [id, h] : handles_) {
            fds.push_back(pollfd{h.fd, POLLIN, 0});
            ids.push_back(id);
        }
        // The time-out comes from tick_in_ms; -1 waits until a descriptor is ready.
        int n = poll(fds.data(), fds.size(), tick_in_ms());
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            (void)!read(wake_, &v, sizeof v);
            // exchange clears the flag, so one unplug causes one sweep.
            const bool unplugged = unplugging_.exchange(false);
            if (unplugged) {
                // Ids are collected first because drop erases from the map being walked.
                std::vector<int> all;
                for (auto& [id, h] : handles_)
                    all.push_back(id);
                for (int id : all)
                    drop(id);
            }
            // Connections greeted before the unplug still become handles after the sweep.
            take_greeted();
            // The descriptors and ids gathered for this pass belong to handles that were just
            // closed, so the pass starts again.
            if (unplugged)
                continue;
        }
        if (!extra.empty())
            on_extra(std::vector<pollfd>(fds.begin() + 1, fds.begin() + first_handle));
        for (size_t i = 0; i < ids.size(); ++i) {
            if (!fds[first_handle + i].revents)
                continue;
            auto it = handles_.find(ids[i]);
            if (it != handles_.end() && !serve(it->second))
                drop(ids[i]);
        }
        // on_tick runs after every pass, not only when the time-out ran out.
        on_tick();
    }
}
