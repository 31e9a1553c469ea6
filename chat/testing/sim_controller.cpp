/*
 * Simulates HCI controllers that share one SimAir. Each controller joins the air, and the
 * commands, ACL and SCO packets its host sends are acted on under the air's mutex. The effects on
 * this controller and on others come back to each host as HCI events. Inquiry lists the other
 * controllers whose scan bit 0x01 is set. Create Connection pages a target that needs bit 0x02 and
 * auto-accept, and both ends then keep a Link holding their own handle and the peer's. Data on a
 * link is handed to the peer's receive_data. Each ACL packet is answered with a Number Of
 * Completed Packets event unless completions are held. SimControllerConfig creates the transport
 * and tracks its live controller through a shared record.
 */
#include "chat/testing/sim_controller.h"

#include <algorithm>

#include "packets/hci_command_complete.h"
#include "packets/hci_commands.h"
#include "packets/hci_event_table.h"
#include "transports/core/transport_status.h"

namespace {

constexpr uint8_t kInquiryComplete = hci_event_code("Inquiry Complete");
constexpr uint8_t kInquiryResult = hci_event_code("Inquiry Result");
constexpr uint8_t kConnectionComplete = hci_event_code("Connection Complete");
constexpr uint8_t kConnectionRequest = hci_event_code("Connection Request");
constexpr uint8_t kDisconnectionComplete = hci_event_code("Disconnection Complete");
constexpr uint8_t kCommandStatus = hci_event_code("Command Status");
constexpr uint8_t kCompletedPackets = hci_event_code("Number Of Completed Packets");
constexpr uint8_t kPacketTypeChanged = hci_event_code("Connection Packet Type Changed");

// Little-endian: low byte first.
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
// Six bytes: the three LAP bytes low first, then UAP, then NAP low first. The addr lambda in
// command reads the same layout back.
void put_addr(std::vector<uint8_t>& v, const BdAddr& a) {
    v.push_back(static_cast<uint8_t>(a.lap()));
    v.push_back(static_cast<uint8_t>(a.lap() >> 8));
    v.push_back(static_cast<uint8_t>(a.lap() >> 16));
    v.push_back(a.uap());
    put16(v, a.nap());
}

}  // namespace

void SimAir::join(SimController* c) {
    std::lock_guard<std::mutex> lock(mutex);
    controllers_.push_back(c);
}

// The caller must already hold the air's mutex.
void SimAir::leave_locked(SimController* c) {
    controllers_.erase(std::remove(controllers_.begin(), controllers_.end(), c),
                       controllers_.end());
}

// Takes no lock. Each caller holds the air's mutex.
SimController* SimAir::find(const BdAddr& address) {
    for (SimController* c : controllers_)
        if (c->address().equals(address))
            return c;
    return nullptr;
}

std::vector<SimController*> SimAir::others(SimController* self) {
    std::vector<SimController*> out;
    for (SimController* c : controllers_)
        if (c != self)
            out.push_back(c);
    return out;
}

SimController::SimController(TransportSinks* sinks, std::shared_ptr<SimAir> air,
                             const SimOptions& options)
    : Transport("SimController", false, sinks),
      air_(std::move(air)),
      options_(options),
      next_handle_(options.first_handle) {
    air_->join(this);
}

// Each peer that still holds a link to this controller gets a Disconnection Complete for its own
// handle. This controller then leaves the air, so later lookups miss it.
SimController::~SimController() {
    // Whoever is linked to us sees the link go, as when a device is switched off.
    std::lock_guard<std::mutex> lock(air_->mutex);
    for (const Link& link : links_)
        if (SimController* peer = air_->find(link.peer))
            peer->hang_up(link.peer_handle, 0x13);
    links_.clear();
    air_->leave_locked(this);
}

// Drops this side's links without any event, so the peers keep theirs.
void SimController::forget_links() {
    std::lock_guard<std::mutex> lock(air_->mutex);
    links_.clear();
}

void SimController::lose_port() {
    report_status(TRANSPORT_STATUS_STREAM_ERROR);
}

void SimController::port_back() {
    report_status(TRANSPORT_STATUS_PORT_BACK);
}

std::vector<Pdu> SimController::sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

// Taken under the air's mutex so the injected bytes cannot interleave with events produced by
// another controller's send.
void SimController::inject(int channel, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(air_->mutex);
    deliver(channel, bytes.data(), static_cast<int>(bytes.size()));
}

