// The chip's side of H4DS on one served port: a controller's H4DS stack
// towards the host, H4 towards the emulated controller. The stack
// establishes the link, lets the line sleep after idle time (so the host must
// wake it with a burst before it sends) and wakes the host before it sends
// an event or data. It starts only once the host has sent something, so that
// nothing reaches a pseudo-terminal before its user has set it up.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "tools/chip_end.h"
#include "tools/controller_drain.h"
#include "tools/controller_links.h"
#include "transports/core/transport.h"
#include "transports/devices/fd_device.h"
#include "transports/h4ds/h4ds_stack.h"

namespace {

constexpr int kBurstMs = 10;

class H4DSChipEnd : public ChipEnd, private H4DSStackCallbacks {
  public:
    ~H4DSChipEnd() override {
        if (stop_ >= 0) {
            uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
        }
        if (relay_.joinable())
            relay_.join();
        stack_.reset();
        if (stop_ >= 0)
            close(stop_);
    }

    bool start(int host, int controller, int finished) override {
        host_ = host;
        controller_ = controller;
        finished_ = finished;
        stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (stop_ < 0)
            return false;
        relay_ = std::thread([this] { run(); });
        return true;
    }

  private:
    // Waits for one of the descriptors (or stop); false on stop.
    bool wait_for(int fd, short events) {
        pollfd fds[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            int n = poll(fds, 2, -1);
            if (n < 0 && errno == EINTR)
                continue;
            return n > 0 && !(fds[1].revents & POLLIN);
        }
    }

    void run() {
        if (!wait_for(host_, POLLIN)) {
            return;
        }
        // The stream owns its descriptor; the tool keeps its own.
        const int host = dup(host_);
        if (host < 0) {
            finish();
            return;
        }
        stack_ = std::make_unique<H4DSStack>(new ByteStream(new FdDevice(host, "host")),
                                             static_cast<H4DSStackCallbacks*>(this), kBurstMs,
                                             H4Side::controller);
        if (!stack_->start()) {
            finish();
            return;
        }
        // The emulator drops what it cannot write at once, so this thread
        // does nothing but read it and queue what it read.
        H4Parser parser(&H4DSChipEnd::from_controller, nullptr, this);
        ControllerDrain drain;
        if (!drain.start(controller_, links)) {
            finish();
            return;
        }
        std::vector<uint8_t> bytes;
        while (wait_for(drain.wake_fd(), POLLIN)) {
            bytes.clear();
            const bool open = drain.take(bytes);
            parser.feed(bytes.data(), bytes.size());
            if (!open) {
                finish();
                return;
            }
        }
    }

    static void from_controller(uint8_t type, const uint8_t* packet, int length, void* context) {
        auto* self = static_cast<H4DSChipEnd*>(context);
        const Pdu pdu(type == H4_ACL   ? PDU_CHANNEL_ACL
                      : type == H4_SCO ? PDU_CHANNEL_SCO
                                       : PDU_CHANNEL_HCI,
                      packet, static_cast<uint32_t>(length));
        if (type == H4_ACL) {
            self->stack_->send_acl(pdu);
        } else if (type == H4_SCO) {
            self->stack_->send_sco(pdu);
        } else {
            self->stack_->send_event(pdu);
        }
    }

    // From the host, on the stack's thread: on to the controller as H4.
    void packet_received(Pdu& packet) override {
        if (finished_written_)
            return;  // the controller has gone
        const uint8_t type = packet.channel() == PDU_CHANNEL_ACL   ? H4_ACL
                             : packet.channel() == PDU_CHANNEL_SCO ? H4_SCO
                                                                   : H4_COMMAND;
        to_controller_.assign(1, type);
        to_controller_.insert(to_controller_.end(), packet.data(), packet.data() + packet.size());
        // The emulator would forget the links at a Reset without a word to
        // the peers: they end first.
        if (links && ControllerLinks::is_reset(to_controller_.data(), to_controller_.size()))
            links->end_all(controller_, ControllerLinks::kEndMs, false);
        if (!write_all(to_controller_.data(), to_controller_.size()))
            finish();
    }

    // The emulator (btvirt 5.66) drops a packet that one of its reads gets
    // only in part, so each packet goes in one send. Its reads then find
    // whole packets only: the host's credits (one ACL packet, one command)
    // keep what it has not read yet far below one of its reads. The stack's
    // thread never waits for the emulator to read, only for room.
    bool write_all(const uint8_t* data, size_t length) {
        while (length > 0) {
            ssize_t n = send(controller_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                data += n;
                length -= static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!wait_for(controller_, POLLOUT))
                    return false;
            } else {
                return false;
            }
        }
        return true;
    }

    // The host's side of the line has gone.
    void status(int code) override {
        if (code == TRANSPORT_STATUS_STREAM_ERROR)
            finish();
    }

    void finish() {
        if (finished_written_.exchange(true))
            return;
        uint64_t one = 1;
        (void)!::write(finished_, &one, sizeof one);
    }

    int host_ = -1;
    int controller_ = -1;
    int finished_ = -1;
    int stop_ = -1;
    std::atomic<bool> finished_written_{false};
    std::unique_ptr<H4DSStack> stack_;
    std::thread relay_;
    std::vector<uint8_t> to_controller_;  // the stack's thread's
};

}  // namespace

std::unique_ptr<ChipEnd> make_h4ds_chip_end() {
    return std::make_unique<H4DSChipEnd>();
}
