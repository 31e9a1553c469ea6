/*
 * Relays device requests to an emulated controller's socket, while a second thread drains that
 * socket into three byte streams (events, ACL, SCO) through the H4 parser. Each write or command
 * is appended to one outgoing H4 buffer and parked until every byte up to its mark has been sent.
 * Each read is parked per stream and answered from that stream's bytes, or with 0 bytes once its
 * due time passes. The streams, the parser and controller_gone_ are shared with the controller's
 * thread under streams_mutex_; that thread wakes the request side through the eventfd arrived_,
 * which is polled together with the socket's writability while output waits. QNT SCO receives are
 * released at most one per 36 ms from the looped-back frames.
 */
#include "tools/usb_driver_standin.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/clock.h"
#include "platform/device_io.h"
#include "tools/btvirt_service.h"
#include "transports/usb/btw_usb_device.h"
#include "transports/usb/qnt_usb_device.h"

namespace proto = platform::device_protocol;

namespace {

// How long a QNT read waits for data before it returns 0 bytes.
constexpr int kQntReadWaitMs = 100;
// Cap on the wait a BTW read asks for in its 4-byte input: a request for 5000 ms waits 1000.
constexpr int kBtwReadWaitLimitMs = 1000;
// An isochronous transfer of 36 frames lasts 36 ms.
constexpr int kScoTransferMs = 36;
// What a stream may hold before the controller is no longer read. Generous:
// the emulator drops what a full socket does not take, and a QNT reader takes
// 64 bytes a request.
constexpr size_t kStreamLimit = 1 << 22;

int64_t now_ns() {
    return platform::monotonic_ns();
}
// Absolute deadline on the monotonic clock: 100 ms from now is now plus 100,000,000 ns.
int64_t in_ns(int ms) {
    return now_ns() + static_cast<int64_t>(ms) * 1000000;
}

}  // namespace

// The eventfd starts at 0 and is nonblocking, so draining it in on_extra never stalls the loop.
// The parser gets the two static callbacks with this object as their context, which is how parsed
// packets reach streams_.
UsbDriverStandIn::UsbDriverStandIn(Kind kind, const std::string& short_name)
    : UsbDeviceServer("\\\\.\\" + short_name),
      kind_(kind),
      arrived_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      parser_(&UsbDriverStandIn::on_packet, &UsbDriverStandIn::on_sync_lost, this) {}

// drop_controller joins the controller's thread before arrived_ is closed, because that thread
// writes to it.
UsbDriverStandIn::~UsbDriverStandIn() {
    stop();
    drop_controller();
    if (arrived_ >= 0)
        close(arrived_);
}

// Handles with access 0 and the new handle itself are not counted. QNT refuses a second open
// handle of any process; BTW takes a second handle from the same pid and refuses one from another
// pid.
uint32_t UsbDriverStandIn::accept_handle(const Handle& handle) {
    for (const auto& [id, h] : handles()) {
        if (id == handle.id || h.access == 0)
            continue;
        // QNT: one handle at a time. BTW: any number, from one process.
        if (kind_ == Kind::qnt || h.pid != handle.pid)
            return platform::kErrorAccessDenied;
    }
    return platform::kErrorSuccess;
}

// Parked sends, SCO receives and reads of the closing handle are dropped without an answer.
void UsbDriverStandIn::on_closed(const Handle& handle) {
    auto forget = [&](std::deque<Parked>& q) {
        q.erase(std::remove_if(q.begin(), q.end(),
                               [&](const Parked& p) { return p.handle == handle.id; }),
                q.end());
    };
    forget(sends_);
    forget(sco_receives_);
    for (auto& q : reads_)
        forget(q);
    bool any = false;
    for (const auto& [id, h] : handles())
        any = any || h.access != 0;
    // While any handle with access stays open, the controller and its buffered bytes are kept.
    if (any)
        return;
    // The controller goes before the streams are cleared: dropping it joins the thread, so no
    // bytes can be appended after the clear.
    drop_controller();
    {
        std::lock_guard lock(streams_mutex_);
        for (auto& s : streams_)
            s.clear();
    }
    sco_frames_.clear();
    sco_frame_size_ = 0;
}

