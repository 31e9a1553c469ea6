#include "platform/device_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/device_io_protocol.h"
#include "platform/device_names.h"

namespace platform {

namespace proto = device_protocol;

namespace {

thread_local uint32_t t_last_error = 0;

constexpr char kUsbVariable[] = "PARLET_USB_DIR";

// The answer limit. Open waits no longer for the stand-in to take the
// handle; taking the connection up (the greeting) has the shorter
// kStandInGreetingLimitMs, so that a socket that listens and never accepts
// holds a presence test only briefly. A stand-in answers every request at
// once (finally or "pending"); one that has not answered within it is stopped
// or hung, and the handle is dead. The same holds for a request it took up: a handle that says
// nothing for this long while such a request waits is dead too (a stand-in
// finishes its reads within their own wait, and its writes as the controller
// takes them).
std::atomic<int> g_answer_limit_ms{kStandInAnswerLimitMs};

// Like the I/O manager: one lock over every pending request and every result.
std::mutex g_completion;
std::condition_variable g_completed;

struct Pending {
    Overlapped* record;
    uint8_t* output;
    uint32_t capacity;
    // The most a final answer may report: the output's size, or a write's input.
    uint32_t limit;
};

struct Connection {
    ~Connection() {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
    bool overlapped = false;
    int answer_limit_ms = kStandInAnswerLimitMs;
    // Under g_completion:
    std::map<uint32_t, Pending> pending;
    uint32_t next_tag = 1;
    uint32_t failure = kErrorSuccess;  // set once the handle is closed or the device gone
    std::thread completer;
};

struct HandleTable {
    std::mutex mutex;
    std::map<DeviceHandle, std::shared_ptr<Connection>> open;
    DeviceHandle next = 0x100;
};

// Never destroyed: a handle left open at exit keeps its completer thread.
HandleTable& table() {
    static HandleTable* t = new HandleTable;
    return *t;
}

std::shared_ptr<Connection> find(DeviceHandle handle) {
    std::lock_guard lock(table().mutex);
    auto it = table().open.find(handle);
    return it == table().open.end() ? nullptr : it->second;
}

// Under g_completion.
void finish(const Pending& p, uint32_t status, uint32_t transferred, const uint8_t* output,
            uint32_t size) {
    if (p.output && size)
        std::memcpy(p.output, output, std::min(size, p.capacity));
    p.record->status = status;
    p.record->transferred = transferred;
    p.record->pending = false;
    p.record->answered = true;
    // Set under the lock: once pending reads false the owner may drop the record.
    if (p.record->event)
        p.record->event->set();
}

void fail_pending(Connection& c, uint32_t error) {
    std::lock_guard lock(g_completion);
    if (c.failure == kErrorSuccess)
        c.failure = error;
    for (auto& [tag, p] : c.pending)
        finish(p, error, 0, nullptr, 0);
    c.pending.clear();
    g_completed.notify_all();
}

// Under g_completion: a request the stand-in took up still waits for its end.
bool taken_and_waiting(const Connection& c) {
    for (const auto& [tag, p] : c.pending) {
        if (p.record->answered)
            return true;
    }
    return false;
}

void complete_answers(std::shared_ptr<Connection> c) {
    std::vector<uint8_t> buffer(proto::kAnswerHeader + proto::kMaxData);
    for (;;) {
        ssize_t n = recv(c->fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The answer limit passed without a word: dead only when a
            // request the stand-in took up still waits for its end.
            std::unique_lock lock(g_completion);
            if (!taken_and_waiting(*c))
                continue;
            // Every wait on this handle ends, and every later request fails
            // at once, as when a request is not even taken up.
            if (c->failure == kErrorSuccess)
                c->failure = kErrorSemTimeout;
            lock.unlock();
            fail_pending(*c, kErrorSemTimeout);
            shutdown(c->fd, SHUT_RDWR);
            return;
        }
        proto::Answer a;
        if (n <= 0 || !proto::decode_answer(buffer.data(), static_cast<size_t>(n), &a))
            break;
        std::lock_guard lock(g_completion);
        auto it = c->pending.find(a.tag);
        if (it == c->pending.end())
            continue;
        if (a.status == kErrorIoPending) {
            // The stand-in goes on with it; the final answer follows.
            it->second.record->answered = true;
            g_completed.notify_all();
            continue;
        }
        uint32_t transferred =
            a.status == kErrorSuccess ? std::min(a.transferred, it->second.limit) : 0;
        if (it->second.output)
            transferred = std::min(transferred, a.output_size);
        finish(it->second, a.status, transferred, a.output, a.output_size);
        c->pending.erase(it);
        g_completed.notify_all();
    }
    // The stand-in went away (or the handle was closed): nothing more will come.
    fail_pending(*c, kErrorDeviceNotConnected);
}

std::string narrow_path(const std::wstring& path) {
    std::string s;
    for (wchar_t ch : path) {
        if (ch <= 0 || ch > 0x7e)
            return {};  // no device name of ours holds such a character
        s += static_cast<char>(ch);
    }
    return s;
}

bool fail(uint32_t error) {
    t_last_error = error;
    return false;
}

// The time a stand-in has to take a connection up (accept it and greet),
// counted only while the prober itself runs on time: on a machine so busy
// that this thread's own short waits overrun, the stand-in's thread is
// starved alike, and that time is not held against it. A stand-in that is
// stopped or hung still uses the time up within about the limit.
class TakeUpClock {
  public:
    explicit TakeUpClock(int limit_ms) : left_ns_(int64_t{limit_ms} * 1000000) {}
    bool up() const { return left_ns_ <= 0; }
    // The next wait, in milliseconds (at least 1 while the time is not up).
    int next_wait_ms() const {
        return static_cast<int>(std::clamp<int64_t>((left_ns_ + 999999) / 1000000, 1, kSliceMs));
    }
    // A wait that began at start_ns has ended.
    void waited(int64_t start_ns) {
        left_ns_ -= std::min(monotonic_ns() - start_ns, int64_t{2 * kSliceMs} * 1000000);
    }

