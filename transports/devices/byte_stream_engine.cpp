/*
 * Runs one port device as a stream with at most one read and one write transfer in flight, staging
 * input through a 64 KiB queue and gathering small writes in a 1 KiB output queue. read() and
 * write() start a transfer and finish it at once when they can; what remains is carried on by
 * progress(), which each round of wait() calls before looking for completions. wait() reports a
 * finished write, then a finished read, then the kick, stop or line event from its previous poll,
 * then a pending error, and otherwise polls the events and the port together. port_dry spares read
 * calls on a port known empty until a poll shows it readable.
 */
#include "transports/devices/byte_stream_engine.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace {

// Per thread, so each thread's byte_stream_last_error() reports the transfer start it made itself;
// only read() and write() set it.
thread_local unsigned last_error = 0;

constexpr int64_t kNsPerMs = 1000000;

}  // namespace

unsigned byte_stream_last_error() {
    return last_error;
}

namespace {
// Bytes read from the port in one call; a read shorter than this marks the port as drained.
constexpr size_t kInputQueue = 65536;
// Room for small writes waiting to leave with the next push.
constexpr size_t kOutputQueue = 1024;
}  // namespace

ByteStreamEngine::ByteStreamEngine(PortDevice* d)
    : device(d), input(kInputQueue), output(kOutputQueue) {}

// Transfers, buffered bytes and the port are dropped only when the port is open; the device is
// deleted either way, as the engine owns it.
ByteStreamEngine::~ByteStreamEngine() {
    if (handle != kInvalidHandle) {
        abort_transfers();
        device->purge(handle);
        device->close(&handle);
    }
    delete device;
}

// A freshly opened port may hold bytes, so the next read asks it even if it was found empty
// before.
bool ByteStreamEngine::open() {
    port_dry = false;
    return device->open(&handle, &line_event);
}

// Both transfers and the bytes in either queue are dropped without any completion being reported,
// then the port is closed and opened anew.
bool ByteStreamEngine::reopen() {
    abort_transfers();
    if (handle != kInvalidHandle)
        device->purge(handle);
    device->close(&handle);
    return open();
}

// No completion is reported for the dropped transfers; write_done and read_done keep whatever they
// held.
void ByteStreamEngine::abort_transfers() {
    read_transfer.active = false;
    write_transfer.active = false;
    input_start = input_end = 0;
    output_start = output_end = 0;
}

// Three paths: a short write that fits behind the queued bytes is copied and counts as done;
// otherwise push() sends the queue and the caller's buffer in one call; while a connection is
// still pending nothing is pushed. An unfinished write stays active on the caller's buffer, and
// progress() carries it on.
bool ByteStreamEngine::write(const uint8_t* data, int length, int* written) {
    write_done = false;
    Transfer& t = write_transfer;
    t = Transfer{};
    t.active = true;
    t.buffer = const_cast<uint8_t*>(data);
    // A negative length is treated as an empty write.
    t.length = std::max(length, 0);
    int err = 0;
    if (handle == kInvalidHandle) {
        err = EBADF;
    } else if (t.length <= kSmallWrite && output_end + t.length <= output.size()) {
        // A few bytes go into the output queue and leave with what follows.
        std::memcpy(output.data() + output_end, data, static_cast<size_t>(t.length));
        output_end += static_cast<size_t>(t.length);
        t.done = t.length;
    } else if (device->connect_pending(handle) == kInvalidHandle && push() < 0) {
        // A failure that leaves errno at 0 is reported as EIO.
        err = errno ? errno : EIO;
    }
    // Traced with the caller's length whether or not the write succeeds.
    trace.tx(data, length);
    if (err) {
        t.active = false;
        error_pending = true;
        last_error = static_cast<unsigned>(err);
        *written = 0;
        return false;
    }
    last_error = 0;
    // Part of the buffer is still to go: the write is pending, and push_output() later ends it,
    // reported through wait().
    if (t.done < t.length) {
        *written = 0;
        return false;
    }
    t.active = false;
    t.result = t.length;
    write_done = true;
    *written = t.length;
    return true;
}

