#include "transports/link/link_driver.h"

#include "platform/spin_watch.h"
#include "platform/wait_result.h"
#include "runtime/timer.h"

namespace {
// The driver whose thread this is, if any.
thread_local const LinkDriver* current = nullptr;
}  // namespace

LinkDriver::LinkDriver(ByteStream* stream, LinkCore* c) : stream_(stream), core(c) {
    add_ref(stream_);
}

LinkDriver::~LinkDriver() {
    stop();
    release(stream_);
}

void LinkDriver::shut() {
    stop();
    {
        std::lock_guard guard(queue_lock);
        ended = true;
    }
    // Items posted while no thread ran, or after it ended, are the core's to drop.
    take_posted();
    core->link_stop();
}

uint32_t LinkDriver::now() {
    return static_cast<uint32_t>(timer_clock());
}

bool LinkDriver::start(bool raise_priority) {
    if (running())
        return false;
    if (!stream_->open())
        return false;
    {
        std::lock_guard guard(queue_lock);
        ended = false;
    }
    writing = write_lost = reading = paused = failed = reported = back_due = false;
    handed_up = false;
    watch.reset();
    live = true;
    if (!Start()) {
        live = false;
        return false;
    }
    if (raise_priority)
        RaisePriority();
    return true;
}

void LinkDriver::stop() {
    if (!IsRunning())
        return;
    stream_->stop();
    // Returns once the thread has ended, its last call into the core included.
    Stop(platform::kInfinite);
}

bool LinkDriver::post(LinkItem* item) {
    bool was_empty;
    {
        std::lock_guard guard(queue_lock);
        if (ended)
            return false;
        item->next = nullptr;
        was_empty = !head;
        if (was_empty) {
            head = tail = item;
        } else {
            tail->next = item;
            tail = item;
        }
    }
    // The thread takes the whole queue at every pass: only an item that found
    // it empty may find the thread asleep.
    if (was_empty)
        wake();
    return true;
}

void LinkDriver::wake() {
    if (current == this) {
        again = true;
        return;
    }
    // Cleared by the thread before it looks for work, so a wake that finds it
    // set comes before that look and is seen by it. A watching thread sees the
    // flag without a kick: it clears watching before its last look at woken,
    // so one of the two sees the other.
    if (!woken.exchange(true) && !watching.load())
        stream_->kick();
}

bool LinkDriver::watch_for_wake() {
    return watch.watch([this] {
        watching.store(true);
        const bool seen = platform::spin_until([this] { return woken.load(); }, kWatchNs);
        watching.store(false);
        return seen || woken.load();
    });
}

void LinkDriver::take_posted() {
    LinkItem* list;
    {
        std::lock_guard guard(queue_lock);
        list = head;
        head = tail = nullptr;
    }
    while (list) {
        LinkItem* next = list->next;
        core->take(list);
        list = next;
    }
}

bool LinkDriver::write(const uint8_t* data, int length) {
    if (failed) {
        write_lost = true;
        return false;
    }
    int done = 0;
    if (stream_->write(data, length, &done))
        return true;
    if (stream_->last_error() != 0) {
        fail();
        write_lost = true;
        return false;
    }
    writing = true;
    return false;
}

bool LinkDriver::read(uint8_t* buffer, int size, int* got) {
    *got = 0;
    // A port emptied by the last read is left to the wait's poll: asking it
    // again at once would mostly cost a call that finds nothing.
    if (stream_->read_when_ready(buffer, size, got))
        return true;
    if (stream_->last_error() != 0) {
        fail();
    } else {
        reading = true;
    }
    return false;
}

void LinkDriver::drain(uint8_t* buffer, int size, int limit) {
    int got = 0;
    for (int drained = 0; drained < limit && read(buffer, size, &got);)
        drained += got > 0 ? got : 1;
}

bool LinkDriver::reset_port() {
    reading = false;
    if (writing) {
        writing = false;
        write_lost = true;
    }
    return stream_->reopen();
}

