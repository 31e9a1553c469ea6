/*
 * Connects a transport facade to a notify window for chat, file transfer and SCO audio. Transport
 * callbacks arrive through on_hci_event, on_acl_data, on_sco_data, on_vxcmd and on_status. HCI
 * events go through the kEvents table to handlers that update the link table, the file transfer
 * and the LinkEnds state in ends_. The answers from ends_ decide which links end, what the sender
 * may still send and which Disconnects are owed. A lazily started watch thread waits for ends_'s
 * give-up deadline. Notifications either wait in a queue or are handed over synchronously, and the
 * window collects them with TakeNotification. Captured audio is split into 64-byte SCO frames for
 * every link, and incoming SCO is played through pc_audio_.
 */
#include "chat/chat_engine.h"

#include "outside/solvane/solvane.h"
#include "packets/hci_command_complete.h"
#include "packets/hci_commands.h"
#include "packets/hci_data.h"
#include "packets/hci_event_table.h"
#include "packets/hci_events.h"
#include "packets/vxcmd.h"
#include "platform/profile.h"
#include "runtime/timer.h"
#include "runtime/wide.h"
#include "transports/config/transport_config.h"
#include "transports/core/transport_facade.h"

namespace {
// Payload size of each SCO frame sent. A 150-byte capture becomes frames of 64, 64 and 22 bytes.
constexpr int kScoFrameBytes = 64;
constexpr uint16_t kVoiceSetting = 0x0060;
constexpr uint16_t kPsVarid = 0x7003;
// Key asked for by QueryScoRouting and looked for, together with kPsVarid, in replies handled by
// on_vxcmd.
constexpr uint16_t kScoRoutingKey = 0x01AB;
// The reason a transfer ends with when this end disconnected its link.
constexpr const wchar_t* kDisconnectedHere = L"the link was disconnected at this end";
// The reason a transfer ends with when the program ends.
constexpr const wchar_t* kProgramEnded = L"the program ended";
// The watch looks at the clock at least this often, so that a test's clock
// that jumps is seen.
constexpr int kWatchLookMs = 250;
}  // namespace

// For example, 3 characters give "the last 3 characters typed were". A null reason becomes "its
// link was given up".
std::wstring chat_cut_text(const BdAddr& peer, uint64_t characters, const wchar_t* reason) {
    char address[BdAddr::kFormatSize];
    peer.format(address);
    // Each character typed is a packet of its own.
    const std::wstring last =
        characters == 1 ? L"the last character typed was"
                        : L"the last " + std::to_wstring(characters) + L" characters typed were";
    return L"Chat to " + widen_string(address) + L" not sent completely: " +
           (reason ? reason : L"its link was given up") + L"; " + last +
           L" not completed by the controller.";
}

// fraction is in thousandths of a 64-byte frame and the result is truncated. 500 gives 32 and 1000
// gives 64.
int capture_block_size(int fraction) {
    return static_cast<int>(fraction * 0.001 * 64);
}

// Trampoline through which the sender and the transfer notify. It returns 0 when no engine is
// given.
int notify_callback(void* user, int category, int type, int value, intptr_t data, bool post) {
    return user ? static_cast<CChatEngine*>(user)->Notify(category, type, value, data, post) : 0;
}

// Returns null when the transport does not start. PC audio and the SCO routing query come only
// after that, since QueryScoRouting sends nothing without a transport.
CChatEngine* create_chat_engine(TransportConfigHandle* config) {
    auto* engine = new CChatEngine(config);
    if (!engine->StartTransport()) {
        delete engine;
        return nullptr;
    }
    engine->CreatePcAudio();
    engine->QueryScoRouting();
    return engine;
}

// links_ sends through sender_ and transfer_ works on links_, so they are built in that order.
CChatEngine::CChatEngine(TransportConfigHandle* config)
    : config_(config), links_(nullptr), sender_(new CHciCommandSender), transfer_(nullptr) {
    links_ = new CLinkTable(sender_);
    transfer_ = new CFileTransfer(links_);
}

// The watch thread is stopped and joined first, so that it cannot call EndLinks while members are
// being torn down. The transfer is aborted while links_ still exists, and the queue is cleared
// last.
CChatEngine::~CChatEngine() {
    {
        std::lock_guard<std::mutex> lock(watch_mutex_);
        watch_stop_ = true;
    }
    watch_wake_.notify_all();
    if (watch_.joinable())
        watch_.join();
    // Capture ends first: its callback sends through the transport.
    if (pc_audio_)
        pc_audio_->StopCapture();
    StopTransport();
    if (pc_audio_)
        pc_audio_->DeleteThis();
    pc_audio_ = nullptr;
    transfer_->Abort(kProgramEnded);
    delete links_;
    delete sender_;
    delete transfer_;
    queue_.Clear();
}

