/*
 * Builds HCI commands from word arrays, in which word 0 counts the words including itself and word
 * 1 is the opcode. It hands them to the transport and then tells the notification callback what
 * went out. Fixed commands are built by Command in the shared words_ array under mutex_, while
 * Send takes the caller's array. Both encode and send under that lock through SendLocked, then
 * report afterwards through Report and Notify without holding it. The Read_Buffer_Size answer is
 * kept apart under answer_mutex_ for AclPacketLength, and ACL and SCO data go straight to the
 * transport.
 */
#include "chat/hci_command_sender.h"

#include <algorithm>
#include <cstring>

#include "packets/hci_commands.h"
#include "packets/hci_data.h"
#include "packets/hci_encode.h"
#include "transports/core/transport_facade.h"

namespace {
// Longest word array any command here or from the commands dialog needs.
constexpr int kShownWords = 300;
// Commands waiting for the controller's credit. A controller that stops
// answering would otherwise collect every command made for a flood of its
// own events.
constexpr int kMaxQueuedCommands = 64;
constexpr int kScratchSize = 256;
}  // namespace

// The scratch buffer starts zeroed; only SendChatChar writes it.
CHciCommandSender::CHciCommandSender() : scratch_(new uint8_t[kScratchSize]()) {}

CHciCommandSender::~CHciCommandSender() {
    delete[] scratch_;
    delete[] words_;
}

void CHciCommandSender::SetNotify(void* user, NotifyCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    user_ = user;
    callback_ = callback;
}

void CHciCommandSender::SetTransport(TransportFacade* transport) {
    transport_ = transport;
}

// Grows only, so capacity_ is the largest count asked for so far; the fill also clears words a
// longer earlier command left behind.
void CHciCommandSender::Reserve(int n) {
    if (n > capacity_) {
        delete[] words_;
        words_ = new int32_t[n + 1];
        capacity_ = n;
    }
    std::fill(words_, words_ + capacity_ + 1, 0);
}

bool CHciCommandSender::SendLocked(const int32_t* words, int32_t* shown, int capacity) {
    // The report shows exactly the words that were encoded.
    int count = std::clamp<int32_t>(words[0], 0, capacity);
    // count is clamped to 0..capacity above, so a negative word 0 shows nothing and shown never
    // runs past its kShownWords words.
    for (int i = 0; i < count; ++i)
        shown[i] = words[i];
    if (count == 0)
        shown[0] = 0;
    std::unique_ptr<HciCommandPdu> packet = hci_encode_command(words);
    if (!packet || !transport_)
        return false;
    // Checked after encoding: a lost port or a full queue zeros shown[0] so Report stays silent,
    // while quiet_ below still sends but zeros it as well.
    if (port_lost_ || transport_->queued(PDU_CHANNEL_HCI) >= kMaxQueuedCommands) {
        shown[0] = 0;  // dropped: not reported as sent
        return false;
    }
    if (quiet_)
        shown[0] = 0;
    return transport_->send(*packet, true);
}

// Copies user and callback under the lock so a concurrent SetNotify cannot split the pair, then
// calls without the lock held.
void CHciCommandSender::Notify(NotifyKind kind, intptr_t data, bool post) {
    void* user;
    NotifyCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        user = user_;
        callback = callback_;
    }
    if (callback)
        callback(user, kind.category, kind.type, 0, data, post);
}

void CHciCommandSender::Report(const int32_t* shown) {
    // shown[0] of 0 marks a command that is not to be reported.
    if (shown[0] != 0)
        Notify(NOTIFY_COMMAND_SENT, pointer_data(NOTIFY_COMMAND_SENT, shown), false);
}

bool CHciCommandSender::Send(const int32_t* words) {
    if (!words)
        return false;
    int32_t shown[kShownWords];
    bool sent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // std::mutex is not recursive, so a Send from the report handler would deadlock if the
        // report ran inside this block.
        sent = SendLocked(words, shown, kShownWords);
    }
    // Reported outside the lock: the window may send commands of its own
    // while it handles the report.
    Report(shown);
    return sent;
}

bool CHciCommandSender::Command(std::initializer_list<int32_t> words) {
    int32_t shown[kShownWords];
    bool sent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reserve leaves words.size() + 1 zeroed words, so the copied command is always followed
        // by a 0.
        Reserve(static_cast<int>(words.size()));
        std::copy(words.begin(), words.end(), words_);
        sent = SendLocked(words_, shown, kShownWords);
    }
    Report(shown);
    return sent;
}

bool CHciCommandSender::Inquiry() {
    // Word 0 counts itself: 5 words are the count, the opcode and three parameters.
    return Command({5, HciInquiryCommandPdu::kOpcode, 0x9E8B33, 10, 8});
}

bool CHciCommandSender::CancelInquiry() {
    return Command({2, HciInquiryCancelCommandPdu::kOpcode});
}

bool CHciCommandSender::CreateConnection(const BdAddr& a, uint16_t clock_offset) {
    return Command({10, HciCreateConnectionCommandPdu::kOpcode, static_cast<int32_t>(a.lap()),
                    a.uap(), a.nap(), 0xCC18, 0, 0, clock_offset, 0});
}

