#pragma once
// The application side of the chat program: owns the transport, receives
// every packet, keeps the links, and tells the main window what happened
// through WM_ENGINE_NOTIFY, posted (first in, first out) or sent (one node
// handed over while the notifier waits). A port that fails stays lost until
// the transport says it works again: no command goes out meanwhile, and links
// given up then are disconnected at the controller once it is back.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "chat/file_transfer.h"
#include "chat/hci_command_sender.h"
#include "chat/link_table.h"
#include "chat/notification.h"
#include "chat/transport_config_handle.h"
#include "platform/notify_target.h"
#include "transports/core/pdu_handler.h"

class CMarrowinPCAudio;

class CChatEngine : public PduHandler {
  public:
    explicit CChatEngine(TransportConfigHandle* config);
    virtual ~CChatEngine();
    CChatEngine(const CChatEngine&) = delete;
    CChatEngine& operator=(const CChatEngine&) = delete;

    bool StartTransport();
    void StopTransport();
    // Attaches the main window (null detaches it) and routes the companions'
    // notifications to it.
    void SetNotifyWindow(platform::NotifyTarget* window);

    int Notify(int category, int type, int value, intptr_t data, bool post);
    int Notify(NotifyKind kind, int value, intptr_t data, bool post) {
        return Notify(kind.category, kind.type, value, data, post);
    }
    // A kind with a pointer: sent, as the pointer is valid only meanwhile.
    template <class T>
    int Notify(PointerKind<T> kind, int value, std::type_identity_t<const T*> payload) {
        return Notify(kind, value, pointer_data(kind, payload), false);
    }
    // The window's side of WM_ENGINE_NOTIFY: the handed-over node when
    // synchronous, else the oldest posted one. The window frees the node.
    Notification* TakeNotification(bool synchronous);

    // PduHandler, on the transport worker's thread.
    void on_status(int code) override;
    void on_vxcmd(const VxcmdVaridPdu& packet) override;
    void on_chip_request(const VxcmdChannel3Pdu& packet) override;
    void on_hci_event(const HciEventPdu& packet) override;
    void on_acl_data(const HciAclPdu& packet) override;
    void on_sco_data(const HciScoPdu& packet) override;
    void on_channel11(const Pdu& packet) override;
    void on_channel13(const VxcmdChannel13Pdu& packet) override;

    // The window's commands.
    bool IsTransportReady();
    void Inquire();
    void CancelInquiry();
    void BecomeSlave();
    bool LeaveRole();
    bool Connect(InquiryRecord* record);
    void Disconnect(int link);
    void ReadBdAddr();
    void ReadBufferSize();
    void SendChatChar(char c, int link);
    // One of the SEND_ results (chat/file_transfer.h).
    int SendFile(const std::wstring& name, int link);
    void SendNextFileChunk();
    void GetFileReport(wchar_t* out);
    int GetSendProgress(int* size);
    bool AbortReceive();
    std::wstring GetReceivedFileName();

    // Audio.
    void StartAudio(int index);
    bool StopAudio(int index);
    void SelectLink(int index);
    void ReleaseSco(int index);
    void AddScoForLink(int index);
    void PlayScoData(const uint8_t* data, int length, int index);
    void SendVoiceSettingOnce();
    void CreatePcAudio();
    bool OpenPcAudio();
    bool PcAudioReady();
    void StartAudioCapture();
    static int on_pc_audio_captured(void* user, int length, const uint8_t* data);
    int OnCapturedAudio(int length, const uint8_t* data);
    int SendScoToLink(const uint8_t* data, int length, int index);
    void QueryScoRouting();
    uint16_t NextSequenceNumber();

    // State the window reads or sets.
    const wchar_t* DeviceName() const { return device_name_; }
    bool IsAudioActive() const { return audio_active_; }
    bool IsMaster() const { return master_; }
    void SetMaster(bool master) { master_ = master; }
    bool IsScoOverHci() const { return sco_over_hci_; }
    // The port failed and has not worked since.
    bool IsPortLost() const { return port_lost_; }
    CLinkTable* Links() { return links_; }
    CHciCommandSender* Sender() { return sender_; }
    CFileTransfer* Transfer() { return transfer_; }
    TransportFacade* Facade() { return transport_; }
    CMarrowinPCAudio* PcAudio() { return pc_audio_; }

    using EventHandler = void (CChatEngine::*)(const HciEventPdu& event);
    struct EventRow {
        uint8_t code;
        uint8_t min_size;  // shorter events get only the general notification
        EventHandler handler;
    };

  private:
    static const EventRow kEvents[];

    void OnInquiryComplete(const HciEventPdu& event);
    void OnInquiryResult(const HciEventPdu& event);
    void OnConnectionComplete(const HciEventPdu& event);
    void OnConnectionRequest(const HciEventPdu& event);
    void OnDisconnectionComplete(const HciEventPdu& event);
    void OnCommandComplete(const HciEventPdu& event);
    void OnCommandStatus(const HciEventPdu& event);
    void OnNumberOfCompletedPackets(const HciEventPdu& event);
    void AddLink(const HciEventPdu& event);
    bool RemoveLink(const HciEventPdu& event, int* index);
    void SendDisconnect(uint16_t handle);
    // The link the controller says no longer exists ends here, with its transfer.
    void EndGoneLink(int index, int status);
    // A Disconnection Complete with an error for a handle no link holds: the
    // oldest Disconnect the controller took answers for it.
    bool EndAcceptedDisconnect(int status);
    void ForgetAccepted(uint16_t handle);
    // A Reset's Command Complete: the controller forgot every connection.
    void OnControllerReset();
    // Drops every link at our end and ends the transfers. With tell, the
    // controller gets a Disconnect for each once the port works again.
    void GiveUpLinks(const wchar_t* reason, bool tell);

    const wchar_t* device_name_ = nullptr;
    std::atomic<platform::NotifyTarget*> window_{nullptr};
    TransportConfigHandle* config_;
    TransportFacade* transport_ = nullptr;
    CMarrowinPCAudio* pc_audio_ = nullptr;
    CLinkTable* links_;
    CHciCommandSender* sender_;
    CFileTransfer* transfer_;
    std::mutex sequence_lock_;
    uint16_t sequence_ = 0;
    // The handles of the Disconnects sent, oldest first: a Command Status
    // does not name the connection it answers for.
    std::mutex disconnect_lock_;
    std::deque<uint16_t> disconnects_;
    // The handles of the Disconnects the controller took (Command Status 0)
    // whose Disconnection Complete is still to come, oldest first.
    std::deque<uint16_t> accepted_;
    // Links given up while the port was lost, to be disconnected at the
    // controller once it works again.
    std::deque<uint16_t> orphans_;
    // The transport sends again what the port lost (VXSP, H5).
    bool reliable_ = false;
    std::atomic<bool> port_lost_{false};
    std::atomic<bool> sco_over_hci_{false};
    std::atomic<bool> master_{false};
    std::atomic<bool> audio_active_{false};
    std::atomic<bool> voice_setting_sent_{false};
    CNotificationQueue queue_;
    std::mutex handover_lock_;
    std::atomic<Notification*> handover_{nullptr};
    // The window thread's own sent notifications: they never wait for the
    // hand-over lock, which a worker may hold while it waits for the window.
    Notification* direct_ = nullptr;
};

int notify_callback(void* user, int category, int type, int value, intptr_t data, bool post);

// A started engine on the configuration, or null when the transport did not open.
CChatEngine* create_chat_engine(TransportConfigHandle* config);

// Capture block size from "fraction of packet size" (thousandths of 64 bytes).
int capture_block_size(int fraction);