// Returns false without a config or a facade, or when open fails; a facade that failed to open is
// deleted. Resends are turned on only for the VXSP and H5 transport types. The voice setting goes
// out once the sender has its transport.
bool CChatEngine::StartTransport() {
    if (!config_)
        return false;
    transport_ = config_->CreateTransportFacade(this);
    if (!transport_)
        return false;
    if (!transport_->open()) {
        delete transport_;
        transport_ = nullptr;
        return false;
    }
    transport_->start_worker();
    config_->GetDeviceName(&device_name_);
    ends_.SetResends(config_->TypeId() == TRANSPORT_TYPE_VXSP ||
                     config_->TypeId() == TRANSPORT_TYPE_H5);
    sender_->SetTransport(transport_);
    SendVoiceSettingOnce();
    return true;
}

void CChatEngine::StopTransport() {
    if (!transport_)
        return;
    transport_->reset(20, 1);
    TransportFacade* facade = transport_;
    delete facade;  // the worker ends here: nothing calls in from the transport after it
    sender_->SetTransport(nullptr);
    transport_ = nullptr;
}

// A null window clears the sender's and the transfer's callbacks, so they stop notifying.
void CChatEngine::SetNotifyWindow(platform::NotifyTarget* window) {
    window_ = window;
    sender_->SetNotify(window ? this : nullptr, window ? notify_callback : nullptr);
    transfer_->SetNotify(window ? this : nullptr, window ? notify_callback : nullptr);
}

// There are three paths. A posted node is queued, and the result is 1 only if the post succeeded.
// On the window's own thread the node goes into direct_; any outer node is saved first, so a
// nested send restores it afterwards. From another thread, handover_lock_ allows one handover at a
// time through handover_. On both synchronous paths, a node the window did not take is deleted
// here.
int CChatEngine::Notify(int category, int type, int value, intptr_t data, bool post) {
    platform::NotifyTarget* window = window_;
    if (!window)
        return 0;
    Notification* node = new_notification(value, data, category, type, nullptr);
    if (!node)
        return 0;
    if (post) {
        queue_.Push(node);
        return window->post(platform::WM_ENGINE_NOTIFY, 0) ? 1 : 0;
    }
    if (window->on_window_thread()) {
        Notification* outer = direct_;
        direct_ = node;
        window->send(platform::WM_ENGINE_NOTIFY, 1);
        if (direct_ == node)
            delete node;  // the window did not take it
        direct_ = outer;
        return 1;
    }
    std::lock_guard<std::mutex> lock(handover_lock_);
    handover_ = node;
    window->send(platform::WM_ENGINE_NOTIFY, 1);
    if (handover_.exchange(nullptr) == node)
        delete node;  // a window that no longer takes messages
    return 1;
}

// The caller owns the node it gets. Synchronous takes prefer direct_ over handover_, and
// asynchronous takes pop the queue, which may return null.
Notification* CChatEngine::TakeNotification(bool synchronous) {
    if (!synchronous)
        return queue_.Pop();
    Notification* node;
    if (direct_) {
        node = direct_;
        direct_ = nullptr;
    } else {
        node = handover_.exchange(nullptr);
    }
    return node;
}

// Each status code becomes a LinkEnding. SYNC_LOST is only reported, PEER_HEARD counts as hearing
// from the controller, and any code not listed is handled as a controller restart.
void CChatEngine::on_status(int code) {
    LinkEnding ending;
    const wchar_t* reason = L"the transport failed";
    switch (code) {
        case TRANSPORT_STATUS_SYNC_LOST:
            Notify(NOTIFY_TRANSPORT_STATUS, code, 0, true);
            return;
        case TRANSPORT_STATUS_STREAM_ERROR:
        case TRANSPORT_STATUS_DEVICE_SHUT_DOWN:
            ending = LinkEnding::port_lost;
            break;
        case TRANSPORT_STATUS_PORT_BACK:
            ending = LinkEnding::port_back;
            break;
        case TRANSPORT_STATUS_PEER_HEARD:
            // As a packet from it would: no packet need come.
            OnControllerHeard();
            return;
        case TRANSPORT_STATUS_RETRANSMIT_LIMIT:
            ending = LinkEnding::controller_silent;
            reason = L"the controller stopped answering";
            break;
        default:
            ending = LinkEnding::controller_restarted;
            break;
    }
    const LinkEnds::Answer answer = EndLinks(ending, reason);
    // A silence behind a lost port is the port's: only its reason is told.
    if (ending == LinkEnding::controller_silent && !answer.end_all && !answer.changed())
        return;
    // The status is reported before the owed Disconnects go out.
    Notify(NOTIFY_TRANSPORT_STATUS, code, 0, true);
    PayOwed(answer);
}