  private:
    static constexpr int kSliceMs = 100;
    int64_t left_ns_;
};

// Connects as the clock allows: 0, the connect's error, or ETIMEDOUT while
// the listener's queue stays full (nobody takes from it).
int connect_within(int fd, const std::string& file, TakeUpClock& clock) {
    for (;;) {
        const int64_t start = monotonic_ns();
        const int error = connect_local(fd, file, clock.next_wait_ms());
        clock.waited(start);
        if (error != ETIMEDOUT || clock.up())
            return error;
    }
}

// What a stand-in said when it was waited for: the greeting, or the hello's answer.
enum class Reply { heard, silent, not_a_stand_in };

// Waits for the stand-in's greeting as the clock allows.
Reply await_greeting(int fd, TakeUpClock& clock) {
    uint8_t m[proto::kGreetingSize + 1];
    while (!clock.up()) {
        pollfd p{fd, POLLIN, 0};
        const int64_t start = monotonic_ns();
        const int ready = poll(&p, 1, clock.next_wait_ms());
        clock.waited(start);
        if (ready < 0 && errno != EINTR)
            return Reply::not_a_stand_in;
        if (ready == 1) {
            const ssize_t n = recv(fd, m, sizeof m, MSG_DONTWAIT);
            return n > 0 && proto::is_greeting(m, static_cast<size_t>(n)) ? Reply::heard
                                                                          : Reply::not_a_stand_in;
        }
    }
    return Reply::silent;
}

// Sends one request and waits (bounded) for its answer, before the completer runs.
Reply hello(int fd, uint32_t access, bool overlapped, int limit_ms, proto::Answer* answer,
            std::vector<uint8_t>& buffer) {
    uint8_t input[8];
    proto::put32(input, access);
    proto::put32(input + 4, overlapped ? proto::kHelloOverlapped : 0);
    proto::Request r;
    r.kind = proto::kHello;
    r.code = proto::kVersion;
    r.input = input;
    r.input_size = sizeof input;
    std::vector<uint8_t> m = proto::encode_request(r);
    if (send(fd, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size()))
        return Reply::not_a_stand_in;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, limit_ms) != 1)
        return Reply::silent;
    ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    return n > 0 && proto::decode_answer(buffer.data(), static_cast<size_t>(n), answer)
               ? Reply::heard
               : Reply::not_a_stand_in;
}

void not_a_stand_in(const std::string& path, const std::string& file) {
    fprintf(stderr, "%s: %s is not a USB driver stand-in; the request is refused\n", path.c_str(),
            file.c_str());
}

void stand_in_silent(const std::string& path, const std::string& file, const char* what) {
    fprintf(stderr, "%s: the stand-in at %s %s (stopped or hung); the request is refused\n",
            path.c_str(), file.c_str(), what);
}

// True when the stand-in was heard; else says why it is refused and sets
// the error.
bool heard(Reply reply, const std::string& path, const std::string& file, const char* silence) {
    switch (reply) {
        case Reply::heard:
            return true;
        case Reply::silent:
            stand_in_silent(path, file, silence);
            fail(kErrorSemTimeout);
            return false;
        case Reply::not_a_stand_in:
            break;
    }
    not_a_stand_in(path, file);
    fail(kErrorNotSupported);
    return false;
}

bool run(DeviceHandle handle, uint32_t kind, uint32_t code, const void* input, uint32_t input_size,
         void* output, uint32_t output_size, uint32_t* transferred, Overlapped* overlapped) {
    std::shared_ptr<Connection> c = find(handle);
    if (!c)
        return fail(kErrorInvalidHandle);
    if (input_size > proto::kMaxData || output_size > proto::kMaxData || (input_size && !input) ||
        (output_size && !output))
        return fail(kErrorInvalidParameter);
    Overlapped local;
    Overlapped* record = (c->overlapped && overlapped) ? overlapped : &local;
    if (record->event)
        record->event->reset();
    proto::Request r;
    r.kind = kind;
    r.code = code;
    r.output_size = output_size;
    r.input = static_cast<const uint8_t*>(input);
    r.input_size = input_size;
    {
        std::lock_guard lock(g_completion);
        if (c->failure != kErrorSuccess)
            return fail(c->failure);
        r.tag = c->next_tag++;
        record->tag = r.tag;
        record->pending = true;
        record->answered = false;
        record->status = kErrorSuccess;
        record->transferred = 0;
        c->pending[r.tag] = Pending{record, static_cast<uint8_t*>(output), output_size,
                                    kind == proto::kWrite ? input_size : output_size};
    }
    std::vector<uint8_t> m = proto::encode_request(r);
    if (send(c->fd, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) {
        std::lock_guard lock(g_completion);
        auto it = c->pending.find(r.tag);
        if (it != c->pending.end()) {
            c->pending.erase(it);
            record->pending = false;
        }
        if (c->failure == kErrorSuccess)
            c->failure = kErrorDeviceNotConnected;
        return fail(c->failure);
    }
    // The stand-in answers at once, finally or with "pending"; a blocking
    // request waits for the final answer, which closing the handle also ends.
    std::unique_lock lock(g_completion);
    if (!g_completed.wait_for(lock, std::chrono::milliseconds(c->answer_limit_ms),
                              [&] { return record->answered || !record->pending; })) {
        if (c->failure == kErrorSuccess)
            c->failure = kErrorSemTimeout;
        for (auto& [tag, p] : c->pending)
            finish(p, c->failure, 0, nullptr, 0);
        c->pending.clear();
        g_completed.notify_all();
        lock.unlock();
        // Ends the completer; every later request fails at once.
        shutdown(c->fd, SHUT_RDWR);
        return fail(kErrorSemTimeout);
    }
    if (record == &local)
        g_completed.wait(lock, [&] { return !local.pending; });
    if (record->pending)
        return fail(kErrorIoPending);
    if (record->status != kErrorSuccess)
        return fail(record->status);
    if (transferred)
        *transferred = record->transferred;
    return true;
}

}  // namespace

int stand_in_answer_limit_ms() {
    return g_answer_limit_ms;
}
void set_stand_in_answer_limit_ms(int ms) {
    g_answer_limit_ms = ms;
}

uint32_t last_error() {
    return t_last_error;
}
void set_last_error(uint32_t error) {
    t_last_error = error;
}

std::string usb_device_directory() {
    return socket_directory(kUsbVariable, "usb");
}

bool prepare_usb_device_directory(std::string* error) {
    return prepare_socket_directory(kUsbVariable, "usb", error);
}

std::string usb_device_socket_file(const std::string& path) {
    if (path.compare(0, 4, "\\\\.\\") != 0 && path.compare(0, 4, "\\\\?\\") != 0)
        return {};
    return socket_file_in(usb_device_directory(), path, 4);
}

std::string usb_device_socket_file(const std::wstring& path) {
    std::string narrow = narrow_path(path);
    return narrow.empty() ? std::string() : usb_device_socket_file(narrow);
}

DeviceHandle open_device(const std::string& path, uint32_t access, bool overlapped) {
    std::string file = usb_device_socket_file(path);
    if (file.empty()) {
        fail(kErrorFileNotFound);
        return kInvalidDevice;
    }
    if ((access & (kDeviceRead | kDeviceWrite)) == 0) {
        fail(kErrorInvalidParameter);
        return kInvalidDevice;
    }
    auto c = std::make_shared<Connection>();
    c->overlapped = overlapped;
    c->fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        fail(kErrorGenFailure);
        return kInvalidDevice;
    }
    c->answer_limit_ms = g_answer_limit_ms;
    // The stand-in greets as soon as it takes the connection up, before any
    // work, so only that is awaited briefly; its answers may take as long as
    // work on a busy machine does.
    TakeUpClock clock(kStandInGreetingLimitMs);
    const int error = connect_within(c->fd, file, clock);
    if (error == ETIMEDOUT) {
        stand_in_silent(path, file, "takes no connection up");
        fail(kErrorSemTimeout);
        return kInvalidDevice;
    }
    if (error != 0) {
        // A socket of another kind (a pipe, say) cannot take this connection.
        if (error == EPROTOTYPE) {
            not_a_stand_in(path, file);
            fail(kErrorNotSupported);
        } else {
            fail(error == EACCES ? kErrorAccessDenied : kErrorFileNotFound);
        }
        return kInvalidDevice;
    }
    if (!peer_is_same_user(c->fd)) {
        fprintf(stderr, "%s: %s is served by another user; refused\n", path.c_str(), file.c_str());
        fail(kErrorAccessDenied);
        return kInvalidDevice;
    }
    if (!heard(await_greeting(c->fd, clock), path, file, "takes no connection up"))
        return kInvalidDevice;
    std::vector<uint8_t> buffer(proto::kAnswerHeader + 64);
    proto::Answer answer;
    if (!heard(hello(c->fd, access, overlapped, c->answer_limit_ms, &answer, buffer), path, file,
               "took the connection up and then did not answer"))
        return kInvalidDevice;
    if (answer.status != kErrorSuccess) {
        fail(answer.status);
        return kInvalidDevice;
    }
    // The completer blocks in recv, for no longer than an answer may take; a
    // request waits for room in the socket no longer than that either.
    const int flags = fcntl(c->fd, F_GETFL);
    const timeval limit{c->answer_limit_ms / 1000, (c->answer_limit_ms % 1000) * 1000};
    if (flags < 0 || fcntl(c->fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
        fail(kErrorGenFailure);
        return kInvalidDevice;
    }
    c->completer = std::thread(complete_answers, c);
    std::lock_guard lock(table().mutex);
    DeviceHandle h = table().next++;
    table().open[h] = c;
    return h;
}

DeviceHandle open_device(const std::wstring& path, uint32_t access, bool overlapped) {
    std::string narrow = narrow_path(path);
    if (narrow.empty()) {
        fail(kErrorFileNotFound);
        return kInvalidDevice;
    }
    return open_device(narrow, access, overlapped);
}

bool close_device(DeviceHandle handle) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(table().mutex);
        auto it = table().open.find(handle);
        if (it == table().open.end())
            return fail(kErrorInvalidHandle);
        c = it->second;
        table().open.erase(it);
    }
    fail_pending(*c, kErrorOperationAborted);
    shutdown(c->fd, SHUT_RDWR);
    c->completer.join();
    return true;
}

