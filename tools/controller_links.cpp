#include "tools/controller_links.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "packets/hci_command_complete.h"
#include "packets/hci_commands.h"
#include "packets/hci_event_table.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kConnComplete = hci_event_code("Connection Complete");
constexpr uint8_t kSyncConnComplete = hci_event_code("Synchronous Connection Complete");
constexpr uint8_t kDisconnComplete = hci_event_code("Disconnection Complete");
constexpr uint8_t kCommandStatus = hci_event_code("Command Status");
constexpr uint16_t kDisconnect = HciDisconnectCommandPdu::kOpcode;
constexpr uint16_t kReset = HciResetCommandPdu::kOpcode;

uint16_t u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

int left_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ControllerLinks::ControllerLinks()
    : host_parser_(&ControllerLinks::on_host_packet, &ControllerLinks::on_sync_lost, this,
                   H4Side::controller),
      parser_(&ControllerLinks::on_packet, &ControllerLinks::on_sync_lost, this) {}

bool ControllerLinks::is_reset(const uint8_t* packet, size_t length) {
    return length >= 4 && packet[0] == H4_COMMAND && u16(packet + 1) == kReset && packet[3] == 0;
}

void ControllerLinks::on_host_packet(uint8_t type, const uint8_t* packet, int length,
                                     void* context) {
    auto* self = static_cast<ControllerLinks*>(context);
    const uint8_t h4[4] = {type, length > 0 ? packet[0] : uint8_t{0},
                           length > 1 ? packet[1] : uint8_t{0},
                           length > 2 ? packet[2] : uint8_t{0}};
    if (self->host_reset_ < 0 && length == 3 && is_reset(h4, sizeof h4))
        self->host_reset_ = static_cast<long>(self->host_at_);
}

long ControllerLinks::find_reset(const uint8_t* data, size_t length) {
    const bool whole = host_parser_.at_packet_start();
    host_reset_ = -1;
    host_at_ = 0;
    while (host_at_ < length) {
        const size_t n = std::min(static_cast<size_t>(host_parser_.wanted()), length - host_at_);
        std::memcpy(host_parser_.next_buffer(), data + host_at_, n);
        host_at_ += n;  // where the packet completed by this step ends
        host_parser_.consume(static_cast<int>(n));
    }
    // The Reset's four bytes end where it was found.
    if (!whole || host_reset_ < 4)
        return -1;
    return host_reset_ - 4;
}

void ControllerLinks::feed(const uint8_t* data, size_t length) {
    {
        std::lock_guard lock(mutex_);
        parser_.feed(data, length);
    }
    changed_.notify_all();
}

void ControllerLinks::controller_ended() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

std::vector<uint16_t> ControllerLinks::handles() const {
    std::lock_guard lock(mutex_);
    return std::vector<uint16_t>(handles_.begin(), handles_.end());
}

void ControllerLinks::on_packet(uint8_t type, const uint8_t* packet, int length, void* context) {
    if (type == H4_EVENT)
        static_cast<ControllerLinks*>(context)->on_event(packet, length);
}

// Under mutex_, from feed().
void ControllerLinks::on_event(const uint8_t* event, int length) {
    if (length < 2 || event[1] != length - 2)
        return;
    const uint8_t code = event[0];
    const uint8_t* p = event + 2;
    const int n = length - 2;
    switch (code) {
        case kConnComplete:
        case kSyncConnComplete:
            if (n >= 3 && p[0] == 0)
                handles_.insert(u16(p + 1) & 0x0FFF);
            break;
        case kDisconnComplete:
            if (n >= 3 && p[0] == 0)
                handles_.erase(u16(p + 1) & 0x0FFF);
            break;
        case HciCommandCompletePdu::kEventCode:
            // A Reset ends every link without a Disconnection Complete.
            if (n >= 4 && u16(p + 1) == kReset && p[3] == 0)
                handles_.clear();
            break;
        case kCommandStatus:
            if (n >= 4 && u16(p + 2) == kDisconnect && p[0] != 0)
                ++refused_;
            break;
        default:
            break;
    }
}

size_t ControllerLinks::end_all(int controller, int ms, bool read_here) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (uint16_t handle : handles()) {
        const uint8_t command[] = {H4_COMMAND,
                                   static_cast<uint8_t>(kDisconnect & 0xFF),
                                   static_cast<uint8_t>(kDisconnect >> 8),
                                   3,
                                   static_cast<uint8_t>(handle & 0xFF),
                                   static_cast<uint8_t>(handle >> 8),
                                   kReason};
        uint64_t refused;
        {
            std::lock_guard lock(mutex_);
            if (ended_ || !handles_.count(handle))
                continue;
            refused = refused_;
        }
        // One write per command: the emulator takes each read as whole packets.
        if (send(controller, command, sizeof command, MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(sizeof command))
            break;
        // One at a time: the controller may take one command at a time.
        auto done = [&] { return ended_ || !handles_.count(handle) || refused_ != refused; };
        if (!read_here) {
            std::unique_lock lock(mutex_);
            changed_.wait_until(lock, deadline, done);
        } else {
            for (;;) {
                {
                    std::lock_guard lock(mutex_);
                    if (done())
                        break;
                }
                pollfd pfd{controller, POLLIN, 0};
                const int left = left_ms(deadline);
                if (left == 0 || (poll(&pfd, 1, left) < 0 && errno != EINTR))
                    break;
                uint8_t buffer[4096];
                const ssize_t got = recv(controller, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) {
                    feed(buffer, static_cast<size_t>(got));
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    controller_ended();
                }
            }
        }
        if (left_ms(deadline) == 0)
            break;
    }
    std::lock_guard lock(mutex_);
    return handles_.size();
}
