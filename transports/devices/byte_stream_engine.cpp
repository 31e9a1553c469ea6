#include "transports/devices/byte_stream_engine.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/clock.h"

namespace {

thread_local unsigned last_error = 0;

constexpr int64_t kNsPerMs = 1000000;

}  // namespace

unsigned byte_stream_last_error() {
    return last_error;
}

ByteStreamEngine::ByteStreamEngine(PortDevice* d) : device(d) {}

ByteStreamEngine::~ByteStreamEngine() {
    if (handle != kInvalidHandle) {
        abort_transfers();
        device->purge(handle);
        device->close(&handle);
    }
    delete device;
}

bool ByteStreamEngine::open() {
    return device->open(&handle, &line_event);
}

bool ByteStreamEngine::reopen() {
    abort_transfers();
    if (handle != kInvalidHandle)
        device->purge(handle);
    device->close(&handle);
    return open();
}

void ByteStreamEngine::abort_transfers() {
    read_transfer.active = false;
    write_transfer.active = false;
}

bool ByteStreamEngine::write(const uint8_t* data, int length, int* written) {
    write_done.reset();
    Transfer& t = write_transfer;
    t = Transfer{};
    t.active = true;
    t.buffer = const_cast<uint8_t*>(data);
    t.length = std::max(length, 0);
    bool at_once = false;
    int err = 0;
    if (handle == kInvalidHandle) {
        err = EBADF;
    } else if (t.length == 0) {
        at_once = true;
    } else if (device->connect_pending(handle) == kInvalidHandle) {
        ssize_t n = device->write_some(handle, data, static_cast<size_t>(t.length));
        if (n < 0) {
            err = errno ? errno : EIO;
        } else {
            t.done = static_cast<int>(n);
            at_once = t.done == t.length;
        }
    }
    trace.tx(data, length);
    if (err) {
        t.active = false;
        error_pending = true;
        last_error = static_cast<unsigned>(err);
        *written = 0;
        return false;
    }
    last_error = 0;
    if (!at_once) {
        *written = 0;
        return false;
    }
    t.active = false;
    t.result = t.length;
    write_done.set();
    *written = t.length;
    return true;
}

bool ByteStreamEngine::read(uint8_t* buffer, int length, int* got) {
    read_buffer = buffer;
    read_done.reset();
    Transfer& t = read_transfer;
    t = Transfer{};
    t.active = true;
    t.buffer = buffer;
    t.length = std::max(length, 0);
    t.last_byte_ns = platform::monotonic_ns();
    int err = 0;
    if (handle == kInvalidHandle) {
        err = EBADF;
    } else if (t.length > 0 && device->connect_pending(handle) == kInvalidHandle) {
        ssize_t n = device->read_some(handle, buffer, static_cast<size_t>(t.length));
        if (n < 0)
            err = errno ? errno : EIO;
        if (n > 0)
            t.done = static_cast<int>(n);
    }
    if (err) {
        t.active = false;
        error_pending = true;
        last_error = static_cast<unsigned>(err);
        *got = 0;
        return false;
    }
    last_error = 0;
    if (!read_finished(t.last_byte_ns)) {
        *got = 0;
        return false;
    }
    t.active = false;
    t.result = t.done;
    read_done.set();
    *got = t.done;
    if (t.done != 0)
        trace.rx(buffer, t.done);
    return true;
}

bool ByteStreamEngine::read_finished(int64_t now_ns) const {
    const Transfer& t = read_transfer;
    if (t.done >= t.length)
        return true;
    if (t.done == 0)
        return false;
    int quiet = device->read_quiet_ms();
    if (quiet < 0)
        return true;
    return quiet > 0 && now_ns - t.last_byte_ns >= quiet * kNsPerMs;
}

void ByteStreamEngine::finish_read(bool failed) {
    Transfer& t = read_transfer;
    t.active = false;
    // Bytes that arrived before a failure are still handed over.
    t.failed = failed && t.done == 0;
    t.result = t.done;
    if (failed)
        error_pending = true;
    read_done.set();
}

void ByteStreamEngine::finish_write(bool failed) {
    Transfer& t = write_transfer;
    t.active = false;
    t.failed = failed;
    t.result = t.done;
    if (failed)
        error_pending = true;
    write_done.set();
}