// ends_ is asked with every ACL handle held. The sender is then told to drop commands into a lost
// or gone port and to send quietly to a silent controller. When every link ends, the cut-chat
// texts are built before RemoveAll, because the outstanding counts come from links_. Waking the
// watch starts it on first need and makes it read the new deadline.
LinkEnds::Answer CChatEngine::EndLinks(LinkEnding ending, const wchar_t* reason) {
    const std::vector<uint16_t> held = HeldHandles(false);
    const LinkEnds::Answer answer = ends_.End(ending, timer_clock(), held);
    // Nothing goes into a lost port; a silent controller gets what is sent,
    // unshown, and its answer tells that it is back.
    sender_->SetPortLost(answer.after == Reach::lost || answer.after == Reach::gone);
    sender_->SetQuiet(answer.after == Reach::silent);
    if (answer.end_all) {
        // Read before the links go: what the controller had not completed of
        // the chat typed on each.
        std::vector<std::wstring> cut;
        for (int i = 0; i < links_->Count(); ++i)
            if (const uint64_t n = links_->ChatPacketsOutstanding(links_->AclHandle(i)))
                cut.push_back(chat_cut_text(links_->Address(i), n, reason));
        links_->RemoveAll();
        transfer_->Abort(reason);
        audio_active_ = false;
        for (const std::wstring& text : cut)
            Notify(NOTIFY_TRANSFER_MESSAGE, 1, text.c_str());
    }
    if (ends_.MsToGiveUp(timer_clock()) >= 0)
        WakeWatch();
    return answer;
}

// For example, two links where only the second has SCO give {acl0, acl1, sco1} when sco is true.
std::vector<uint16_t> CChatEngine::HeldHandles(bool sco) {
    std::vector<uint16_t> held;
    for (int i = 0; i < links_->Count(); ++i) {
        held.push_back(links_->AclHandle(i));
        if (sco && links_->HasSco(i))
            held.push_back(links_->ScoHandle(i));
    }
    return held;
}

void CChatEngine::PayOwed(const LinkEnds::Answer& answer) {
    // The controller may still hold what we gave up: its peers hear of it,
    // and the devices can link again.
    for (uint16_t handle : answer.pay)
        SendDisconnect(handle);
}

// Nothing is reported unless the answer from ends_ changed something.
void CChatEngine::OnControllerHeard() {
    const LinkEnds::Answer answer = EndLinks(LinkEnding::controller_heard, nullptr);
    if (!answer.changed())
        return;
    Notify(NOTIFY_LINK_ENDING, static_cast<int>(LinkEnding::controller_heard), 0, true);
    PayOwed(answer);
}

// The thread is started on first need and never after the destructor has set watch_stop_.
// notify_all makes a waiting watch recompute its deadline.
void CChatEngine::WakeWatch() {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    if (!watch_.joinable() && !watch_stop_)
        watch_ = std::thread([this] { WatchGiveUp(); });
    watch_wake_.notify_all();
}

// With no deadline (a negative value) the watch sleeps until woken. With one ahead it waits at
// most 250 ms, so 1000 ms left is rechecked four times. At zero it gives the port up. The lock is
// dropped around EndLinks because EndLinks can call WakeWatch, which takes watch_mutex_ again.
void CChatEngine::WatchGiveUp() {
    std::unique_lock<std::mutex> lock(watch_mutex_);
    while (!watch_stop_) {
        const int left = ends_.MsToGiveUp(timer_clock());
        if (left < 0) {
            watch_wake_.wait(lock);
            continue;
        }
        if (left > 0) {
            watch_wake_.wait_for(lock, std::chrono::milliseconds(std::min(left, kWatchLookMs)));
            continue;
        }
        lock.unlock();
        const LinkEnds::Answer answer =
            EndLinks(LinkEnding::port_gone, L"the port did not come back");
        if (answer.end_all)
            Notify(NOTIFY_LINK_ENDING, static_cast<int>(LinkEnding::port_gone),
                   static_cast<intptr_t>(answer.ended), true);
        lock.lock();
    }
}