// Every packet is logged before it is acted on, whatever its channel. The air's mutex then
// serialises the handling across all controllers, and raise_sent runs after both locks are
// released.
void SimController::send(const Pdu& packet) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(packet);
    }
    {
        std::lock_guard<std::mutex> lock(air_->mutex);
        switch (packet.channel()) {
            case 2:
                vxcmd(packet);
                break;
            case 5:
                command(packet);
                break;
            case 6:
                acl(packet);
                break;
            case 7:
                sco(packet);
                break;
            default:
                break;
        }
    }
    raise_sent();
}

void SimController::event(uint8_t code, const std::vector<uint8_t>& params) {
    // Event layout: code, then the parameter count as one byte, then the parameters.
    std::vector<uint8_t> bytes{code, static_cast<uint8_t>(params.size())};
    bytes.insert(bytes.end(), params.begin(), params.end());
    deliver(5, bytes.data(), static_cast<int>(bytes.size()));
}

void SimController::command_complete(uint16_t opcode, std::vector<uint8_t> returns) {
    // Parameters: 1, then the opcode low byte first, then the return values, whose first byte is
    // the status. For example, answering opcode 0x0C1A with {0} gives {1, 0x1A, 0x0C, 0}.
    std::vector<uint8_t> p{1};
    put16(p, opcode);
    p.insert(p.end(), returns.begin(), returns.end());
    event(HciCommandCompletePdu::kEventCode, p);
}

void SimController::command_status(uint16_t opcode, uint8_t status) {
    // Unlike Command Complete, the status comes first, then 1, then the opcode.
    std::vector<uint8_t> p{status, 1};
    put16(p, opcode);
    event(kCommandStatus, p);
}

void SimController::connection_complete(uint8_t status, uint16_t handle, const BdAddr& peer,
                                        uint8_t type) {
    std::vector<uint8_t> p{status};
    put16(p, handle);
    put_addr(p, peer);
    // Callers pass 1 for ACL links and 0 for SCO links.
    p.push_back(type);
    p.push_back(0);
    event(kConnectionComplete, p);
}

// Completions still flow for the next packets ACL packets, and holding starts on the packet after
// that. With packets=2, the first two packets get events and the third switches holding on and is
// held.
void SimController::hold_completed_packets_after(int packets) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_completed_ = false;
    completions_before_hold_ = packets;
}

// Either call cancels a pending countdown from hold_completed_packets_after. On release, one event
// is sent per handle carrying the summed count, but only for handles that still have a link.
void SimController::hold_completed_packets(bool hold) {
    std::map<uint16_t, uint16_t> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        completions_before_hold_ = -1;
        hold_completed_ = hold;
        if (hold)
            return;
        taken.swap(held_completions_);
    }
    // The links are looked up under the air's lock: the host's commands end
    // them on the transport's thread.
    std::vector<std::pair<uint16_t, uint16_t>> held;
    {
        std::lock_guard<std::mutex> lock(air_->mutex);
        for (const auto& [handle, count] : taken)
            if (find_link(handle))
                held.emplace_back(handle, count);
    }
    for (const auto& [handle, count] : held) {
        std::vector<uint8_t> p{1};
        put16(p, handle);
        put16(p, count);
        event(kCompletedPackets, p);
    }
}

// Only the low 12 bits are compared, so the flag bits of an ACL header word do not affect the
// match.
SimController::Link* SimController::find_link(uint16_t handle) {
    for (Link& link : links_)
        if (link.handle == (handle & 0x0FFF))
            return &link;
    return nullptr;
}

// Handles count up from first_handle, masked to 12 bits. first_handle 0x10 gives 0x10, 0x11, and
// so on. ACL and SCO links draw from the same counter.
uint16_t SimController::new_handle() {
    return next_handle_++ & 0x0FFF;
}

// While deferring is on, command queues the packets. Turning it off replays them in order under
// the air's mutex, so they are answered as if just sent.
void SimController::defer_command_answers(bool defer) {
    std::lock_guard<std::mutex> lock(air_->mutex);
    defer_commands_ = defer;
    if (defer)
        return;
    std::vector<Pdu> waiting;
    waiting.swap(deferred_);
    for (const Pdu& packet : waiting)
        command(packet);
}

