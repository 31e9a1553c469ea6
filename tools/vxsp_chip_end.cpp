// The chip's side of VXSP for virtual-controllers: a VXSP engine on the host
// end, built from the same stack as the host's, with the HCI channels relayed
// as H4 to and from the emulated controller: commands and events on channel
// 5, ACL data on 6, SCO data on 7. Other channels (chip management on 2, the
// chip's own channels) reach no controller and are dropped here.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/chip_end.h"
#include "tools/controller_drain.h"
#include "tools/controller_links.h"
#include "transports/devices/byte_stream.h"
#include "transports/devices/fd_device.h"
#include "transports/devices/h4_parser.h"
#include "transports/vxsp/vxsp_stack.h"

namespace {

constexpr int kHciChannel = 5;
constexpr int kAclChannel = 6;
constexpr int kScoChannel = 7;
constexpr uint16_t kReceiveBuffer = 4096;
// Bytes from the controller not yet acknowledged by the host, beyond which the
// controller is no longer read. The emulator drops what it cannot write to a
// full socket at once, so its socket is drained whether or not the host keeps
// up, up to this much.
constexpr size_t kMaxOutstanding = 64u << 20;
// What the controller's reader hands on at a time.
constexpr size_t kReadStep = 4096;
// Bytes from the host waiting for the controller beyond which the host's
// packets are held back in the engine.
constexpr size_t kMaxQueued = 64 * 1024;

// The host's end for the stack: the tool keeps its own descriptor, and the
// stack gets a copy of it at every open. So a port reset (a write that stayed
// pending while the host read nothing) gives the stack the port back, and the
// chip goes on with its link, as a chip whose host paused would; with no
// copy to reopen, the chip end took the reset for the host's end.
class HostPort : public FdDevice {
  public:
    explicit HostPort(int host)
        : FdDevice(fcntl(host, F_DUPFD_CLOEXEC, 0), "vxsp-host"), host_(host) {}
    bool open(SystemHandle* handle, platform::Event* event) override {
        if (FdDevice::open(handle, event))
            return true;
        *handle = fcntl(host_, F_DUPFD_CLOEXEC, 0);
        return *handle != kInvalidHandle;
    }

  private:
    int host_;
};

class VxspChipEnd : public ChipEnd {
  public:
    ~VxspChipEnd() override {
        signal(stop_fd);
        if (reader.joinable())
            reader.join();
        stack.reset();
        for (int fd : {stop_fd, wake_fd})
            if (fd >= 0)
                close(fd);
    }

    bool start(int host_fd, int controller_fd, int finished_fd) override {
        host = host_fd;
        controller = controller_fd;
        finished = finished_fd;
        stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (stop_fd < 0 || wake_fd < 0 || !build_stack())
            return false;
        reader = std::thread([this] { run_controller(); });
        return true;
    }

  private:
    struct Receive {
        VxspChipEnd* chip;
        vxsp_request request;
        uint8_t buffer[kReceiveBuffer];
    };
    struct Send {
        VxspChipEnd* chip;
        std::vector<uint8_t> bytes;
        vxsp_request request;
    };

    static void signal(int fd) {
        if (fd < 0)
            return;
        uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);
    }

    // A fresh engine on the host end: at the start, and when the host restarted.
    bool build_stack() {
        stack.reset();
        {
            // Buffers held back belonged to the old engine; all are posted anew.
            std::lock_guard<std::mutex> g(mutex);
            held.clear();
        }
        ByteStream* stream = new ByteStream(new HostPort(host));
        add_ref(stream);
        stack = std::make_unique<VXSPStack>(stream);
        release(stream);
        stack->set_peer_restarted_callback(
            [](void* c) {
                auto* self = static_cast<VxspChipEnd*>(c);
                self->restart = true;
                signal(self->wake_fd);
            },
            this);
        stack->set_error_callback([](void* c) { static_cast<VxspChipEnd*>(c)->finish(); }, this);
        vxsp_context* engine = stack->engine();
        for (int ch = 0; ch < kVxspChannels; ++ch) {
            vxsp_open_channel(&channels[ch], engine, ch, ch != kScoChannel, false);
            Receive& r = receives[ch];
            r.chip = this;
            vxsp_request_init(&r.request, r.buffer, kReceiveBuffer, &VxspChipEnd::received, &r);
            vxsp_receive(&channels[ch], &r.request);
        }
        return stack->start();
    }

    void finish() {
        if (!ended.exchange(true))
            signal(finished);
    }

    // From the host, on the stack's thread: queued for the controller as H4.
    // The stack's thread never blocks on the controller, so it keeps taking
    // the host's acknowledgements; a full queue holds the buffer back instead.
    static void received(vxsp_request* request, int status, void* argument) {
        auto* r = static_cast<Receive*>(argument);
        if (status == VXSP_STATUS_CANCELLED)
            return;
        VxspChipEnd* self = r->chip;
        const int ch = request->channel;
        const uint8_t type = ch == kHciChannel   ? H4_COMMAND
                             : ch == kAclChannel ? H4_ACL
                             : ch == kScoChannel ? H4_SCO
                                                 : 0;
        const uint16_t length = request->length;
        vxsp_request_set_buffer(request, r->buffer, kReceiveBuffer);
        {
            std::lock_guard<std::mutex> g(self->mutex);
            if (type != 0) {
                std::vector<uint8_t> packet(1 + size_t{length});
                packet[0] = type;
                std::copy(r->buffer, r->buffer + length, packet.begin() + 1);
                self->queued += packet.size();
                self->to_controller.push_back(std::move(packet));
            }
            if (self->queued > kMaxQueued) {
                self->held.push_back(r);
                request = nullptr;
            }
        }
        signal(self->wake_fd);
        if (request)
            vxsp_receive(&self->channels[ch], request);
    }