// Hands the queued bytes and the rest of the active write to the device in one call, counting what
// was taken against the queue first; returns the bytes taken, 0 when there is nothing to send, or
// -1 on failure.
int ByteStreamEngine::push() {
    Transfer& t = write_transfer;
    const size_t queued = output_end - output_start;
    const size_t rest = t.active ? static_cast<size_t>(t.length - t.done) : 0;
    if (queued == 0 && rest == 0)
        return 0;
    ssize_t n =
        device->write_some2(handle, output.data() + output_start, queued, t.buffer + t.done, rest);
    if (n < 0)
        return -1;
    taken_out += static_cast<uint64_t>(n);
    // Example: 5 queued, 100 left of the write and 30 taken: the queue empties and resets to
    // offset 0, and the write's done count grows by 25.
    size_t from_queue = std::min(static_cast<size_t>(n), queued);
    output_start += from_queue;
    if (output_start == output_end)
        output_start = output_end = 0;
    t.done += static_cast<int>(static_cast<size_t>(n) - from_queue);
    return static_cast<int>(n);
}

// Copies from the input queue, refilling it from the port, until the buffer is full or the port
// has nothing more; with ask_dry_port false a port already found empty is left alone until a poll
// says it has bytes.
bool ByteStreamEngine::read(uint8_t* buffer, int length, int* got, bool ask_dry_port) {
    read_buffer = buffer;
    read_done = false;
    Transfer& t = read_transfer;
    t = Transfer{};
    t.active = true;
    t.buffer = buffer;
    t.length = std::max(length, 0);
    // Only a device that ends reads on a quiet line needs the time.
    if (device->read_quiet_ms() > 0)
        t.last_byte_ns = platform::monotonic_ns();
    int err = 0;
    if (handle == kInvalidHandle) {
        err = EBADF;
    } else if (t.length > 0 && device->connect_pending(handle) == kInvalidHandle) {
        // A zero-length read and a port still awaiting its connection skip the pull and are judged
        // by read_finished() alone.
        if (pull(!ask_dry_port) < 0)
            err = errno ? errno : EIO;
    }
    // A failure with nothing read ends the read at once; bytes already copied are returned below
    // and the error waits for the next wait().
    if (err && t.done == 0) {
        t.active = false;
        error_pending = true;
        last_error = static_cast<unsigned>(err);
        *got = 0;
        return false;
    }
    last_error = 0;
    // Some but not enough bytes, and no quiet rule ends it yet: the read stays pending for
    // progress().
    if (!err && !read_finished(t.last_byte_ns)) {
        *got = 0;
        return false;
    }
    // Bytes that came before a failure are still handed over.
    if (err)
        error_pending = true;
    t.active = false;
    t.result = t.done;
    read_done = true;
    *got = t.done;
    if (t.done != 0)
        trace.rx(buffer, t.done);
    return true;
}

// Loops until the transfer is full or the port yields nothing; returns the bytes copied in this
// call, or -1 on a port failure, in which case bytes copied earlier in the loop remain counted in
// t.done.
int ByteStreamEngine::pull(bool after_poll) {
    Transfer& t = read_transfer;
    int taken = 0;
    while (t.done < t.length) {
        if (input_start == input_end) {
            // Found empty, and no poll has said otherwise since: asking
            // again before the next poll only costs a call.
            if (after_poll && port_dry)
                break;
            // The whole queue is free here, since it is refilled only once empty.
            ssize_t n = device->read_some(handle, input.data(), input.size());
            if (n < 0)
                return -1;
            if (n == 0) {
                port_dry = true;
                break;
            }
            // Less than asked for: the port was emptied, and asking again in
            // this wait before a poll says it has more would find nothing.
            if (static_cast<size_t>(n) < input.size())
                port_dry = true;
            input_start = 0;
            input_end = static_cast<size_t>(n);
        }
        // Copies what the buffer still has room for; any surplus stays queued for the next read.
        size_t n = std::min(input_end - input_start, static_cast<size_t>(t.length - t.done));
        std::memcpy(t.buffer + t.done, input.data() + input_start, n);
        input_start += n;
        t.done += static_cast<int>(n);
        taken += static_cast<int>(n);
    }
    // The quiet timer restarts only when this call brought bytes.
    if (taken > 0 && device->read_quiet_ms() > 0)
        t.last_byte_ns = platform::monotonic_ns();
    return taken;
}