bool CHciCommandSender::Disconnect(uint16_t handle) {
    return Command({4, HciDisconnectCommandPdu::kOpcode, handle, 0x13});
}

bool CHciCommandSender::AddScoConnection(uint16_t acl_handle, uint16_t packet_type) {
    // Announced before the command goes, whatever becomes of the command.
    Notify(NOTIFY_ADDING_SCO, 0, true);
    return Command({4, HciAddScoConnectionCommandPdu::kOpcode, acl_handle, packet_type});
}

bool CHciCommandSender::AcceptConnectionRequest(const BdAddr& a) {
    return Command({6, HciAcceptConnectionReqCommandPdu::kOpcode, static_cast<int32_t>(a.lap()),
                    a.uap(), a.nap(), 0});
}

bool CHciCommandSender::ChangePacketType(uint16_t handle) {
    return Command({4, HciChangeConnPktTypeCommandPdu::kOpcode, handle, 0x0080});
}

bool CHciCommandSender::WriteLinkPolicy(uint16_t handle) {
    return Command({6, HciWriteLinkPolicySettingsCommandPdu::kOpcode, handle, 0x000F, 0, 0});
}

bool CHciCommandSender::MakeConnectable() {
    // Only the last command's result is returned; the three before it are sent and their results
    // are not checked.
    Command({5, HciSetEventFilterCommandPdu::kOpcode, 2, 0, 2});
    Command({4, HciWritePagescanActivityCommandPdu::kOpcode, 0x40, 0x20});
    Command({4, HciWriteInquiryscanActivityCommandPdu::kOpcode, 0x40, 0x20});
    return Command({3, HciWriteScanEnableCommandPdu::kOpcode, 3});
}

bool CHciCommandSender::StopConnectable() {
    // As in MakeConnectable, only the second result is returned.
    Command({3, HciSetEventFilterCommandPdu::kOpcode, 0});
    return Command({3, HciWriteScanEnableCommandPdu::kOpcode, 0});
}

bool CHciCommandSender::WriteScanEnableOff() {
    return Command({3, HciWriteScanEnableCommandPdu::kOpcode, 0});
}

bool CHciCommandSender::WriteVoiceSetting(uint16_t value) {
    return Command({4, HciWriteVoiceSettingCommandPdu::kOpcode, value, 0});
}

bool CHciCommandSender::ReadBufferSize() {
    return Command({2, HciReadBufferSizeCommandPdu::kOpcode});
}

bool CHciCommandSender::ReadBdAddr() {
    return Command({2, HciReadBdAddrCommandPdu::kOpcode});
}

int CHciCommandSender::AclPacketLength() {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    // A kept answer whose field at offset 6 is 0 also gives 0, so RetryBufferQueries asks again.
    return buffer_size_ ? buffer_size_->get_u16(6) : 0;
}

bool CHciCommandSender::RetryBufferQueries() {
    // Returns true once both queries are issued, whatever the two sends return.
    if (AclPacketLength() != 0)
        return false;
    ReadBufferSize();
    ReadBdAddr();
    return true;
}

void CHciCommandSender::OnCommandComplete(const HciEventPdu& event) {
    // The completed command's opcode starts at byte 3, after the event code, the length and the
    // command credit; a shorter event cannot hold it.
    if (event.size() < 5 || event.get_u16(3) != HciReadBufferSizeCommandPdu::kOpcode)
        return;
    // The copy is made before locking so answer_mutex_ is held only for the swap; each matching
    // answer replaces the one kept before.
    auto answer = std::make_unique<HciEventPdu>(static_cast<const Pdu&>(event));
    std::lock_guard<std::mutex> lock(answer_mutex_);
    buffer_size_ = std::move(answer);
}

bool CHciCommandSender::SendAcl(uint16_t handle, uint16_t boundary, uint16_t broadcast,
                                const uint8_t* data, int length) {
    // The length must fit the 16-bit field; a zero length needs no data.
    if (!transport_ || length < 0 || length > 0xFFFF || (length > 0 && !data))
        return false;
    HciAclPdu packet(static_cast<uint16_t>(length));
    packet.update_length();
    packet.set_header(handle, boundary, broadcast);
    if (length > 0)
        packet.set_payload(data, static_cast<uint32_t>(length));
    return transport_->send(packet, true);
}

bool CHciCommandSender::SendChatChar(char c, int index, uint16_t handle) {
    if (index < 0)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Built in scratch_, which mutex_ guards, and sent while that lock is held; the character goes
    // in byte 4, and index is only checked not to be negative.
    const uint8_t frame[6] = {0x02, 0x00, 0x01, 0x00, static_cast<uint8_t>(c), 0x00};
    std::memcpy(scratch_, frame, sizeof frame);
    return SendAcl(handle, 0x2000, 0, scratch_, 6);
}

bool CHciCommandSender::SendSco(const uint8_t* data, int length, bool queued) {
    // The bytes are passed on as given, with no header added.
    if (!transport_ || !data || length <= 0)
        return false;
    return transport_->send_bytes(7, data, length, queued);
}