void LinkDriver::fail() {
    failed = true;
    retry_at = now() + kRetryMs;
    if (!reported) {
        reported = true;
        back_due = true;
        core->port_failed();
    }
}

void LinkDriver::moved() {
    reported = false;
    if (back_due) {
        back_due = false;
        core->port_back();
    }
}

void LinkDriver::receive_pass() {
    int budget = kReceivePassBytes;
    while (budget > 0 && !failed) {
        if (core->at_packet_start() && gate_function) {
            if (core->holding())
                core->hand_up();
            if (!gate_open()) {
                paused = true;
                return;
            }
        }
        paused = false;
        uint8_t* buffer = nullptr;
        const int room = core->read_room(&buffer);
        if (room <= 0)
            return;
        int got = 0;
        if (!read(buffer, room, &got))
            return;
        // Done at once: the next wait reports it again, which is ignored.
        if (got > 0)
            moved();
        budget -= got;
        handed_up = handed_up || got > 0;
        core->received(got, now());
    }
}

void LinkDriver::pass() {
    // Before looking for work: a wake from now on kicks again.
    woken.store(false);
    take_posted();
    const uint32_t t = now();
    if (failed && static_cast<int32_t>(t - retry_at) >= 0)
        failed = false;
    core->service(t);
    for (int round = 0; round < 2 && !failed; ++round) {
        // Output first, then input, then what the input asked for (an
        // acknowledgement, an answer) without another trip through the wait.
        if (!writing)
            core->transmit(now());
        if (write_lost) {
            write_lost = false;
            core->written(false, now());
        }
        if (round == 0 && !reading)
            receive_pass();
    }
    if (write_lost) {
        write_lost = false;
        core->written(false, now());
    }
    if (core->holding()) {
        // The answer leaves now rather than at the wait.
        stream_->flush();
        core->hand_up();
    }
    // What the transfers started (a retransmission timer) counts too.
    const uint32_t end = now();
    again = false;
    wait_ms = core->service(end);
    if (again) {
        again = false;
        wait_ms = 0;
    }
    if (failed) {
        const uint32_t left = static_cast<int32_t>(retry_at - end) > 0 ? retry_at - end : 0;
        if (left < wait_ms)
            wait_ms = left;
    } else if (back_due && wait_ms > kRetryMs) {
        wait_ms = kRetryMs;  // a quiet wait soon shows the port works again
    }
}

uint32_t LinkDriver::Run() {
    current = this;
    core->link_start(*this, now());
    // Requests are taken between passes, but never twice in a row, so that
    // completions get their turn under a stream of kicks.
    bool took_request = false;
    for (;;) {
        pass();
        int r = took_request ? kWaitTimeout : stream_->take_request();
        took_request = r != kWaitTimeout;
        const bool watch = handed_up && !took_request && wait_ms > 0;
        handed_up = false;
        if (watch && watch_for_wake())
            continue;
        if (!took_request)
            r = stream_->wait(static_cast<int>(wait_ms), &bytes);
        if (r == kWaitStop)
            break;
        if (r == kWaitWriteDone && writing) {
            writing = false;
            moved();
            core->written(true, now());
        } else if (r == kWaitReadDone && reading) {
            reading = false;
            if (bytes > 0) {
                moved();
                handed_up = true;
                core->received(bytes, now());
            }
        } else if (r == kWaitStreamError) {
            fail();
        } else if (r == kWaitTimeout && back_due && reading && !failed) {
            // A read waited out a whole wait without an error: the port works
            // again, though the line is quiet.
            moved();
        }
        // Anything else (a completion reported again, a kick, a time-out, a
        // line event) only leads to the next pass.
    }
    {
        std::lock_guard guard(queue_lock);
        ended = true;
    }
    writing = reading = false;
    take_posted();
    core->link_stop();
    current = nullptr;
    live = false;
    return 0;
}