    static void sent(vxsp_request*, int, void* argument) {
        auto* s = static_cast<Send*>(argument);
        VxspChipEnd* self = s->chip;
        const size_t length = s->bytes.size();
        delete s;
        {
            std::lock_guard<std::mutex> g(self->mutex);
            self->outstanding -= length;
        }
        signal(self->wake_fd);
    }

    // Writes what the controller takes now; false when it has gone.
    bool flush() {
        std::vector<vxsp_request*> repost;
        std::vector<int> repost_channels;
        {
            std::unique_lock<std::mutex> g(mutex);
            // One write per packet: the emulator takes each read as whole
            // packets, so a packet is never left half written.
            while (!to_controller.empty()) {
                std::vector<uint8_t>& packet = to_controller.front();
                // The emulator would forget the links at a Reset without a
                // word to the peers: they end first (this thread alone
                // takes packets off the queue).
                if (links && ControllerLinks::is_reset(packet.data(), packet.size()) &&
                    !links->handles().empty()) {
                    g.unlock();
                    links->end_all(controller, ControllerLinks::kEndMs, false);
                    g.lock();
                }
                ssize_t n =
                    send(controller, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    break;
                if (n < 0 || (size_t(n) < packet.size() &&
                              !write_rest(packet.data() + n, packet.size() - size_t(n))))
                    return false;
                queued -= packet.size();
                to_controller.pop_front();
            }
            if (queued <= kMaxQueued) {
                for (Receive* r : held) {
                    repost.push_back(&r->request);
                    repost_channels.push_back(r->request.channel);
                }
                held.clear();
            }
        }
        for (size_t i = 0; i < repost.size(); ++i)
            vxsp_receive(&channels[repost_channels[i]], repost[i]);
        return true;
    }

    // The rest of a packet the socket took only in part, at once.
    bool write_rest(const uint8_t* data, size_t length) {
        while (length > 0) {
            pollfd p{controller, POLLOUT, 0};
            if (poll(&p, 1, 5000) <= 0)
                return false;
            ssize_t n = send(controller, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (n > 0) {
                data += n;
                length -= size_t(n);
            }
        }
        return true;
    }

    // From the controller, on the reader's thread: to the host over VXSP.
    static void on_packet(uint8_t type, const uint8_t* packet, int length, void* context) {
        auto* self = static_cast<VxspChipEnd*>(context);
        const int ch = type == H4_ACL ? kAclChannel : type == H4_SCO ? kScoChannel : kHciChannel;
        {
            std::lock_guard<std::mutex> g(self->mutex);
            self->outstanding += size_t(length);
        }
        auto* s = new Send{self, std::vector<uint8_t>(packet, packet + length), {}};
        vxsp_request_init(&s->request, s->bytes.data(), static_cast<uint16_t>(length),
                          &VxspChipEnd::sent, s);
        vxsp_send(&self->channels[ch], &s->request);
    }
    static void on_sync_lost(void*) {}

    // The controller's descriptor both ways, on a thread of its own. It is not
    // read while too many of its packets wait for the host.
    void run_controller() {
        H4Parser parser(&VxspChipEnd::on_packet, &VxspChipEnd::on_sync_lost, this);
        // Read at once whether or not the host keeps up; taken as it does.
        ControllerDrain drain;
        if (!drain.start(controller, links)) {
            finish();
            return;
        }
        std::vector<uint8_t> bytes;
        for (;;) {
            bool reading, writing;
            {
                std::lock_guard<std::mutex> g(mutex);
                reading = outstanding < kMaxOutstanding;
                writing = !to_controller.empty();
            }
            pollfd p[4] = {{controller, short(writing ? POLLOUT : 0), 0},
                           {stop_fd, POLLIN, 0},
                           {wake_fd, POLLIN, 0},
                           {drain.wake_fd(), short(reading ? POLLIN : 0), 0}};
            if (poll(p, 4, -1) < 0 && errno != EINTR)
                break;
            if (p[1].revents)
                return;
            if (p[2].revents) {
                uint64_t n;
                (void)!read(wake_fd, &n, sizeof n);
            }
            if (restart.exchange(false)) {
                // The host started again: so does this side, as a chip would.
                if (!build_stack())
                    break;
                continue;
            }
            if (!flush())
                break;
            if (!(p[3].revents & POLLIN) || !reading)
                continue;
            bytes.clear();
            // A little at a time, so that the count of bytes the host has
            // not acknowledged can stop it.
            const bool open = drain.take(bytes, kReadStep);
            parser.feed(bytes.data(), bytes.size());
            if (!open)
                break;
        }
        finish();
    }

    int host = -1;
    int controller = -1;
    int finished = -1;
    int stop_fd = -1;
    int wake_fd = -1;  // packets queued for the controller, a send done, a restart
    std::atomic<bool> ended{false};
    std::atomic<bool> restart{false};
    std::mutex mutex;
    size_t outstanding = 0;  // bytes from the controller the host has not acknowledged
    std::deque<std::vector<uint8_t>> to_controller;  // whole H4 packets
    size_t queued = 0;                               // bytes in to_controller
    std::vector<Receive*> held;
    vxsp_channel channels[kVxspChannels] = {};
    Receive receives[kVxspChannels];
    std::unique_ptr<VXSPStack> stack;
    std::thread reader;
};

}  // namespace

std::unique_ptr<ChipEnd> make_vxsp_chip_end() {
    return std::make_unique<VxspChipEnd>();
}