// Full ends a read, and nothing yet keeps it open. With some bytes, a negative quiet time ends it
// at once, a positive one once that many ms have passed since the last byte, and zero only when
// full; for example, quiet 5 with the last byte at 100 ms is still open at 104 ms and ends at 105
// ms.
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

// Marked failed only when no bytes came, so act() hands over a partial read; error_pending still
// reports the failure afterwards.
void ByteStreamEngine::finish_read(bool failed) {
    Transfer& t = read_transfer;
    t.active = false;
    // Bytes that arrived before a failure are still handed over.
    t.failed = failed && t.done == 0;
    t.result = t.done;
    if (failed)
        error_pending = true;
    read_done = true;
}

void ByteStreamEngine::finish_write(bool failed) {
    Transfer& t = write_transfer;
    t.active = false;
    t.failed = failed;
    t.result = t.done;
    if (failed)
        error_pending = true;
    write_done = true;
}

// A pending connection is accepted first, and nothing else is done until it is; then the read is
// pulled and judged, queued or pending output is pushed, and the line is checked when the device
// asks for that.
void ByteStreamEngine::progress() {
    if (handle == kInvalidHandle)
        return;
    if (device->connect_pending(handle) != kInvalidHandle) {
        if (!device->take_connection(&handle))
            return;
        // A newly taken connection may already hold bytes, so the dry mark is cleared.
        port_dry = false;
    }
    if (read_transfer.active) {
        if (pull(true) < 0) {
            finish_read(true);
        } else if (read_finished(platform::monotonic_ns())) {
            finish_read(false);
        }
    }
    if (output_end > output_start || write_transfer.active)
        push_output();
    // A negative line_poll_ms means the device has no line to watch.
    if (device->line_poll_ms() >= 0)
        device->check_line(handle);
}

// On failure the queued bytes are dropped; the error ends an active write, or else is left for
// wait() to report.
void ByteStreamEngine::push_output() {
    if (push() < 0) {
        output_start = output_end = 0;
        if (write_transfer.active) {
            finish_write(true);
        } else {
            error_pending = true;
        }
    } else if (write_transfer.active && write_transfer.done >= write_transfer.length) {
        finish_write(false);
    }
}

// Sends what the queue holds; nothing is pushed before a connection is taken.
void ByteStreamEngine::flush() {
    if (output_end == output_start || handle == kInvalidHandle ||
        device->connect_pending(handle) != kInvalidHandle)
        return;
    push_output();
}

// Unlike flush(), this also moves an active write along; returns the running count of bytes the
// device took.
uint64_t ByteStreamEngine::carry_out() {
    if (handle != kInvalidHandle && device->connect_pending(handle) == kInvalidHandle &&
        (output_end > output_start || write_transfer.active))
        push_output();
    return taken_out;
}

// Write completion outranks read completion, and both outrank events; events are looked at only
// when a poll has filled polled, and event slot i is reported as kWaitKick + i.
int ByteStreamEngine::signalled_event(const pollfd* polled) {
    if (write_done)
        return kWaitWriteDone;
    if (read_done)
        return kWaitReadDone;
    if (!polled)
        return -1;
    for (int i = 0; i < 3; ++i) {
        // Kick and stop are consumed by the wait that reports them.
        if ((polled[i].revents & POLLIN) && events[i]->claim())
            return kWaitKick + i;
    }
    return -1;
}