// A no-op while a controller is held, so every send may call it.
bool UsbDriverStandIn::connect_controller() {
    if (controller_ >= 0)
        return true;
    const int fd = BtvirtService::connect_controller();
    if (fd < 0)
        return false;
    {
        std::lock_guard lock(streams_mutex_);
        // The parser is reset so a partial packet left from an earlier controller does not prefix
        // the new one's bytes.
        parser_.reset();
        controller_gone_ = false;
    }
    controller_ = fd;
    // links_ exists before the thread starts, since the thread feeds it.
    links_ = std::make_unique<ControllerLinks>();
    controller_thread_ = std::thread([this, fd] { read_controller(fd); });
    return true;
}

// Order matters: links end while the socket is still open, shutdown makes the thread's recv
// return, controller_gone_ plus the notify wake a thread waiting for stream room, and only after
// the join is the descriptor closed.
void UsbDriverStandIn::drop_controller() {
    if (controller_ >= 0) {
        // The emulator would forget the links without a word to the peers.
        links_->end_all(controller_, ControllerLinks::kEndMs, false);
        shutdown(controller_, SHUT_RDWR);
        {
            std::lock_guard lock(streams_mutex_);
            controller_gone_ = true;
        }
        streams_room_.notify_all();
        controller_thread_.join();
        close(controller_);
        links_.reset();
    }
    controller_ = -1;
    to_controller_.clear();
    // Pending output is discarded and flushed_ jumps to queued_, so every parked send's mark
    // counts as reached at the next flush.
    flushed_ = queued_;
}

void UsbDriverStandIn::read_controller(int fd) {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        {
            // A host that reads nothing for this long lets the emulator drop.
            std::unique_lock lock(streams_mutex_);
            // Reading pauses while any stream holds 4 MiB (1 << 22) or more, and resumes when
            // serve_stream takes bytes and notifies.
            streams_room_.wait(lock, [&] {
                bool room = true;
                for (auto& s : streams_)
                    room = room && s.size() < kStreamLimit;
                return room || controller_gone_;
            });
            if (controller_gone_)
                return;
        }
        int waiting = 0;
        // Only this thread writes most_waiting_, so the compare-then-store keeps the largest value
        // seen.
        if (ioctl(fd, FIONREAD, &waiting) == 0 && static_cast<uint64_t>(waiting) > most_waiting_)
            most_waiting_ = static_cast<uint64_t>(waiting);
        // A return of 0 or an error other than EINTR marks the controller gone below.
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        {
            std::lock_guard lock(streams_mutex_);
            if (n > 0) {
                bytes_from_controller_ += static_cast<uint64_t>(n);
                parser_.feed(buffer.data(), static_cast<size_t>(n));
            } else {
                controller_gone_ = true;
            }
        }
        if (n > 0)
            links_->feed(buffer.data(), static_cast<size_t>(n));
        else
            links_->controller_ended();
        // Each write adds 1 to the eventfd's counter; on_extra reads it back to 0.
        uint64_t one = 1;
        (void)!write(arrived_, &one, sizeof one);
        if (n <= 0)
            return;
    }
}

// The controller is connected at the first send; if that fails the request is answered with a
// general failure.
void UsbDriverStandIn::send_to_controller(const Request& r, uint8_t type) {
    if (!connect_controller()) {
        answer(r.handle, r.tag, platform::kErrorGenFailure, 0);
        return;
    }
    if (type == H4_ACL)
        ++acl_to_controller_;
    // The reset check runs only when nothing is queued ahead. The head is the type byte plus the
    // command's first three bytes, and only a 3-byte command, one with no parameters, is tested.
    if (type == H4_COMMAND && to_controller_.empty()) {
        // The emulator would forget the links at the Reset without a word to
        // the peers: they end first.
        uint8_t head[4] = {type};
        std::copy_n(r.input.begin(), std::min<size_t>(3, r.input.size()), head + 1);
        if (r.input.size() == 3 && ControllerLinks::is_reset(head, sizeof head))
            links_->end_all(controller_, ControllerLinks::kEndMs, false);
    }
    to_controller_.push_back(type);
    to_controller_.insert(to_controller_.end(), r.input.begin(), r.input.end());
    // queued_ counts every byte ever queued, type bytes included, so a send's mark is the total
    // that must have left. With 100 queued and flushed, a 3-byte command marks 104 and is answered
    // once flushed_ reaches 104.
    queued_ += 1 + r.input.size();
    // A write reports the bytes it took; a control request has no output.
    const uint32_t transferred = r.kind == proto::kWrite ? static_cast<uint32_t>(r.input.size()) : 0;
    sends_.push_back(Parked{r.handle, r.tag, transferred, 0, queued_});
    flush_controller();
    // If the flush already answered this request it is no longer at the back, so answer_pending
    // goes only to one still parked.
    if (!sends_.empty() && sends_.back().tag == r.tag && sends_.back().handle == r.handle)
        answer_pending(r.handle, r.tag);
}