void CChatEngine::SetGiveUpMs(int ms) {
    ends_.SetGiveUpMs(ms);
}

// Null only while the controller is reachable; every other state counts as a lost port.
const wchar_t* CChatEngine::ControllerRefusal() const {
    switch (ends_.State()) {
        case Reach::ok:
            return nullptr;
        case Reach::silent:
            return L"the controller is not answering";
        default:
            return L"the port to the controller is lost";
    }
}

void CChatEngine::on_chip_request(const VxcmdChannel3Pdu&) {}
void CChatEngine::on_channel11(const Pdu&) {}
void CChatEngine::on_channel13(const VxcmdChannel13Pdu&) {}

// sequence_lock_ makes concurrent callers get distinct values.
uint16_t CChatEngine::NextSequenceNumber() {
    std::lock_guard<std::mutex> lock(sequence_lock_);
    return ++sequence_;
}

void CChatEngine::QueryScoRouting() {
    if (!transport_)
        return;
    VxcmdPsPdu request;
    request.set_type(0);
    request.set_value_word(kScoRoutingKey);
    request.set_length(1);
    request.set_stores(0);
    request.set_seqno(NextSequenceNumber());
    transport_->send(request, true);
}

// Needs 18 bytes because the value is read at offset 16. sco_over_hci_ changes only for a reply
// whose words at 6, 8 and 10 match the routing query, and it becomes true when the value is zero.
void CChatEngine::on_vxcmd(const VxcmdVaridPdu& packet) {
    Heard();
    const Pdu& p = packet;
    if (p.size() < 18)
        return;
    if (p.get_u16(6) == kPsVarid && p.get_u16(10) == kScoRoutingKey && p.get_u16(8) == 0)
        sco_over_hci_ = p.get_u16(16) == 0;
}

namespace {
constexpr uint8_t kEventHeader = 2;  // code and parameter length
// An event whose fields a handler reads needs its whole fixed part.
consteval CChatEngine::EventRow read_whole(const char* name, CChatEngine::EventHandler handler) {
    return {hci_event_code(name), static_cast<uint8_t>(hci_event_size(hci_event_code(name))),
            handler};
}
}  // namespace

// Each row gives an event code, the smallest size its handler may read, and the handler. A shorter
// event skips its handler but is still notified.
const CChatEngine::EventRow CChatEngine::kEvents[] = {
    {hci_event_code("Inquiry Complete"), kEventHeader, &CChatEngine::OnInquiryComplete},
    read_whole("Inquiry Result", &CChatEngine::OnInquiryResult),
    read_whole("Connection Complete", &CChatEngine::OnConnectionComplete),
    read_whole("Connection Request", &CChatEngine::OnConnectionRequest),
    read_whole("Disconnection Complete", &CChatEngine::OnDisconnectionComplete),
    // Up to the command's opcode.
    {HciCommandCompletePdu::kEventCode, HciCommandCompletePdu::kReturnParameters - 1,
     &CChatEngine::OnCommandComplete},
    {hci_event_code("Command Status"), kEventHeader, &CChatEngine::OnCommandStatus},
    {hci_event_code("Number Of Completed Packets"), kEventHeader,
     &CChatEngine::OnNumberOfCompletedPackets},
};

// Events under 2 bytes are dropped without any notification. Only the first row with a matching
// code runs, and every event of at least 2 bytes is then passed on as NOTIFY_HCI_EVENT.
void CChatEngine::on_hci_event(const HciEventPdu& event) {
    Heard();
    if (event.size() < 2)
        return;
    uint8_t code = event.event_code();
    for (const EventRow& row : kEvents)
        if (row.code == code) {
            if (event.size() >= row.min_size)
                (this->*row.handler)(event);
            break;
        }
    Notify(NOTIFY_HCI_EVENT, code, &event);
}

void CChatEngine::OnInquiryComplete(const HciEventPdu&) {
    Notify(NOTIFY_INQUIRY_COMPLETE, 0, 0, true);
}