void ByteStreamEngine::progress() {
    if (handle == kInvalidHandle)
        return;
    if (device->connect_pending(handle) != kInvalidHandle && !device->take_connection(&handle))
        return;
    if (read_transfer.active) {
        Transfer& t = read_transfer;
        ssize_t n =
            device->read_some(handle, t.buffer + t.done, static_cast<size_t>(t.length - t.done));
        int64_t now = platform::monotonic_ns();
        if (n < 0) {
            finish_read(true);
        } else {
            if (n > 0) {
                t.done += static_cast<int>(n);
                t.last_byte_ns = now;
            }
            if (read_finished(now))
                finish_read(false);
        }
    }
    if (write_transfer.active) {
        Transfer& t = write_transfer;
        ssize_t n =
            device->write_some(handle, t.buffer + t.done, static_cast<size_t>(t.length - t.done));
        if (n < 0) {
            finish_write(true);
        } else {
            t.done += static_cast<int>(n);
            if (t.done >= t.length)
                finish_write(false);
        }
    }
    if (device->line_poll_ms() >= 0)
        device->check_line(handle);
}

int ByteStreamEngine::signalled_event() {
    pollfd fds[5];
    for (int i = 0; i < 5; ++i)
        fds[i] = pollfd{events[i]->fd(), POLLIN, 0};
    for (;;) {
        int n = ::poll(fds, 5, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        break;
    }
    for (int i = 0; i < 5; ++i) {
        // Kick and stop are consumed by the wait that reports them.
        if ((fds[i].revents & POLLIN) && events[i]->claim())
            return i;
    }
    return -1;
}

int ByteStreamEngine::act(int index, int* bytes) {
    switch (index) {
        case kWaitWriteDone:
            write_done.reset();
            return kWaitWriteDone;
        case kWaitReadDone:
            *bytes = read_transfer.failed ? 0 : read_transfer.result;
            if (!read_transfer.failed)
                trace.rx(read_buffer, read_transfer.result);
            read_done.reset();
            return kWaitReadDone;
        case kWaitKick:
            return kWaitKick;
        case kWaitStop:
            abort_transfers();
            if (handle != kInvalidHandle)
                device->purge(handle);
            return kWaitStop;
        default:
            line_event.reset();
            return kWaitLine;
    }
}

int ByteStreamEngine::poll_ms(int remaining_ms, int64_t now_ns) const {
    int ms = remaining_ms;  // -1: no limit
    auto limit = [&ms](int other) {
        if (other >= 0 && (ms < 0 || other < ms))
            ms = other;
    };
    const Transfer& t = read_transfer;
    if (t.active && t.done > 0) {
        int quiet = device->read_quiet_ms();
        if (quiet > 0) {
            int64_t left = t.last_byte_ns + quiet * kNsPerMs - now_ns;
            limit(left <= 0 ? 0 : static_cast<int>((left + kNsPerMs - 1) / kNsPerMs));
        }
    }
    limit(device->line_poll_ms());
    return ms;
}

int ByteStreamEngine::wait(int timeout_ms, int* bytes) {
    const uint32_t timeout =
        timeout_ms < 0 ? platform::kInfinite : static_cast<uint32_t>(timeout_ms);
    const int64_t start = platform::monotonic_ns();
    for (;;) {
        progress();
        int index = signalled_event();
        if (index >= 0)
            return act(index, bytes);
        if (error_pending) {
            error_pending = false;
            return kWaitStreamError;
        }
        int64_t now = platform::monotonic_ns();
        int remaining = platform::poll_timeout(timeout, start);
        if (remaining == 0)
            return kWaitTimeout;

        pollfd fds[6];
        for (int i = 0; i < 5; ++i)
            fds[i] = pollfd{events[i]->fd(), POLLIN, 0};
        nfds_t count = 5;
        if (handle != kInvalidHandle) {
            SystemHandle listening = device->connect_pending(handle);
            if (listening != kInvalidHandle) {
                fds[count++] = pollfd{listening, POLLIN, 0};
            } else if (read_transfer.active || write_transfer.active) {
                short want = 0;
                if (read_transfer.active)
                    want |= POLLIN;
                if (write_transfer.active)
                    want |= POLLOUT;
                fds[count++] = pollfd{handle, want, 0};
            }
        }
        int n = ::poll(fds, count, poll_ms(remaining, now));
        if (n < 0 && errno != EINTR)
            return kWaitFailed;
    }
}