// Nonblocking sends stop at EAGAIN until the socket polls writable; a 0 return or another error
// drops the controller. Marks rise in queue order, so answers go out from the front in order.
void UsbDriverStandIn::flush_controller() {
    while (!to_controller_.empty() && controller_ >= 0) {
        ssize_t n = send(controller_, to_controller_.data(), to_controller_.size(),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        if (n <= 0) {
            drop_controller();
            break;
        }
        to_controller_.erase(to_controller_.begin(), to_controller_.begin() + n);
        flushed_ += static_cast<uint64_t>(n);
    }
    while (!sends_.empty() && sends_.front().mark <= flushed_) {
        Parked p = sends_.front();
        sends_.pop_front();
        answer(p.handle, p.tag, platform::kErrorSuccess, p.size);
    }
}

// Runs inside parser_.feed, which is under streams_mutex_. The stream is picked before the type
// filter, and packets of any other type are skipped.
void UsbDriverStandIn::on_packet(uint8_t type, const uint8_t* packet, int length, void* context) {
    auto* self = static_cast<UsbDriverStandIn*>(context);
    Stream s = type == H4_EVENT ? kEvents : type == H4_ACL ? kAcl : kSco;
    if (type != H4_EVENT && type != H4_ACL && type != H4_SCO)
        return;
    if (type == H4_ACL)
        ++self->acl_from_controller_;
    self->streams_[s].insert(self->streams_[s].end(), packet, packet + length);
}

// Counts runs of bytes that started no packet, under the same lock as feed.
void UsbDriverStandIn::on_sync_lost(void* context) {
    ++static_cast<UsbDriverStandIn*>(context)->sync_lost_;
}

// Index 0 is always arrived_, and index 1 is present only while output waits; on_extra depends on
// this order.
std::vector<pollfd> UsbDriverStandIn::extra_polls() {
    std::vector<pollfd> fds = {pollfd{arrived_, POLLIN, 0}};
    if (controller_ >= 0 && !to_controller_.empty())
        fds.push_back(pollfd{controller_, POLLOUT, 0});
    return fds;
}

// The eventfd is drained before controller_gone_ is read. A gone controller is dropped here, on
// the request side, where the thread that has already returned can be joined.
void UsbDriverStandIn::on_extra(const std::vector<pollfd>& polled) {
    if (polled.size() > 1 && polled[1].revents)
        flush_controller();
    if (polled[0].revents & POLLIN) {
        uint64_t n;
        (void)!read(arrived_, &n, sizeof n);
        bool gone;
        {
            std::lock_guard lock(streams_mutex_);
            gone = controller_gone_;
        }
        if (gone && controller_ >= 0)
            drop_controller();
    }
    // Every stream is served, since the thread may have added bytes to any of them.
    for (int s = 0; s < kStreams; ++s)
        serve_stream(static_cast<Stream>(s));
}

// A zero-size read is refused. A wait of 0 makes the read due at once, so with nothing waiting the
// next tick answers it with 0 bytes.
void UsbDriverStandIn::read_stream(const Request& r, Stream s, int wait_ms) {
    if (r.output_size == 0) {
        answer(r.handle, r.tag, platform::kErrorInvalidParameter, 0);
        return;
    }
    reads_[s].push_back(Parked{r.handle, r.tag, r.output_size, in_ns(wait_ms), 0});
    serve_stream(s);
    if (!reads_[s].empty() && reads_[s].back().tag == r.tag && reads_[s].back().handle == r.handle)
        answer_pending(r.handle, r.tag);
}

// Parked reads are answered in order, each with up to its size: with 100 bytes waiting, a 64-byte
// read gets 64 and the next gets 36. The copy happens under the lock and the answer outside it.
void UsbDriverStandIn::serve_stream(Stream s) {
    while (!reads_[s].empty()) {
        std::vector<uint8_t> out;
        {
            std::lock_guard lock(streams_mutex_);
            std::deque<uint8_t>& bytes = streams_[s];
            if (bytes.empty())
                return;
            const size_t n = std::min<size_t>(reads_[s].front().size, bytes.size());
            out.assign(bytes.begin(), bytes.begin() + static_cast<long>(n));
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(n));
        }
        streams_room_.notify_all();
        Parked p = reads_[s].front();
        reads_[s].pop_front();
        if (s == kAcl)
            acl_bytes_read_ += out.size();
        answer(p.handle, p.tag, platform::kErrorSuccess, static_cast<uint32_t>(out.size()),
               out.data(), static_cast<uint32_t>(out.size()));
    }
}