// Consumes a reported completion flag and turns the index into wait()'s result; the default branch
// covers the line event and resets it.
int ByteStreamEngine::act(int index, int* bytes) {
    switch (index) {
        case kWaitWriteDone:
            write_done = false;
            return kWaitWriteDone;
        case kWaitReadDone:
            *bytes = read_transfer.failed ? 0 : read_transfer.result;
            if (!read_transfer.failed)
                trace.rx(read_buffer, read_transfer.result);
            read_done = false;
            return kWaitReadDone;
        case kWaitKick:
            return kWaitKick;
        case kWaitStop:
            // Stop drops both transfers and the queued bytes and purges the port.
            abort_transfers();
            if (handle != kInvalidHandle)
                device->purge(handle);
            return kWaitStop;
        default:
            line_event.reset();
            return kWaitLine;
    }
}

// Stop is looked at before kick; each asked flag is cleared atomically, so one request is taken
// here once, and the matching event is claimed as well.
int ByteStreamEngine::take_request() {
    int unused = 0;
    if (stop_asked.exchange(false)) {
        stop_event.claim();
        return act(kWaitStop, &unused);
    }
    if (kick_asked.exchange(false)) {
        // The event may be set a moment later: a later wait then reports a
        // kick of its own, which asks for nothing.
        kick_event.claim();
        return act(kWaitKick, &unused);
    }
    return kWaitTimeout;
}

// Poll time in ms: the smallest of the caller's remaining time, the time left before a started
// read's quiet period ends, and the device's line poll interval, with -1 for no limit. Example:
// quiet 5 ms and the last byte 3.2 ms ago leave 1.8 ms, rounded up to 2 ms.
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

// The first round does not poll, so completions progress() already made are reported without
// blocking; a time-out is returned only after at least one poll, so a timeout of 0 still looks at
// the events and the port once.
int ByteStreamEngine::wait(int timeout_ms, int* bytes) {
    const uint32_t timeout =
        timeout_ms < 0 ? platform::kInfinite : static_cast<uint32_t>(timeout_ms);
    const int64_t start = platform::monotonic_ns();
    // One poll a round: it sees the events, the port and the time-out at once.
    pollfd fds[4];
    bool polled = false;
    for (;;) {
        progress();
        int index = signalled_event(polled ? fds : nullptr);
        if (index >= 0) {
            // Clearing the asked flag keeps take_request() from reporting the same request again.
            if (index == kWaitKick)
                kick_asked.store(false);
            if (index == kWaitStop)
                stop_asked.store(false);
            return act(index, bytes);
        }
        // Errors rank after completions and events, so a transfer that finished before a failure
        // is reported first.
        if (error_pending) {
            error_pending = false;
            return kWaitStreamError;
        }
        int64_t now = platform::monotonic_ns();
        int remaining = platform::poll_timeout(timeout, start);
        if (remaining == 0 && polled)
            return kWaitTimeout;

        for (int i = 0; i < 3; ++i)
            fds[i] = pollfd{events[i]->fd(), POLLIN, 0};
        nfds_t count = 3;
        // The port is polled only while a connection is awaited or something waits to move;
        // otherwise only the three events end the wait.
        if (handle != kInvalidHandle) {
            SystemHandle listening = device->connect_pending(handle);
            if (listening != kInvalidHandle) {
                fds[count++] = pollfd{listening, POLLIN, 0};
            } else if (read_transfer.active || write_transfer.active || output_end > output_start) {
                // Readable is wanted for a read and writable for any output.
                short want = 0;
                if (read_transfer.active)
                    want |= POLLIN;
                if (write_transfer.active || output_end > output_start)
                    want |= POLLOUT;
                fds[count++] = pollfd{handle, want, 0};
            }
        }
        int n = ::poll(fds, count, poll_ms(remaining, now));
        if (n < 0 && errno != EINTR)
            return kWaitFailed;
        // Interrupted: revents are cleared so that no stale readiness is taken for an event, and
        // the loop runs progress() again.
        if (n < 0) {
            for (pollfd& f : fds)
                f.revents = 0;
        } else if (count == 4 && fds[3].fd == handle && fds[3].revents != 0) {
            port_dry = false;
        }
        polled = true;
    }
}