// The count is capped by the 14-byte entries actually present. A 31-byte event that claims 3
// responses yields (31 - 3) / 14 = 2.
void CChatEngine::OnInquiryResult(const HciEventPdu& event) {
    if (!window_.load())
        return;
    HciInquiryResultEventPdu result(static_cast<const Pdu&>(event));
    // Only the responses the event really holds.
    uint32_t count = std::min<uint32_t>(event.get_u8(2), (event.size() - 3) / 14);
    for (uint32_t i = 0; i < count; ++i) {
        InquiryRecord record;
        result.get_entry(record, i);
        Notify(NOTIFY_INQUIRY_RESULT, 0, &record);
    }
}

// The last value is 1 when byte 11 is zero, the case AddLink treats as not ACL.
void CChatEngine::OnConnectionComplete(const HciEventPdu& event) {
    AddLink(event);
    Notify(NOTIFY_CONNECTION_COMPLETE, event.get_u8(2), event.get_u8(11) == 0 ? 1 : 0, true);
}

// Requests with byte 11 zero are accepted only while no audio is active.
void CChatEngine::OnConnectionRequest(const HciEventPdu& event) {
    // ACL requests are the controller's event filter's to accept.
    if (event.get_u8(11) == 0 && !audio_active_)
        sender_->AcceptConnectionRequest(event.get_bdaddr(2));
}

// When the handle is not ours and the status is an error, EndAcceptedDisconnect may already have
// ended and reported a link, so this returns before reporting it twice.
void CChatEngine::OnDisconnectionComplete(const HciEventPdu& event) {
    const uint16_t handle = event.get_u16(3) & 0x0FFF;
    const uint8_t status = event.get_u8(2);
    if (links_->HoldsHandle(handle) || status == 0) {
        ends_.Completed(handle);
    } else if (EndAcceptedDisconnect(status)) {
        // Some controllers answer a Disconnect of a connection they no longer
        // hold with Command Status 0 and then this, naming no handle of ours.
        return;
    }
    int index = -1;
    bool sco = RemoveLink(event, &index);
    Notify(sco ? NOTIFY_SCO_DISCONNECTED : NOTIFY_DISCONNECT_COMPLETE, index, status, true);
}

// The sender sees the completion first. A Reset that succeeded ends links before the completion
// itself is reported.
void CChatEngine::OnCommandComplete(const HciEventPdu& event) {
    sender_->OnCommandComplete(event);
    constexpr uint32_t kStatusAt = HciCommandCompletePdu::kReturnParameters - 1;
    if (event.get_u16(3) == HciResetCommandPdu::kOpcode && event.size() > kStatusAt &&
        event.get_u8(kStatusAt) == 0)
        OnControllerReset();
    Notify(NOTIFY_COMMAND_COMPLETE, event.get_u16(3), &event);
}

void CChatEngine::OnControllerReset() {
    const LinkEnds::Answer answer =
        EndLinks(LinkEnding::controller_reset, L"the controller was reset");
    Notify(NOTIFY_CONTROLLER_RESET, static_cast<int>(answer.ended), 0, true);
}

// Only statuses for Disconnect that are at least 6 bytes long count, and ends_ must pair each with
// a Disconnect it is waiting on. Success, or a handle no longer held, needs nothing more here.
void CChatEngine::OnCommandStatus(const HciEventPdu& event) {
    constexpr uint8_t kUnknownConnection = 0x02;
    if (event.size() < 6 || event.get_u16(4) != HciDisconnectCommandPdu::kOpcode)
        return;
    const uint8_t status = event.get_u8(2);
    const std::optional<uint16_t> handle = ends_.DisconnectAnswered(status);
    if (!handle)
        return;
    int index = links_->FindByAclHandle(*handle);
    if (status == 0 || index < 0)
        return;
    if (status != kUnknownConnection) {
        Notify(NOTIFY_DISCONNECT_REFUSED, status, 0, true);
        return;
    }
    // The controller holds no such connection: the link went without an event.
    EndGoneLink(ends_.End(LinkEnding::own_disconnect, timer_clock(), {*handle}), status);
}

// The handle is looked up as an ACL link first, then as a recorded SCO connection. Returns false
// when the answer names no link or no held handle matches.
bool CChatEngine::EndGoneLink(const LinkEnds::Answer& answer, int status) {
    if (!answer.link)
        return false;
    const uint16_t handle = *answer.link;
    int index = links_->FindByAclHandle(handle);
    if (index >= 0) {
        links_->RemoveLink(index);
        ends_.ForgetAsked(handle);
        transfer_->AbortLink(handle, L"the link was gone");
        audio_active_ = false;
        Notify(NOTIFY_DISCONNECT_COMPLETE, index, status, true);
        return true;
    }
    index = links_->FindByScoHandle(handle);
    if (index >= 0 && links_->HasSco(index)) {
        ReleaseSco(index);
        audio_active_ = false;
        Notify(NOTIFY_SCO_DISCONNECTED, index, status, true);
        return true;
    }
    return false;
}