// Needs a frame size of at least 3, set by START_SCO_DATA. Only whole frames are taken: 100 bytes
// at 48 per frame give two frames and the last 4 bytes are ignored. The queue stops at
// kStreamLimit / 64 = 65536 frames.
void UsbDriverStandIn::sco_send(const Request& r) {
    const int fs = sco_frame_size_;
    if (fs < 3) {
        answer(r.handle, r.tag, platform::kErrorInvalidParameter, 0);
        return;
    }
    for (size_t at = 0; at + static_cast<size_t>(fs) <= r.input.size(); at += fs) {
        const uint8_t* frame = r.input.data() + at;
        // A frame that carries nothing is all zeros.
        if (std::any_of(frame, frame + fs, [](uint8_t b) { return b != 0; }) &&
            sco_frames_.size() < kStreamLimit / 64)
            sco_frames_.emplace_back(frame, frame + fs);
    }
    answer(r.handle, r.tag, platform::kErrorSuccess, 0);
    serve_sco();
}

// A receive is due one transfer time, 36 ms, after it is asked for.
void UsbDriverStandIn::sco_receive(const Request& r) {
    if (sco_frame_size_ < 3 || r.output_size == 0) {
        answer(r.handle, r.tag, platform::kErrorInvalidParameter, 0);
        return;
    }
    sco_receives_.push_back(Parked{r.handle, r.tag, r.output_size, in_ns(kScoTransferMs), 0});
    serve_sco();
    if (!sco_receives_.empty() && sco_receives_.back().tag == r.tag &&
        sco_receives_.back().handle == r.handle)
        answer_pending(r.handle, r.tag);
}

// Each answer sets next_sco_ns_ to now plus 36 ms, and the loop tests it against the same now, so
// one call completes at most one receive. With no frames, the head waits until its due time and
// then gets all zeros.
void UsbDriverStandIn::serve_sco() {
    const int64_t now = now_ns();
    // One transfer completes every 36 ms, in the order they were asked for.
    while (!sco_receives_.empty() && now >= next_sco_ns_) {
        Parked p = sco_receives_.front();
        if (sco_frames_.empty() && p.due_ns > now)
            return;
        sco_receives_.pop_front();
        // Every answer carries the full requested size: 100 bytes at 48 per frame take two frames,
        // and the last 4 bytes stay zero.
        std::vector<uint8_t> out(p.size, 0);
        const size_t fs = static_cast<size_t>(sco_frame_size_);
        for (size_t at = 0; fs && at + fs <= out.size() && !sco_frames_.empty(); at += fs) {
            std::copy_n(sco_frames_.front().begin(), std::min(fs, sco_frames_.front().size()),
                        out.begin() + static_cast<long>(at));
            sco_frames_.pop_front();
        }
        answer(p.handle, p.tag, platform::kErrorSuccess, p.size, out.data(), p.size);
        next_sco_ns_ = now + kScoTransferMs * 1000000LL;
    }
}