void SimController::command(const Pdu& packet) {
    // Packets shorter than 3 bytes are dropped, as is every packet while hold_commands_ is set.
    // Parameters start at byte 3, after the opcode and the length byte.
    if (packet.size() < 3 || hold_commands_)
        return;
    if (defer_commands_) {
        deferred_.push_back(packet);
        return;
    }
    uint16_t opcode = packet.get_u16(0);
    auto u8 = [&](uint32_t i) { return packet.get_u8(3 + i); };
    auto u16 = [&](uint32_t i) { return packet.get_u16(3 + i); };
    auto addr = [&](uint32_t i) {
        BdAddr a;
        a.set(packet.get_u16(3 + i + 4), packet.get_u8(3 + i + 3),
              packet.get_u8(3 + i) | (packet.get_u8(3 + i + 1) << 8) |
                  (packet.get_u8(3 + i + 2) << 16));
        return a;
    };
    switch (opcode) {
        case HciInquiryCommandPdu::kOpcode: {  // Inquiry
            // Command Status comes first, then one Inquiry Result for each other controller with
            // scan bit 0x01 set, then Inquiry Complete at once.
            command_status(opcode, 0);
            for (SimController* other : air_->others(this)) {
                if (!(other->scan_enable_ & 1))
                    continue;
                std::vector<uint8_t> p{1};
                put_addr(p, other->address());
                p.insert(p.end(), {1, 0, 0, 0x04, 0x02, 0x5A});
                put16(p, 0x1234);
                event(kInquiryResult, p);
            }
            event(kInquiryComplete, {0});
            break;
        }
        case HciInquiryCancelCommandPdu::kOpcode:
            command_complete(opcode, {0});
            break;
        case HciCreateConnectionCommandPdu::kOpcode: {  // Create Connection
            // page runs on the target synchronously, so the target's host gets its Connection
            // Complete before this one. A failed page still uses up the drawn handle and reports
            // status 0x04 with handle 0.
            command_status(opcode, 0);
            BdAddr target = addr(0);
            SimController* other = air_->find(target);
            uint16_t handle = new_handle();
            uint16_t peer_handle = 0;
            if (other && other != this && other->page(this, handle, &peer_handle)) {
                links_.push_back({handle, peer_handle, target, false, handle});
                connection_complete(0, handle, target, 1);
            } else {
                connection_complete(0x04, 0, target, 1);  // page timeout
            }
            break;
        }
        case HciDisconnectCommandPdu::kOpcode: {  // Disconnect
            Link* link = find_link(u16(0));
            // With take_unknown_disconnects_ set, an unknown handle gets a success status and a
            // fixed Disconnection Complete instead of status 0x02.
            if (!link && take_unknown_disconnects_) {
                command_status(opcode, 0);
                event(kDisconnectionComplete, {0x02, 0, 0, 0x16});
                break;
            }
            if (!link) {
                command_status(opcode, 0x02);
                break;
            }
            command_status(opcode, 0);
            uint8_t reason = u8(2);
            // The link is copied because hang_up erases it from links_, which invalidates link.
            Link gone = *link;
            SimController* peer = air_->find(gone.peer);
            // An ACL link takes its SCO connection with it.
            if (!gone.sco) {
                std::vector<Link> scos;
                for (const Link& l : links_)
                    if (l.sco && l.acl_handle == gone.handle)
                        scos.push_back(l);
                for (const Link& s : scos) {
                    hang_up(s.handle, 0x16);
                    if (peer)
                        peer->hang_up(s.peer_handle, reason);
                }
            }
            hang_up(gone.handle, 0x16);
            if (peer)
                peer->hang_up(gone.peer_handle, reason);
            break;
        }
        case HciAddScoConnectionCommandPdu::kOpcode: {  // Add SCO Connection
            Link* link = find_link(u16(0));
            // Only an existing ACL link whose peer is still on the air can carry SCO. The request
            // then waits in the peer's pending_sco_ until it is accepted.
            SimController* peer = link && !link->sco ? air_->find(link->peer) : nullptr;
            if (!peer) {
                command_status(opcode, 0x02);
                break;
            }
            command_status(opcode, 0);
            peer->sco_request(this, link->handle, link->peer_handle);
            break;
        }
        case HciAcceptConnectionReqCommandPdu::kOpcode: {  // Accept Connection Request
            // The request is matched by the address in the parameters, and the requester must
            // still be on the air. Each side draws its own handle, and each side's SCO link keeps
            // that side's ACL handle, so a later Disconnect of either ACL link finds it. This
            // host's Connection Complete goes out first.
            BdAddr from = addr(0);
            auto it =
                std::find_if(pending_sco_.begin(), pending_sco_.end(),
                             [&](const PendingSco& p) { return p.from->address().equals(from); });
            if (it == pending_sco_.end() || !air_->find(from)) {
                command_status(opcode, 0x02);
                break;
            }
            PendingSco request = *it;
            pending_sco_.erase(it);
            command_status(opcode, 0);
            uint16_t handle = new_handle();
            uint16_t peer_handle = request.from->new_handle();
            links_.push_back({handle, peer_handle, from, true, request.acl_handle});
            request.from->sco_accepted(peer_handle, handle, request.from_handle, address());
            connection_complete(0, handle, from, 0);
            request.from->connection_complete(0, peer_handle, address(), 0);
            break;
        }
        case HciChangeConnPktTypeCommandPdu::kOpcode: {  // Change Connection Packet Type
            // Echoes the handle and the requested packet type back with status 0.
            command_status(opcode, 0);
            std::vector<uint8_t> p{0};
            put16(p, u16(0));
            put16(p, u16(2));
            event(kPacketTypeChanged, p);
            break;
        }
        case HciWriteLinkPolicySettingsCommandPdu::kOpcode: {  // Write Link Policy Settings
            std::vector<uint8_t> r{0};
            put16(r, u16(0));
            command_complete(opcode, r);
            break;
        }
        case HciSetEventFilterCommandPdu::kOpcode:  // Set Event Filter: connection setup, all
                                                    // devices, auto-accept
            if (u8(0) == 0)
                auto_accept_ = false;
            else if (u8(0) == 2)
                auto_accept_ = u8(2) != 0;
            command_complete(opcode, {0});
            break;
        case HciWriteScanEnableCommandPdu::kOpcode:
            // The raw byte is stored. Inquiry tests bit 0x01 of it, and page tests bit 0x02.
            scan_enable_ = u8(0);
            command_complete(opcode, {0});
            break;
        case HciResetCommandPdu::kOpcode: {
            // The connections go without an event here; each peer's link
            // times out.
            for (const Link& link : links_)
                if (SimController* peer = air_->find(link.peer))
                    peer->hang_up(link.peer_handle, 0x08);
            links_.clear();
            pending_sco_.clear();
            // With scanning and auto-accept off, the controller is neither found nor connectable
            // until its host sets them again.
            scan_enable_ = 0;
            auto_accept_ = false;
            command_complete(opcode, {0});
            break;
        }
        case HciWritePagescanActivityCommandPdu::kOpcode:
        case HciWriteInquiryscanActivityCommandPdu::kOpcode:
        case HciWriteVoiceSettingCommandPdu::kOpcode:
            command_complete(opcode, {0});
            break;
        case HciReadBufferSizeCommandPdu::kOpcode: {
            // Reports the ACL length and packet count and the SCO length from options_. The SCO
            // packet count is fixed at 8.
            std::vector<uint8_t> r{0};
            put16(r, options_.acl_packet_length);
            r.push_back(options_.sco_packet_length);
            put16(r, options_.acl_packets);
            put16(r, 8);
            command_complete(opcode, r);
            break;
        }
        case HciReadBdAddrCommandPdu::kOpcode: {
            std::vector<uint8_t> r{0};
            put_addr(r, address());
            command_complete(opcode, r);
            break;
        }
        default:
            // Any opcode not handled above gets Command Status 0x01.
            command_status(opcode, 0x01);
            break;  // unknown command
    }
}