// Asks with SCO handles too, since the unexplained failure may belong to either kind.
bool CChatEngine::EndAcceptedDisconnect(int status) {
    return EndGoneLink(ends_.End(LinkEnding::error_completion, timer_clock(), HeldHandles(true)),
                       status);
}

// The send is recorded before it goes out so that its answer can be paired, and the record is
// undone when the sender refuses the command.
void CChatEngine::SendDisconnect(uint16_t handle, bool asked_here) {
    ends_.DisconnectSent(handle, asked_here);
    if (!sender_->Disconnect(handle))
        ends_.DisconnectNotSent(handle);
}

// With 2 entries and 11 bytes, entry 0 needs 7 <= 11 and entry 1 needs 11 <= 11, so both are read.
// Completions free controller buffers, so the next file chunk is sent straight away.
void CChatEngine::OnNumberOfCompletedPackets(const HciEventPdu& event) {
    // Entries of 4 bytes from byte 3: handle and count; none read past the end.
    const int entries = event.get_u8(2);
    for (int i = 0; i < entries && 3 + 4 * i + 4 <= static_cast<int>(event.size()); ++i)
        links_->OnAclPacketsCompleted(event.get_u16(3 + 4 * i) & 0x0FFF, event.get_u16(5 + 4 * i));
    transfer_->OnPacketsCompleted();
    if (transfer_->IsSending())
        SendNextFileChunk();
}

// A failed connection is ignored. A non-ACL connection marks audio active. On a slave, the ACL
// link turns scanning off and adds SCO that was asked for before the link existed. The voice
// setting is sent again when Disconnect has reset its flag.
void CChatEngine::AddLink(const HciEventPdu& event) {
    // A handle already held is a repeated event: it changes nothing.
    if (event.get_u8(2) != 0 || links_->HoldsHandle(event.get_u16(3) & 0x0FFF))
        return;
    bool acl = event.get_u8(11) == 1;
    if (!acl)
        audio_active_ = true;
    int index = links_->AddFromConnectionComplete(event);
    if (acl && !master_) {
        sender_->WriteScanEnableOff();
        // After the link is recorded, so that the SCO request names its handle.
        if (audio_active_ && index >= 0)
            AddScoForLink(0);
    }
    if (index < 0)
        return;
    sender_->WriteLinkPolicy(links_->AclHandle(index));
    if (audio_active_ && !voice_setting_sent_)
        SendVoiceSettingOnce();
}

// A handle that is not ours is ended as other_disconnect. When ends_ says nothing ends, the table
// removal is all that happens. A SCO connection is released only on success. An ACL loss aborts
// only that link's transfer, with a reason that depends on which end asked.
bool CChatEngine::RemoveLink(const HciEventPdu& event, int* index) {
    const uint16_t handle = event.get_u16(3) & 0x0FFF;
    const bool held = links_->HoldsHandle(handle);
    // A handle of ours ends its own link; any other ends nothing here.
    const LinkEnds::Answer answer = ends_.End(
        held ? LinkEnding::own_disconnect : LinkEnding::other_disconnect, timer_clock(), {handle});
    bool sco = links_->RemoveByHandle(event, index);
    if (answer.row->ends == Ends::nothing)
        return sco;
    if (sco) {
        if (event.get_u8(2) == 0)
            ReleaseSco(*index);
    } else {
        // Only the transfer on this link ends; another link's goes on.
        transfer_->AbortLink(handle,
                             ends_.AskedHere(handle) ? kDisconnectedHere : L"the link was lost");
        ends_.ForgetAsked(handle);
    }
    audio_active_ = false;
    return sco;
}

// Data for a handle not held is dropped.
void CChatEngine::on_acl_data(const HciAclPdu& packet) {
    Heard();
    // Data of a connection we do not hold belongs to no transfer.
    if (links_->FindByAclHandle(packet.get_u16(0) & 0x0FFF) < 0)
        return;
    transfer_->OnAclData(packet);
}