// The earliest of the reads' due times and the SCO release time, rounded up to whole ms (1.2 ms
// ahead gives 2); -1 when nothing is timed, and 0 when the time has passed.
int UsbDriverStandIn::tick_in_ms() {
    int64_t next = INT64_MAX;
    for (auto& q : reads_)
        if (!q.empty())
            next = std::min(next, q.front().due_ns);
    if (!sco_receives_.empty()) {
        // With frames waiting, a receive is ready now, but never before next_sco_ns_.
        const int64_t ready = sco_frames_.empty() ? sco_receives_.front().due_ns : now_ns();
        next = std::min(next, std::max(ready, next_sco_ns_));
    }
    if (next == INT64_MAX)
        return -1;
    const int64_t ms = (next - now_ns() + 999999) / 1000000;
    return ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

void UsbDriverStandIn::on_tick() {
    const int64_t now = now_ns();
    // Only the front is checked, so a read parked behind one with a later due time waits for it.
    for (auto& q : reads_) {
        // Nothing came in time: the read returns 0 bytes.
        while (!q.empty() && q.front().due_ns <= now) {
            answer(q.front().handle, q.front().tag, platform::kErrorSuccess, 0);
            q.pop_front();
        }
    }
    serve_sco();
}

// QNT maps plain writes to ACL out and plain reads to ACL in; BTW takes control requests only.
void UsbDriverStandIn::on_request(const Request& r) {
    auto ok = [&](const void* out = nullptr, uint32_t size = 0) {
        answer(r.handle, r.tag, platform::kErrorSuccess, size, static_cast<const uint8_t*>(out),
               size);
    };
    if (kind_ == Kind::qnt) {
        if (r.kind == proto::kWrite)
            return send_to_controller(r, H4_ACL);
        if (r.kind == proto::kRead)
            return read_stream(r, kAcl, kQntReadWaitMs);
        switch (r.code) {
        case QNT_IOCTL_SEND_COMMAND:
            return send_to_controller(r, H4_COMMAND);
        case QNT_IOCTL_READ_EVENTS:
            return read_stream(r, kEvents, kQntReadWaitMs);
        case QNT_IOCTL_SCO_CAPABILITY: {
            uint8_t value[4];
            proto::put32(value, kScoCapability);
            // The answer is cut to the caller's output size.
            return ok(value, std::min<uint32_t>(4, r.output_size));
        }
        case QNT_IOCTL_DEVICE_DESCRIPTOR: {
            // Wireless controller class, Bluetooth programming interface.
            const uint8_t descriptor[QNT_DESCRIPTOR_SIZE] = {
                18, 1, 0x00, 0x02, 0xE0, 0x01, 0x01, kControlPacketSize, 0, 0, 0, 0, 0, 1,
                0,  0, 0,    1};
            return ok(descriptor, std::min<uint32_t>(sizeof descriptor, r.output_size));
        }
        case QNT_IOCTL_EVENT_RECOVERY:
        case QNT_IOCTL_ACL_RECOVERY:
            return ok();
        case QNT_IOCTL_START_SCO_DATA:
            // A mode byte above 5, or input that is not exactly one byte, falls through to an
            // invalid-function answer. Frames kept under the old setting are discarded.
            if (r.input.size() != 1 || r.input[0] > 5)
                break;
            sco_frame_size_ = sco_frame_size(r.input[0], static_cast<int>(kScoCapability));
            sco_frames_.clear();
            return ok();
        case QNT_IOCTL_SEND_SCO:
            return sco_send(r);
        case QNT_IOCTL_RECEIVE_SCO:
            return sco_receive(r);
        default:
            break;
        }
        return answer(r.handle, r.tag, platform::kErrorInvalidFunction, 0);
    }
    if (r.kind != proto::kControl)
        return answer(r.handle, r.tag, platform::kErrorInvalidFunction, 0);
    // The read's input value is how long it may wait, in milliseconds.
    int wait_ms = 0;
    // The wait is read only from exactly 4 input bytes; otherwise it stays 0 and the read ends at
    // the next tick.
    if (r.input.size() == 4)
        wait_ms = static_cast<int>(std::min<uint32_t>(proto::get32(r.input.data()),
                                                      kBtwReadWaitLimitMs));
    switch (r.code) {
    case BTW_IOCTL_START:
    case BTW_IOCTL_STOP:
        return ok();
    case BTW_IOCTL_SEND_COMMAND:
        return send_to_controller(r, H4_COMMAND);
    case BTW_IOCTL_SEND_ACL:
        return send_to_controller(r, H4_ACL);
    // BTW SCO loops back into the device's own SCO stream, unless that stream is at its limit. It
    // is answered at once, and then any parked SCO read is served.
    case BTW_IOCTL_SEND_SCO: {
        std::lock_guard lock(streams_mutex_);
        if (streams_[kSco].size() < kStreamLimit)
            streams_[kSco].insert(streams_[kSco].end(), r.input.begin(), r.input.end());
    }
        ok();
        return serve_stream(kSco);
    case BTW_IOCTL_READ_EVENTS:
        return read_stream(r, kEvents, wait_ms);
    case BTW_IOCTL_READ_ACL:
        return read_stream(r, kAcl, wait_ms);
    case BTW_IOCTL_READ_SCO:
        return read_stream(r, kSco, wait_ms);
    default:
        return answer(r.handle, r.tag, platform::kErrorInvalidFunction, 0);
    }
}