bool cancel_io(DeviceHandle handle, Overlapped* overlapped) {
    std::shared_ptr<Connection> c = find(handle);
    if (!c)
        return fail(kErrorInvalidHandle);
    std::lock_guard lock(g_completion);
    for (auto it = c->pending.begin(); it != c->pending.end();) {
        if (it->second.record == overlapped) {
            finish(it->second, kErrorOperationAborted, 0, nullptr, 0);
            it = c->pending.erase(it);
        } else {
            ++it;
        }
    }
    g_completed.notify_all();
    return true;
}

bool device_io_control(DeviceHandle handle, uint32_t code, const void* input, uint32_t input_size,
                       void* output, uint32_t output_size, uint32_t* transferred,
                       Overlapped* overlapped) {
    return run(handle, proto::kControl, code, input, input_size, output, output_size, transferred,
               overlapped);
}

bool read_device(DeviceHandle handle, void* buffer, uint32_t size, uint32_t* transferred,
                 Overlapped* overlapped) {
    return run(handle, proto::kRead, 0, nullptr, 0, buffer, size, transferred, overlapped);
}

bool write_device(DeviceHandle handle, const void* data, uint32_t size, uint32_t* transferred,
                  Overlapped* overlapped) {
    return run(handle, proto::kWrite, 0, data, size, nullptr, 0, transferred, overlapped);
}

bool get_overlapped_result(DeviceHandle, Overlapped* overlapped, uint32_t* transferred, bool wait) {
    std::unique_lock lock(g_completion);
    if (overlapped->pending) {
        if (!wait)
            return fail(kErrorIoIncomplete);
        g_completed.wait(lock, [&] { return !overlapped->pending; });
    }
    if (transferred)
        *transferred = overlapped->transferred;
    if (overlapped->status != kErrorSuccess)
        return fail(overlapped->status);
    return true;
}

}  // namespace platform