// Any SCO packet at all, even a short or unknown one, marks SCO as routed over HCI. The length is
// clamped to the bytes present, so a header claiming 60 with 50 bytes after it plays 50.
void CChatEngine::on_sco_data(const HciScoPdu& packet) {
    Heard();
    sco_over_hci_ = true;
    if (packet.size() < 3)
        return;
    int index = links_->FindByScoHandle(packet.get_u16(0) & 0x0FFF);
    if (index < 0)
        return;
    int length = std::min<int>(packet.get_u8(2), static_cast<int>(packet.size()) - 3);
    PlayScoData(static_cast<const Pdu&>(packet).data() + 3, length, index);
}

bool CChatEngine::IsTransportReady() {
    return transport_ && transport_->wait_ready(0);
}

void CChatEngine::Inquire() {
    sender_->Inquiry();
}

void CChatEngine::CancelInquiry() {
    sender_->CancelInquiry();
}

void CChatEngine::BecomeSlave() {
    master_ = false;
    sender_->MakeConnectable();
}

// Returns false when it only cleared the master flag, and true when it stopped the slave being
// connectable.
bool CChatEngine::LeaveRole() {
    if (master_) {
        master_ = false;
        return false;
    }
    sender_->StopConnectable();
    return true;
}

// Refused for a null record or when kMaxLinks links are held. The caller's record gets bit 15 of
// its clock offset set before the command uses it.
bool CChatEngine::Connect(InquiryRecord* record) {
    if (!record || links_->Count() >= kMaxLinks)
        return false;
    record->set_clock_offset(record->clock_offset() | 0x8000);
    sender_->CreateConnection(record->bd_addr(), record->clock_offset());
    return true;
}

// Returns false only when ends_ offers no commands. An index out of range returns true and sends
// nothing. SCO is hung up before its ACL link, and the voice setting will be sent again for the
// next link.
bool CChatEngine::Disconnect(int link) {
    // A Disconnect into a lost port would never go; the link rides the loss
    // out and is given up, and owed its Disconnect, at the bound.
    if (!ends_.Offers().commands)
        return false;
    if (link < 0 || link >= links_->Count())
        return true;
    // Only a recorded SCO connection: handle 0 of an empty record may be
    // another link's.
    if (links_->HasSco(link))
        SendDisconnect(links_->ScoHandle(link), true);
    SendDisconnect(links_->AclHandle(link), true);
    links_->ClearScoFlags(link);
    voice_setting_sent_ = false;
    if (pc_audio_)
        pc_audio_->StopPlaying();
    return true;
}

void CChatEngine::EndTransfers() {
    transfer_->Abort(kProgramEnded);
}

void CChatEngine::ReadBdAddr() {
    sender_->ReadBdAddr();
}

void CChatEngine::ReadBufferSize() {
    sender_->ReadBufferSize();
}

// The character is dropped without notice while audio is active, a file is being sent, or
// transfers are not offered.
void CChatEngine::SendChatChar(char c, int link) {
    // Not into a port that is lost: it would wait there unseen.
    if (!audio_active_ && !transfer_->IsSending() && ends_.Offers().transfers)
        links_->SendChatChar(c, link);
}

// The transfer is started only while the controller is reachable; otherwise a code says whether it
// is silent or the port is lost.
int CChatEngine::SendFile(const std::wstring& name, int link) {
    switch (ends_.State()) {
        case Reach::ok:
            return transfer_->StartSend(name, link);
        case Reach::silent:
            return SEND_NO_ANSWER;
        default:
            return SEND_PORT_LOST;
    }
}

void CChatEngine::SendNextFileChunk() {
    transfer_->SendNextChunk();
}

void CChatEngine::GetFileReport(wchar_t* out) {
    transfer_->TakeReport(out);
}

int CChatEngine::GetSendProgress(int* size) {
    return transfer_->SendProgress(size);
}

bool CChatEngine::AbortReceive() {
    return transfer_->AbortReceive();
}

std::wstring CChatEngine::GetReceivedFileName() {
    return transfer_->GetReceivedFileName();
}

// HV3 is chosen while a file moves or SCO goes over HCI, and HV1 otherwise.
void CChatEngine::AddScoForLink(int index) {
    if (index < 0)
        return;
    bool busy = transfer_->IsSending() || transfer_->IsReceiving();
    links_->AddScoGroup(index, busy || sco_over_hci_ ? SCO_PACKET_HV3 : SCO_PACKET_HV1);
}

// A negative index adds no SCO but still sets the flag, and AddLink uses the flag once a link
// comes.
void CChatEngine::StartAudio(int index) {
    if (audio_active_)
        return;
    AddScoForLink(index);
    audio_active_ = true;
}