// Refuses unless scan bit 0x02 is set and auto-accept is on. On success it draws its own handle,
// records a link back to from, and tells its own host.
bool SimController::page(SimController* from, uint16_t from_handle, uint16_t* handle) {
    if (!(scan_enable_ & 2) || !auto_accept_)
        return false;
    *handle = new_handle();
    links_.push_back({*handle, from_handle, from->address(), false, *handle});
    connection_complete(0, *handle, from->address(), 1);
    return true;
}

// Sends no event when no link has this handle, so repeated hang-ups produce one Disconnection
// Complete.
void SimController::hang_up(uint16_t handle, uint8_t reason) {
    auto it = std::find_if(links_.begin(), links_.end(),
                           [&](const Link& l) { return l.handle == handle; });
    if (it == links_.end())
        return;
    links_.erase(it);
    std::vector<uint8_t> p{0};
    put16(p, handle);
    p.push_back(reason);
    event(kDisconnectionComplete, p);
}

void SimController::sco_request(SimController* from, uint16_t from_handle, uint16_t acl_handle) {
    // Records the requester, the requester's ACL handle and this side's handle for the same ACL
    // link.
    pending_sco_.push_back({from, from_handle, acl_handle});
    std::vector<uint8_t> p;
    put_addr(p, from->address());
    p.insert(p.end(), {0x04, 0x02, 0x5A, 0});  // class of device, link type SCO
    event(kConnectionRequest, p);
}

void SimController::sco_accepted(uint16_t handle, uint16_t peer_handle, uint16_t acl_handle,
                                 const BdAddr& peer) {
    // No event here. The accepting side sends this host its Connection Complete right after.
    links_.push_back({handle, peer_handle, peer, true, acl_handle});
}

