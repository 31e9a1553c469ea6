/*
 * Holds the connected links in two parallel arrays of Connection Complete records, ACL and SCO,
 * which share an index with the per-link SCO type, state and flags. Live links are packed at the
 * front below count_. Removing one shifts the later links down and moves current_ to follow them.
 * Every member takes the recursive main_ lock, so members that call one another re-enter it; calls
 * to the sender are made with the lock released, except in SendSco. It also counts the ACL packets
 * queued and completed for each handle, and records each chat character by its queued number so
 * the number still outstanding can be read.
 */
#include "chat/link_table.h"

#include <algorithm>

#include "chat/hci_command_sender.h"
#include "transports/core/transport_facade.h"

// Both arrays hold kMaxLinks records, and every slot starts reset, with no SCO and packet type
// HV1.
CLinkTable::CLinkTable(CHciCommandSender* sender)
    : sender_(sender),
      acl_(new HciConnCompleteEventPdu[kMaxLinks]),
      sco_(new HciConnCompleteEventPdu[kMaxLinks]) {
    for (int i = 0; i < kMaxLinks; ++i)
        ResetEntry(i);
}

CLinkTable::~CLinkTable() {
    delete[] acl_;
    delete[] sco_;
}

// An empty record reads handle 0, which is why sco_recorded_ marks separately whether a slot holds
// a real SCO connection.
void CLinkTable::ResetEntry(int i) {
    acl_[i] = HciConnCompleteEventPdu();
    sco_[i] = HciConnCompleteEventPdu();
    sco_type_[i] = SCO_PACKET_HV1;
    sco_state_[i] = SCO_NONE;
    sco_wanted_[i] = false;
    sco_recorded_[i] = false;
}

// Returns the index of the link the event adds to, or -1. Byte 2 is the status; bytes 3–4 are the
// handle, masked to 12 bits; byte 11 is the link type; bytes 5 onward are the address.
int CLinkTable::AddFromConnectionComplete(const HciEventPdu& event) {
    // A short event reads as zeros past its end, which no link matches.
    if (event.get_u8(2) != 0)
        return -1;
    std::lock_guard<std::recursive_mutex> lock(main_);
    // A handle is one connection: a second Connection Complete for a handle
    // already held would leave a phantom link behind its disconnection.
    uint16_t handle = event.get_u16(3) & 0x0FFF;
    // An SCO attaches to the ACL link with the same address. For example, with address A at index
    // 0, an SCO complete for A on handle 0x11 returns 0. It is refused when no link has that
    // address, when the handle belongs to an ACL link, or when another link's SCO holds it.
    if (event.get_u8(11) == 0) {  // SCO
        int index = FindByAddress(event.get_bdaddr(5));
        if (index < 0 || FindByAclHandle(handle) >= 0)
            return -1;
        int holder = FindByScoHandle(handle);
        if (holder >= 0 && holder != index)
            return -1;
        sco_[index] = HciConnCompleteEventPdu(static_cast<const Pdu&>(event));
        sco_recorded_[index] = true;
        sco_wanted_[index] = true;
        return index;
    }
    // An ACL link is refused when the table is full or the handle is held in either role.
    if (count_ >= kMaxLinks || HoldsHandle(handle))
        return -1;
    acl_[count_] = HciConnCompleteEventPdu(static_cast<const Pdu&>(event));
    // A new connection on a handle used before starts its counts afresh: the
    // old one's last packets will never be completed.
    CountFor(handle) = {handle, 0, 0, {}};
    // The new link takes the slot after the last one.
    return count_++;
}

// Returns true when the handle is a link's SCO: *index names that link, which stays, and only its
// SCO packet type goes back to HV1. Otherwise *index is the ACL link's index, or -1, and that link
// is removed.
bool CLinkTable::RemoveByHandle(const HciEventPdu& event, int* index) {
    uint16_t handle = event.get_u16(3) & 0x0FFF;
    std::lock_guard<std::recursive_mutex> lock(main_);
    int sco = FindByScoHandle(handle);
    if (sco >= 0) {
        *index = sco;
        sco_type_[sco] = SCO_PACKET_HV1;
        return true;
    }
    *index = FindByAclHandle(handle);
    if (*index >= 0)
        RemoveLink(*index);
    return false;
}

// Returns the new count; an index not in use changes nothing. For example, with count 3, removing
// 1 moves slot 2 down to 1 and leaves count 2; a current_ of 2 becomes 1, and a current_ of 1
// becomes -1.
int CLinkTable::RemoveLink(int index) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    if (!InUse(index))
        return count_;
    for (int i = index; i + 1 < count_; ++i) {
        acl_[i] = acl_[i + 1];
        sco_[i] = sco_[i + 1];
        sco_type_[i] = sco_type_[i + 1];
        sco_state_[i] = sco_state_[i + 1];
        sco_wanted_[i] = sco_wanted_[i + 1];
        sco_recorded_[i] = sco_recorded_[i + 1];
    }
    --count_;
    // Clearing the vacated last slot keeps its SCO record and flags from carrying over to the next
    // link appended there, since an add writes only the ACL record.
    ResetEntry(count_);
    if (current_ == index)
        current_ = -1;
    else if (current_ > index)
        --current_;
    return count_;
}