// A negative index only clears the flag and returns false. Otherwise audio_active_ stays set until
// the disconnection completes, and playing stops only when no link still wants SCO.
bool CChatEngine::StopAudio(int index) {
    if (!audio_active_)
        return false;
    if (index < 0) {
        audio_active_ = false;
        return false;
    }
    Notify(NOTIFY_REMOVING_SCO, 0, 0, true);
    links_->ClearScoWanted(index);
    // Only a recorded SCO connection has a handle to hang up.
    if (links_->HasSco(index))
        SendDisconnect(links_->ScoHandle(index));
    bool wanted = false;
    for (int i = 0; i < kMaxLinks; ++i)
        wanted = wanted || links_->ScoWanted(i);
    if (!wanted && pc_audio_)
        pc_audio_->StopPlaying();
    return true;
}

// Audio counts as active only when the selected link's SCO is fully added.
void CChatEngine::SelectLink(int index) {
    audio_active_ = index >= 0 && links_->ScoState(index) == SCO_ADDED;
}

// When the table's ReleaseSco returns true nothing else changes. Otherwise audio ends, and
// capture, queued audio and playing all stop.
void CChatEngine::ReleaseSco(int index) {
    if (links_->ReleaseSco(index))
        return;
    audio_active_ = false;
    if (pc_audio_) {
        pc_audio_->StopCapture();
        pc_audio_->DropQueued(false);
        pc_audio_->StopPlaying();
    }
}

// The first block that arrives while SCO goes over HCI and the type is not HV3 switches the type
// and is dropped. Later blocks find HV3 set and are played.
void CChatEngine::PlayScoData(const uint8_t* data, int length, int index) {
    SendVoiceSettingOnce();
    if (sco_over_hci_ && links_->ScoPacketType(index) != SCO_PACKET_HV3) {
        Notify(NOTIFY_CHANGING_SCO_TYPE, 0, 0, true);
        links_->SetScoPacketType(index, SCO_PACKET_HV3);
        sender_->ChangePacketType(links_->ScoHandle(index));
        return;  // this block is not played
    }
    if (pc_audio_)
        pc_audio_->Play(data, length, index);
}

// exchange lets only the first caller send; Disconnect clears the flag for the next link.
void CChatEngine::SendVoiceSettingOnce() {
    if (voice_setting_sent_.exchange(true))
        return;
    sender_->WriteVoiceSetting(kVoiceSetting);
}

void CChatEngine::CreatePcAudio() {
    pc_audio_ = CMarrowinDX::CreateDXHandler();
}

// Without an audio object this reports success. The 8000 Hz, 16-bit format is applied only when it
// changed, and a failure to apply it returns false.
bool CChatEngine::OpenPcAudio() {
    if (!pc_audio_)
        return true;
    pc_audio_->sample_rate = 8000;
    pc_audio_->sample_size = 16;
    if (pc_audio_->FormatChanged() && !pc_audio_->ApplyFormat())
        return false;
    pc_audio_->StartOutput();
    return true;
}

bool CChatEngine::PcAudioReady() {
    return pc_audio_ && pc_audio_->CaptureAvailable();
}

// Capture starts only with audio active, SCO over HCI, an audio object and at least one link
// wanting SCO. Without parlet.ini the fraction is 500, which gives 32-byte blocks.
void CChatEngine::StartAudioCapture() {
    if (!audio_active_ || !sco_over_hci_ || !pc_audio_)
        return;
    bool wanted = false;
    for (int i = 0; i < kMaxLinks; ++i)
        wanted = wanted || links_->ScoWanted(i);
    if (!wanted)
        return;
    int fraction = platform::profile_int("Tweaks", "fraction of packet size", 500, "parlet.ini");
    pc_audio_->ReadFromCapture(this, on_pc_audio_captured, capture_block_size(fraction));
}

int CChatEngine::on_pc_audio_captured(void* user, int length, const uint8_t* data) {
    return static_cast<CChatEngine*>(user)->OnCapturedAudio(length, data);
}

// Every link is sent the same block, and the whole length is always reported as taken.
int CChatEngine::OnCapturedAudio(int length, const uint8_t* data) {
    int count = links_->Count();
    for (int i = 0; i < count; ++i)
        SendScoToLink(data, length, i);
    return length;
}

int CChatEngine::SendScoToLink(const uint8_t* data, int length, int index) {
    return links_->SendSco(data, length, index, kScoFrameBytes);
}
