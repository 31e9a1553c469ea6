// The chip's side of H5 for virtual-controllers: a controller-side H5 stack
// on the host end, HCI relayed as H4 to and from the emulated controller.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "tools/chip_end.h"
#include "tools/controller_drain.h"
#include "tools/controller_links.h"
#include "transports/core/transport_status.h"
#include "transports/devices/byte_stream.h"
#include "transports/devices/fd_device.h"
#include "transports/devices/h4_parser.h"
#include "transports/h5/testing/h5_controller_stack.h"

namespace {

constexpr int kChipWindow = 7;

class H5ChipEnd : public ChipEnd, public H5StackCallbacks {
  public:
    ~H5ChipEnd() override {
        if (stop_fd >= 0) {
            uint64_t one = 1;
            (void)!write(stop_fd, &one, sizeof one);
        }
        if (reader.joinable())
            reader.join();
        stack.reset();
        if (stream)
            release(stream);
        if (stop_fd >= 0)
            close(stop_fd);
    }

    bool start(int host, int controller_fd, int finished_fd) override {
        controller = controller_fd;
        finished = finished_fd;
        // The stream closes what it is given; the tool keeps its own descriptor.
        const int host_copy = dup(host);
        stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (host_copy < 0 || stop_fd < 0) {
            if (host_copy >= 0)
                close(host_copy);
            return false;
        }
        stream = new ByteStream(new FdDevice(host_copy, "h5-host"));
        add_ref(stream);
        stack = std::make_unique<H5ControllerStack>(stream, this, kChipWindow);
        if (!stack->start())
            return false;
        reader = std::thread([this] { read_controller(); });
        return true;
    }

    // From the host, on the stack's thread: to the controller as H4.
    void packet_received_hci(Pdu& p) override { to_controller(H4_COMMAND, p); }
    void packet_received_acl(Pdu& p) override { to_controller(H4_ACL, p); }
    void packet_received_sco(Pdu& p) override { to_controller(H4_SCO, p); }
    void status(int code) override {
        if (code == TRANSPORT_STATUS_STREAM_ERROR)
            finish();
    }

  private:
    void finish() {
        if (ended.exchange(true))
            return;
        uint64_t one = 1;
        (void)!write(finished, &one, sizeof one);
    }

    void to_controller(uint8_t type, const Pdu& p) {
        if (ended)
            return;
        // One write per packet: the emulator takes each read as whole packets.
        out.assign(1, type);
        out.insert(out.end(), p.data(), p.data() + p.size());
        // The emulator would forget the links at a Reset without a word to
        // the peers: they end first.
        if (links && ControllerLinks::is_reset(out.data(), out.size()))
            links->end_all(controller, ControllerLinks::kEndMs, false);
        if (!write_all(out.data(), out.size()))
            finish();
    }

    bool write_all(const uint8_t* data, size_t length) {
        while (length > 0) {
            ssize_t n = send(controller, data, length, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                length -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            pollfd p{controller, POLLOUT, 0};
            if (poll(&p, 1, 5000) <= 0)
                return false;
        }
        return true;
    }

    static void on_packet(uint8_t type, const uint8_t* packet, int length, void* context) {
        auto* self = static_cast<H5ChipEnd*>(context);
        const int channel = type == H4_ACL   ? PDU_CHANNEL_ACL
                            : type == H4_SCO ? PDU_CHANNEL_SCO
                                             : PDU_CHANNEL_HCI;
        // Before the host has brought the link up there is nobody to tell.
        self->stack->send(Pdu(channel, packet, static_cast<uint32_t>(length)));
    }
    static void on_sync_lost(void*) {}

    // From the controller, on a thread of its own: to the host over H5.
    void read_controller() {
        H4Parser parser(&H5ChipEnd::on_packet, &H5ChipEnd::on_sync_lost, this);
        // The link to the host may hold this thread up; the drain goes on.
        ControllerDrain drain;
        std::vector<uint8_t> bytes;
        for (bool open = drain.start(controller, links); open;) {
            pollfd p[2] = {{drain.wake_fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                break;
            if (p[1].revents)
                return;
            if (!p[0].revents)
                continue;
            bytes.clear();
            open = drain.take(bytes);
            parser.feed(bytes.data(), bytes.size());
        }
        finish();
    }

    int controller = -1;
    int finished = -1;
    int stop_fd = -1;
    std::atomic<bool> ended{false};
    ByteStream* stream = nullptr;
    std::unique_ptr<H5ControllerStack> stack;
    std::thread reader;
    std::vector<uint8_t> out;  // the stack's thread only
};

}  // namespace

std::unique_ptr<ChipEnd> make_h5_chip_end() {
    return std::make_unique<H5ChipEnd>();
}