int CLinkTable::FindByAddress(const BdAddr& address) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    for (int i = 0; i < count_; ++i)
        if (acl_[i].get_bdaddr(5).equals(address))
            return i;
    return -1;
}

int CLinkTable::FindByAclHandle(uint16_t handle) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    for (int i = 0; i < count_; ++i)
        if (HandleOf(acl_[i]) == (handle & 0x0FFF))
            return i;
    return -1;
}

int CLinkTable::FindByScoHandle(uint16_t handle) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    // Only recorded SCO connections: an empty record's handle 0 is no handle.
    for (int i = 0; i < count_; ++i)
        if (sco_recorded_[i] && HandleOf(sco_[i]) == (handle & 0x0FFF))
            return i;
    return -1;
}

bool CLinkTable::HoldsHandle(uint16_t handle) {
    return FindByAclHandle(handle) >= 0 || FindByScoHandle(handle) >= 0;
}

void CLinkTable::RemoveAll() {
    std::lock_guard<std::recursive_mutex> lock(main_);
    // Removing from the end needs no shifting.
    while (count_ > 0)
        RemoveLink(count_ - 1);
}

bool CLinkTable::HasSco(int index) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    return InUse(index) && sco_recorded_[index];
}

// Marks the SCO wanted with its packet type and asks the sender to add it on the link's ACL
// handle. A negative index or one at or past kMaxLinks is ignored.
void CLinkTable::AddScoGroup(int index, uint16_t packet_type) {
    if (index < 0)
        return;
    uint16_t handle;
    {
        std::lock_guard<std::recursive_mutex> lock(main_);
        if (index >= kMaxLinks)
            return;
        sco_wanted_[index] = true;
        sco_type_[index] = packet_type;
        handle = HandleOf(acl_[index]);
    }
    // The sender reports to the window; no lock of ours is held meanwhile.
    sender_->AddScoConnection(handle, packet_type);
    std::lock_guard<std::recursive_mutex> lock(main_);
    // The state becomes SCO_ADDED only after the sender call has returned.
    sco_state_[index] = SCO_ADDED;
}

void CLinkTable::ClearScoFlags(int index) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    if (index < 0 || index >= kMaxLinks)
        return;
    sco_state_[index] = SCO_NONE;
    sco_wanted_[index] = false;
}

void CLinkTable::ClearScoWanted(int index) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    if (index < 0 || index >= kMaxLinks)
        return;
    sco_wanted_[index] = false;
}

bool CLinkTable::ReleaseSco(int index) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    if (index >= 0 && index < kMaxLinks) {
        sco_state_[index] = SCO_RELEASED;
        sco_wanted_[index] = false;
    }
    // Answers whether any slot still wants SCO after this one is released; an index out of range
    // still gets that answer.
    return std::any_of(sco_wanted_, sco_wanted_ + kMaxLinks, [](bool w) { return w; });
}

// Splits data into frames of a 3-byte header (the handle's low byte, its high byte, then the piece
// length) followed by the piece. With length 500 and max 200, the pieces are 200, 200 and 100. It
// returns length in every case, including when nothing is sent.
int CLinkTable::SendSco(const uint8_t* data, int length, int index, int max) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    if (index < 0 || index >= kMaxLinks || sco_state_[index] != SCO_ADDED || !data || max <= 0)
        return length;
    max = std::min(max, 255);  // the frame's length field is one byte
    uint16_t handle = HandleOf(sco_[index]);
    uint8_t frame[3 + 255];
    for (int offset = 0; offset < length; offset += max) {
        int piece = std::min(max, length - offset);
        frame[0] = static_cast<uint8_t>(handle);
        frame[1] = static_cast<uint8_t>(handle >> 8);
        frame[2] = static_cast<uint8_t>(piece);
        std::copy(data + offset, data + offset + piece, frame + 3);
        sender_->SendSco(frame, piece + 3, false);
    }
    return length;
}

// If the sender refuses the packet, the count is taken back, so queued counts only packets
// accepted.
bool CLinkTable::SendAcl(uint16_t handle, uint16_t boundary, const uint8_t* data, int length) {
    // Counted before it goes, so that its completion never finds it uncounted.
    CountQueued(handle, 1);
    if (sender_->SendData(handle, boundary, data, length))
        return true;
    CountQueued(handle, -1);
    return false;
}

void CLinkTable::CountQueued(uint16_t handle, int change) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    // Casting through int64_t makes −1 wrap in unsigned arithmetic, which exactly undoes an
    // earlier +1.
    CountFor(handle & 0x0FFF).queued += static_cast<uint64_t>(static_cast<int64_t>(change));
}

