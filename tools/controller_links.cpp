/*
 * Follows which links a controller holds by parsing the H4 bytes it sends, and ends them all with
 * Disconnect commands. Skim reassembles H4 packets from arbitrary chunks, keeping whole command
 * and event packets but only the headers of other packets. feed() runs the controller's bytes
 * through skim_ under mutex_ and updates handles_ and refused_ from its events, then notifies
 * changed_. find_reset() runs host bytes through a separate host_skim_ to locate a Reset.
 * end_all() waits on changed_ for another thread's feed(), or with read_here reads the controller
 * itself.
 */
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

// Little-endian, as HCI fields are: bytes 0x05 0x00 give 5.
uint16_t u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Milliseconds to the deadline, never negative, so 0 means it has passed.
int left_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Keeps its place across calls: a null info_ means the next byte is a packet type, otherwise
// header_have_ and payload_left_ say how much of the current packet is still to come, so a packet
// split over many chunks still completes exactly once.
template <class OnPacket>
void ControllerLinks::Skim::feed(const uint8_t* data, size_t length, OnPacket&& on_packet) {
    size_t i = 0;
    while (i < length) {
        if (info_ == nullptr) {
            const uint8_t type = data[i++];
            if (!H4Parser::accepts(side_, type))
                continue;  // out of step: the next byte is read as a type
            info_ = H4Parser::type_info(type);
            header_have_ = 0;
            // Payloads of other types are counted and skipped, not stored, so large data is never
            // copied here.
            keep_ = type == H4_COMMAND || type == H4_EVENT;
            packet_.assign(1, type);
            continue;
        }
        if (header_have_ < info_->header) {
            const size_t n = std::min<size_t>(length - i, info_->header - header_have_);
            packet_.insert(packet_.end(), data + i, data + i + n);
            i += n;
            header_have_ += n;
            if (header_have_ < info_->header)
                continue;
            const uint8_t* header = packet_.data() + 1;
            // The payload length sits length_at bytes into the header, as one byte or two
            // little-endian ones; a zero length completes the packet at once below.
            payload_left_ = header[info_->length_at];
            if (info_->length_size == 2)
                payload_left_ |= static_cast<size_t>(header[info_->length_at + 1]) << 8;
        } else {
            const size_t n = std::min(length - i, payload_left_);
            if (keep_)
                packet_.insert(packet_.end(), data + i, data + i + n);
            i += n;
            payload_left_ -= n;
        }
        if (payload_left_ == 0) {
            // The third argument is the offset in this chunk just past the packet, which
            // find_reset uses to place the Reset.
            if (keep_)
                on_packet(packet_.data(), packet_.size(), i);
            info_ = nullptr;
        }
    }
}

bool ControllerLinks::is_reset(const uint8_t* packet, size_t length) {
    // Type byte, two opcode bytes and a zero parameter length: four bytes in all.
    return length == 4 && packet[0] == H4_COMMAND && u16(packet + 1) == kReset && packet[3] == 0;
}

long ControllerLinks::find_reset(const uint8_t* data, size_t length) {
    // Offsets only mean something when this chunk began at a packet boundary; a Reset that began
    // in an earlier chunk gives an end below 4 and so -1. Example: a 7-byte command then a Reset
    // give end 11, so the Reset starts at 7.
    const bool whole = host_skim_.at_packet_start();
    long end = -1;
    host_skim_.feed(data, length, [&](const uint8_t* packet, size_t n, size_t after) {
        if (end < 0 && is_reset(packet, n))
            end = static_cast<long>(after);
    });
    // The Reset's four bytes end where it was found.
    return whole && end >= 4 ? end - 4 : -1;
}

void ControllerLinks::feed(const uint8_t* data, size_t length) {
    {
        std::lock_guard lock(mutex_);
        // Only events change the links; the H4 type byte is dropped before on_event.
        skim_.feed(data, length, [this](const uint8_t* packet, size_t n, size_t) {
            if (packet[0] == H4_EVENT)
                on_event(packet + 1, n - 1);
        });
    }
    // Wakes the waits in end_all after every chunk, whether or not anything changed; each rechecks
    // its own condition.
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

// Under mutex_, from feed().
void ControllerLinks::on_event(const uint8_t* event, size_t length) {
    // The parameter length byte must match the bytes given, else the event is ignored.
    if (length < 2 || event[1] != length - 2)
        return;
    const uint8_t code = event[0];
    const uint8_t* p = event + 2;
    const size_t n = length - 2;
    switch (code) {
        case kConnComplete:
        case kSyncConnComplete:
            // Only a successful completion adds a link; the top four bits of the handle field are
            // flags, hence the 0x0FFF mask.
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
            // A Command Status for Disconnect with a nonzero status is a refusal; end_all watches
            // this count to stop waiting on that handle.
            if (n >= 4 && u16(p + 2) == kDisconnect && p[0] != 0)
                ++refused_;
            break;
        default:
            break;
    }
}

size_t ControllerLinks::end_all(int controller, int ms, bool read_here) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // handles() returns a copy, so links that end while this loops are skipped at the check below.
    for (uint16_t handle : handles()) {
        HciDisconnectCommandPdu disconnect;
        disconnect.set_connection_handle(handle);
        disconnect.set_reason(kReason);
        std::vector<uint8_t> command{H4_COMMAND};
        command.insert(command.end(), disconnect.data(), disconnect.data() + disconnect.size());
        uint64_t refused;
        {
            std::lock_guard lock(mutex_);
            if (ended_ || !handles_.count(handle))
                continue;
            // The count before sending; any change afterwards ends the wait as a refusal.
            refused = refused_;
        }
        // One write per command: the emulator takes each read as whole packets.
        if (send(controller, command.data(), command.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(command.size()))
            break;
        // One at a time: the controller may take one command at a time.
        auto done = [&] { return ended_ || !handles_.count(handle) || refused_ != refused; };
        // Here another thread must be feeding the controller's bytes, or this waits until the
        // deadline.
        if (!read_here) {
            std::unique_lock lock(mutex_);
            changed_.wait_until(lock, deadline, done);
        } else {
            // With read_here the bytes read go only to feed(), for when nobody else reads the
            // controller.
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
                    // End of file or a hard error counts as the controller ending, which ends
                    // every wait.
                    controller_ended();
                }
            }
        }
        // ms bounds the whole call, not each handle; once it runs out, the remaining handles get
        // no Disconnect.
        if (left_ms(deadline) == 0)
            break;
    }
    std::lock_guard lock(mutex_);
    // The links still open; zero when all have ended.
    return handles_.size();
}