void SimController::receive_data(int channel, uint16_t handle, const uint8_t* data, int length,
                                 uint16_t flags) {
    std::vector<uint8_t> bytes;
    // The flags are ORed into the handle word, so handle 0x40 with flags 0x2000 gives 0x2040. ACL
    // headers carry a two-byte length, and SCO headers a one-byte length.
    put16(bytes, static_cast<uint16_t>(handle | flags));
    if (channel == 6)
        put16(bytes, static_cast<uint16_t>(length));
    else
        bytes.push_back(static_cast<uint8_t>(length));
    bytes.insert(bytes.end(), data, data + length);
    deliver(channel, bytes.data(), static_cast<int>(bytes.size()));
}

void SimController::acl(const Pdu& packet) {
    if (packet.size() < 4)
        return;
    uint16_t handle = packet.get_u16(0) & 0x0FFF;
    Link* link = find_link(handle);
    if (!link || link->sco)
        return;
    // The header's length is capped to the bytes actually present. A header that says 100 with 30
    // bytes following sends 30. A completion is still counted when the peer has left the air.
    int length = std::min<int>(packet.get_u16(2), static_cast<int>(packet.size()) - 4);
    if (SimController* peer = air_->find(link->peer))
        peer->receive_data(6, link->peer_handle, packet.data() + 4, length,
                           packet.get_u16(0) & 0x3000);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once the countdown reaches zero, the next packet switches holding on. Held counts add up
        // per handle until release.
        if (completions_before_hold_ == 0) {
            completions_before_hold_ = -1;
            hold_completed_ = true;
        } else if (completions_before_hold_ > 0) {
            --completions_before_hold_;
        }
        if (hold_completed_) {
            ++held_completions_[handle];
            return;
        }
    }
    std::vector<uint8_t> p{1};
    put16(p, handle);
    put16(p, 1);
    event(kCompletedPackets, p);
}

void SimController::sco(const Pdu& packet) {
    if (packet.size() < 3)
        return;
    Link* link = find_link(packet.get_u16(0) & 0x0FFF);
    if (!link || !link->sco)
        return;
    // One-byte length, capped the same way as for ACL. SCO packets produce no completion events.
    int length = std::min<int>(packet.get_u8(2), static_cast<int>(packet.size()) - 3);
    if (SimController* peer = air_->find(link->peer))
        peer->receive_data(7, link->peer_handle, packet.data() + 3, length, 0);
}

void SimController::vxcmd(const Pdu& packet) {
    // A persistent-store read of the SCO routing key: SCO goes over HCI.
    if (!options_.answer_sco_routing || packet.size() < 18 || packet.get_u16(0) != 0 ||
        packet.get_u16(6) != 0x7003 || packet.get_u16(10) != 0x01AB)
        return;
    // The reply echoes the request with its first byte set to 1 and bytes 16 and 17 zeroed. Any
    // other packet on channel 2 gets no answer.
    std::vector<uint8_t> reply(packet.data(), packet.data() + packet.size());
    reply[0] = 1;
    if (reply.size() >= 18)
        reply[16] = reply[17] = 0;
    deliver(2, reply.data(), static_cast<int>(reply.size()));
}

SimControllerConfig::SimControllerConfig(std::shared_ptr<SimAir> air, const SimOptions& options,
                                         const wchar_t* name)
    : TransportConfig(false),
      air_(std::move(air)),
      options_(options),
      name_(name),
      shared_(std::make_shared<Shared>()) {}

TransportConfig* SimControllerConfig::clone() const {
    return new SimControllerConfig(air_, options_, name_.c_str());
}

Transport* SimControllerConfig::create_transport(TransportSinks* sinks) {
    // On destruction, a Tracked controller clears the shared pointer only while that pointer still
    // names it. An older controller that dies after a newer one was created therefore leaves the
    // newer pointer in place.
    struct Tracked : SimController {
        Tracked(TransportSinks* s, std::shared_ptr<SimAir> a, const SimOptions& o,
                std::shared_ptr<Shared> sh)
            : SimController(s, std::move(a), o), shared(std::move(sh)) {}
        ~Tracked() override {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->controller == this)
                shared->controller = nullptr;
        }
        std::shared_ptr<Shared> shared;
    };
    auto* controller = new Tracked(sinks, air_, options_, shared_);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->controller = controller;
    return controller;
}

// Null before any transport is created and after the latest one is destroyed.
SimController* SimControllerConfig::controller() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->controller;
}
