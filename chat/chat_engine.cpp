#include "chat/chat_engine.h"

#include "outside/solvane/solvane.h"
#include "packets/hci_command_complete.h"
#include "packets/hci_commands.h"
#include "packets/hci_data.h"
#include "packets/hci_event_table.h"
#include "packets/hci_events.h"
#include "packets/vxcmd.h"
#include "platform/profile.h"
#include "transports/config/transport_config.h"
#include "transports/core/transport_facade.h"

namespace {
constexpr int kScoFrameBytes = 64;
constexpr uint16_t kVoiceSetting = 0x0060;
constexpr uint16_t kPsVarid = 0x7003;
constexpr uint16_t kScoRoutingKey = 0x01AB;
}  // namespace

int capture_block_size(int fraction) {
    return static_cast<int>(fraction * 0.001 * 64);
}

int notify_callback(void* user, int category, int type, int value, intptr_t data, bool post) {
    return user ? static_cast<CChatEngine*>(user)->Notify(category, type, value, data, post) : 0;
}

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

CChatEngine::CChatEngine(TransportConfigHandle* config)
    : config_(config), links_(nullptr), sender_(new CHciCommandSender), transfer_(nullptr) {
    links_ = new CLinkTable(sender_);
    transfer_ = new CFileTransfer(links_);
}

CChatEngine::~CChatEngine() {
    // Capture ends first: its callback sends through the transport.
    if (pc_audio_)
        pc_audio_->StopCapture();
    StopTransport();
    if (pc_audio_)
        pc_audio_->DeleteThis();
    pc_audio_ = nullptr;
    transfer_->Abort(L"the program ended");
    delete links_;
    delete sender_;
    delete transfer_;
    queue_.Clear();
}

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
    reliable_ = config_->TypeId() == TRANSPORT_TYPE_VXSP || config_->TypeId() == TRANSPORT_TYPE_H5;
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

void CChatEngine::SetNotifyWindow(platform::NotifyTarget* window) {
    window_ = window;
    sender_->SetNotify(window ? this : nullptr, window ? notify_callback : nullptr);
    transfer_->SetNotify(window ? this : nullptr, window ? notify_callback : nullptr);
}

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

void CChatEngine::on_status(int code) {
    std::deque<uint16_t> tell;
    if (code == TRANSPORT_STATUS_STREAM_ERROR || code == TRANSPORT_STATUS_DEVICE_SHUT_DOWN) {
        // Nothing goes to the controller until the port works again.
        port_lost_ = true;
        sender_->SetPortLost(true);
        // A reliable link sends again what the port lost: its links stay.
        if (!reliable_)
            GiveUpLinks(L"the transport failed", true);
    } else if (code == TRANSPORT_STATUS_PORT_BACK) {
        port_lost_ = false;
        sender_->SetPortLost(false);
        std::lock_guard<std::mutex> lock(disconnect_lock_);
        tell.swap(orphans_);
    } else if (code != TRANSPORT_STATUS_SYNC_LOST) {
        // The controller restarted, or cannot be reached: its links are
        // gone, and with them the transfers, so that later sends are refused
        // rather than lost.
        GiveUpLinks(L"the transport failed", port_lost_);
    }
    Notify(NOTIFY_TRANSPORT_STATUS, code, 0, true);
    // The controller may still hold what we gave up: its peers hear of it,
    // and the devices can link again.
    for (uint16_t handle : tell)
        SendDisconnect(handle);
}

void CChatEngine::GiveUpLinks(const wchar_t* reason, bool tell) {
    if (tell) {
        std::lock_guard<std::mutex> lock(disconnect_lock_);
        for (int i = 0; i < links_->Count(); ++i)
            orphans_.push_back(links_->AclHandle(i));
        while (orphans_.size() > static_cast<size_t>(kMaxLinks))
            orphans_.pop_front();
    }
    links_->RemoveAll();
    transfer_->Abort(reason);
    audio_active_ = false;
}

void CChatEngine::on_chip_request(const VxcmdChannel3Pdu&) {}
void CChatEngine::on_channel11(const Pdu&) {}
void CChatEngine::on_channel13(const VxcmdChannel13Pdu&) {}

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