// The caller holds main_. An entry is created on first use and kept; with 12-bit handles there can
// be at most 4096 entries.
CLinkTable::AclCount& CLinkTable::CountFor(uint16_t handle) {
    for (AclCount& c : acl_counts_)
        if (c.handle == handle)
            return c;
    // Handles are 12 bits: the list stays bounded whatever the controller says.
    acl_counts_.push_back({handle, 0, 0, {}});
    return acl_counts_.back();
}

uint64_t CLinkTable::AclPacketsQueued(uint16_t handle) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    return CountFor(handle & 0x0FFF).queued;
}

uint64_t CLinkTable::AclPacketsCompleted(uint16_t handle) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    return CountFor(handle & 0x0FFF).completed;
}

// Negative counts are taken as 0, and completed is capped at queued. For example, with 5 queued
// and 3 completed, a count of 4 leaves 5 completed. Packets complete in order, so chat numbers up
// to completed have gone out.
void CLinkTable::OnAclPacketsCompleted(uint16_t handle, int count) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    AclCount& c = CountFor(handle & 0x0FFF);
    // A controller never completes more than it was given.
    c.completed = std::min(c.queued, c.completed + static_cast<uint64_t>(std::max(count, 0)));
    while (!c.chat.empty() && c.chat.front() <= c.completed)
        c.chat.pop_front();
}

uint64_t CLinkTable::ChatPacketsOutstanding(uint16_t handle) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    return CountFor(handle & 0x0FFF).chat.size();
}

// Each character is numbered with the queued count it raises, and stays outstanding until
// completed reaches that number; kMaxChatInFlight caps how many are kept.
bool CLinkTable::SendChatChar(char c, int index) {
    uint16_t handle;
    {
        std::lock_guard<std::recursive_mutex> lock(main_);
        if (!InUse(index))
            return false;
        handle = HandleOf(acl_[index]);
        AclCount& count = CountFor(handle);
        ++count.queued;
        count.chat.push_back(count.queued);
        // Past the bound the oldest is taken as gone out; the newest tell.
        if (count.chat.size() > kMaxChatInFlight)
            count.chat.pop_front();
    }
    if (sender_->SendChatChar(c, index, handle))
        return true;
    std::lock_guard<std::recursive_mutex> lock(main_);
    AclCount& count = CountFor(handle);
    --count.queued;
    // If the sender refuses, queued drops back and the entry is removed only if it is still this
    // character's. For example, with queued back at 7, a back entry of 8 is popped.
    if (!count.chat.empty() && count.chat.back() > count.queued)
        count.chat.pop_back();
    return false;
}

int CLinkTable::AclPacketLength() {
    return sender_->AclPacketLength();
}

// Reads the transport's ACL backlog for the current link's handle; the answer is 0 when no current
// link is in use or there is no transport.
int CLinkTable::PendingAclBytes() {
    uint16_t handle;
    {
        std::lock_guard<std::recursive_mutex> lock(main_);
        if (!InUse(current_))
            return 0;
        handle = HandleOf(acl_[current_]);
    }
    TransportFacade* transport = sender_->Transport();
    return transport ? transport->acl_backlog(handle) : 0;
}

int CLinkTable::Count() {
    std::lock_guard<std::recursive_mutex> lock(main_);
    return count_;
}

uint16_t CLinkTable::AclHandle(int index) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    // The index is checked against kMaxLinks, not count_, so an empty slot answers 0.
    return index >= 0 && index < kMaxLinks ? HandleOf(acl_[index]) : 0;
}

uint16_t CLinkTable::ScoHandle(int index) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    return index >= 0 && index < kMaxLinks ? HandleOf(sco_[index]) : 0;
}

uint8_t CLinkTable::ScoState(int index) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    return index >= 0 && index < kMaxLinks ? sco_state_[index] : SCO_NONE;
}

bool CLinkTable::ScoWanted(int index) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    return index >= 0 && index < kMaxLinks && sco_wanted_[index];
}

uint16_t CLinkTable::ScoPacketType(int index) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    return index >= 0 && index < kMaxLinks ? sco_type_[index] : SCO_PACKET_HV1;
}

void CLinkTable::SetScoPacketType(int index, uint16_t type) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    if (index >= 0 && index < kMaxLinks)
        sco_type_[index] = type;
}

BdAddr CLinkTable::Address(int index) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    return index >= 0 && index < kMaxLinks ? acl_[index].get_bdaddr(5) : BdAddr();
}

int CLinkTable::Current() {
    std::lock_guard<std::recursive_mutex> lock(main_);
    return current_;
}

// The index is stored as given; RemoveLink later moves or clears it.
void CLinkTable::SetCurrent(int index) {
    std::lock_guard<std::recursive_mutex> lock(main_);
    current_ = index;
}