void CChatEngine::on_vxcmd(const VxcmdVaridPdu& packet) {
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

void CChatEngine::on_hci_event(const HciEventPdu& event) {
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

void CChatEngine::OnConnectionComplete(const HciEventPdu& event) {
    AddLink(event);
    Notify(NOTIFY_CONNECTION_COMPLETE, event.get_u8(2), event.get_u8(11) == 0 ? 1 : 0, true);
}

void CChatEngine::OnConnectionRequest(const HciEventPdu& event) {
    // ACL requests are the controller's event filter's to accept.
    if (event.get_u8(11) == 0 && !audio_active_)
        sender_->AcceptConnectionRequest(event.get_bdaddr(2));
}

void CChatEngine::OnDisconnectionComplete(const HciEventPdu& event) {
    const uint16_t handle = event.get_u16(3) & 0x0FFF;
    if (links_->HoldsHandle(handle) || event.get_u8(2) == 0) {
        ForgetAccepted(handle);
    } else if (EndAcceptedDisconnect(event.get_u8(2))) {
        // Some controllers answer a Disconnect of a connection they no longer
        // hold with Command Status 0 and then this, naming no handle of ours.
        return;
    }
    int index = -1;
    bool sco = RemoveLink(event, &index);
    Notify(sco ? NOTIFY_SCO_DISCONNECTED : NOTIFY_DISCONNECT_COMPLETE, index, event.get_u8(2),
           true);
}

void CChatEngine::OnCommandComplete(const HciEventPdu& event) {
    sender_->OnCommandComplete(event);
    constexpr uint32_t kStatusAt = HciCommandCompletePdu::kReturnParameters - 1;
    if (event.get_u16(3) == HciResetCommandPdu::kOpcode && event.size() > kStatusAt &&
        event.get_u8(kStatusAt) == 0)
        OnControllerReset();
    Notify(NOTIFY_COMMAND_COMPLETE, event.get_u16(3), &event);
}

void CChatEngine::OnControllerReset() {
    {
        std::lock_guard<std::mutex> lock(disconnect_lock_);
        disconnects_.clear();
        accepted_.clear();
        orphans_.clear();
    }
    const int count = links_->Count();
    GiveUpLinks(L"the controller was reset", false);
    Notify(NOTIFY_CONTROLLER_RESET, count, 0, true);
}

void CChatEngine::OnCommandStatus(const HciEventPdu& event) {
    constexpr uint8_t kUnknownConnection = 0x02;
    // Bounded for a controller that never completes what it took: a few
    // times an ACL and an SCO handle per link.
    constexpr size_t kMaxAccepted = 4 * 2 * kMaxLinks;
    if (event.size() < 6 || event.get_u16(4) != HciDisconnectCommandPdu::kOpcode)
        return;
    const uint8_t status = event.get_u8(2);
    uint16_t handle;
    {
        std::lock_guard<std::mutex> lock(disconnect_lock_);
        if (disconnects_.empty())
            return;
        handle = disconnects_.front();
        disconnects_.pop_front();
        if (status == 0) {
            accepted_.push_back(handle);
            if (accepted_.size() > kMaxAccepted)
                accepted_.pop_front();
        }
    }
    int index = links_->FindByAclHandle(handle);
    if (status == 0 || index < 0)
        return;
    if (status != kUnknownConnection) {
        Notify(NOTIFY_DISCONNECT_REFUSED, status, 0, true);
        return;
    }
    // The controller holds no such connection: the link went without an event.
    EndGoneLink(index, status);
}

void CChatEngine::EndGoneLink(int index, int status) {
    links_->RemoveLink(index);
    transfer_->Abort(L"the link was gone");
    audio_active_ = false;
    Notify(NOTIFY_DISCONNECT_COMPLETE, index, status, true);
}

bool CChatEngine::EndAcceptedDisconnect(int status) {
    for (;;) {
        uint16_t handle;
        {
            std::lock_guard<std::mutex> lock(disconnect_lock_);
            if (accepted_.empty())
                return false;
            handle = accepted_.front();
            accepted_.pop_front();
        }
        int index = links_->FindByAclHandle(handle);
        if (index >= 0) {
            EndGoneLink(index, status);
            return true;
        }
        index = links_->FindByScoHandle(handle);
        if (index >= 0 && links_->HasSco(index)) {
            ReleaseSco(index);
            audio_active_ = false;
            Notify(NOTIFY_SCO_DISCONNECTED, index, status, true);
            return true;
        }
        // That connection ended meanwhile: the answer is for the next one.
    }
}

void CChatEngine::ForgetAccepted(uint16_t handle) {
    std::lock_guard<std::mutex> lock(disconnect_lock_);
    for (auto it = accepted_.begin(); it != accepted_.end(); ++it)
        if (*it == handle) {
            accepted_.erase(it);
            return;
        }
}

void CChatEngine::SendDisconnect(uint16_t handle) {
    {
        std::lock_guard<std::mutex> lock(disconnect_lock_);
        disconnects_.push_back(handle);
    }
    if (!sender_->Disconnect(handle)) {
        std::lock_guard<std::mutex> lock(disconnect_lock_);
        if (!disconnects_.empty() && disconnects_.back() == handle)
            disconnects_.pop_back();
    }
}

void CChatEngine::OnNumberOfCompletedPackets(const HciEventPdu& event) {
    // Entries of 4 bytes from byte 3: handle and count; none read past the end.
    const int entries = event.get_u8(2);
    for (int i = 0; i < entries && 3 + 4 * i + 4 <= static_cast<int>(event.size()); ++i)
        links_->OnAclPacketsCompleted(event.get_u16(3 + 4 * i) & 0x0FFF, event.get_u16(5 + 4 * i));
    transfer_->OnPacketsCompleted();
    if (transfer_->IsSending())
        SendNextFileChunk();
}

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

bool CChatEngine::RemoveLink(const HciEventPdu& event, int* index) {
    bool sco = links_->RemoveByHandle(event, index);
    if (sco) {
        if (event.get_u8(2) == 0)
            ReleaseSco(*index);
    } else {
        transfer_->Abort();
    }
    audio_active_ = false;
    return sco;
}

void CChatEngine::on_acl_data(const HciAclPdu& packet) {
    // Data of a connection we do not hold belongs to no transfer.
    if (links_->FindByAclHandle(packet.get_u16(0) & 0x0FFF) < 0)
        return;
    transfer_->OnAclData(packet);
}

void CChatEngine::on_sco_data(const HciScoPdu& packet) {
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

bool CChatEngine::LeaveRole() {
    if (master_) {
        master_ = false;
        return false;
    }
    sender_->StopConnectable();
    return true;
}

bool CChatEngine::Connect(InquiryRecord* record) {
    if (!record || links_->Count() >= kMaxLinks)
        return false;
    record->set_clock_offset(record->clock_offset() | 0x8000);
    sender_->CreateConnection(record->bd_addr(), record->clock_offset());
    return true;
}

void CChatEngine::Disconnect(int link) {
    if (link < 0 || link >= links_->Count())
        return;
    // Only a recorded SCO connection: handle 0 of an empty record may be
    // another link's.
    if (links_->HasSco(link))
        SendDisconnect(links_->ScoHandle(link));
    SendDisconnect(links_->AclHandle(link));
    links_->ClearScoFlags(link);
    voice_setting_sent_ = false;
    if (pc_audio_)
        pc_audio_->StopPlaying();
}

void CChatEngine::ReadBdAddr() {
    sender_->ReadBdAddr();
}

void CChatEngine::ReadBufferSize() {
    sender_->ReadBufferSize();
}

void CChatEngine::SendChatChar(char c, int link) {
    if (!audio_active_ && !transfer_->IsSending())
        links_->SendChatChar(c, link);
}

int CChatEngine::SendFile(const std::wstring& name, int link) {
    return transfer_->StartSend(name, link);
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

void CChatEngine::AddScoForLink(int index) {
    if (index < 0)
        return;
    bool busy = transfer_->IsSending() || transfer_->IsReceiving();
    links_->AddScoGroup(index, busy || sco_over_hci_ ? SCO_PACKET_HV3 : SCO_PACKET_HV1);
}

void CChatEngine::StartAudio(int index) {
    if (audio_active_)
        return;
    AddScoForLink(index);
    audio_active_ = true;
}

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

void CChatEngine::SelectLink(int index) {
    audio_active_ = index >= 0 && links_->ScoState(index) == SCO_ADDED;
}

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

void CChatEngine::SendVoiceSettingOnce() {
    if (voice_setting_sent_.exchange(true))
        return;
    sender_->WriteVoiceSetting(kVoiceSetting);
}

void CChatEngine::CreatePcAudio() {
    pc_audio_ = CMarrowinDX::CreateDXHandler();
}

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

int CChatEngine::OnCapturedAudio(int length, const uint8_t* data) {
    int count = links_->Count();
    for (int i = 0; i < count; ++i)
        SendScoToLink(data, length, i);
    return length;
}

int CChatEngine::SendScoToLink(const uint8_t* data, int length, int index) {
    return links_->SendSco(data, length, index, kScoFrameBytes);
}
