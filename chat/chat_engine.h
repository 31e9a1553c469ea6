#pragma once
// The application side of the chat program: owns the transport, receives
// every packet, keeps the links, and tells the main window what happened
// through WM_ENGINE_NOTIFY, posted (first in, first out) or sent (one node
// handed over while the notifier waits). How links end, and what a lost port
// or a silent controller takes with it, follows the table of chat/link_ends.h:
// a port that fails stays lost until the transport says it works again (no
// command goes out meanwhile), links that ride it out are given up once it
// has stayed lost past a bound, and links given up while the controller could
// not be told are disconnected at it once it takes commands again.
//
// Threads: the transport's threads call in (packets on its worker, states on
// the stack's thread), the window calls the commands, and one watch thread of
// the engine's gives up links kept across a lost port when their time is up;
// it runs only while such links wait.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/file_transfer.h"
#include "chat/hci_command_sender.h"
#include "chat/link_ends.h"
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
    // False, with nothing sent, while the controller is out of reach
    // (ControllerRefusal says why).
    bool Disconnect(int link);
    void ReadBdAddr();
    void ReadBufferSize();
    void SendChatChar(char c, int link);
    // One of the SEND_ results (chat/file_transfer.h); SEND_PORT_LOST or
    // SEND_NO_ANSWER while the controller cannot be reached.
    int SendFile(const std::wstring& name, int link);
    void SendNextFileChunk();
    void GetFileReport(wchar_t* out);
    int GetSendProgress(int* size);
    bool AbortReceive();
    std::wstring GetReceivedFileName();
    // Ends the running send and receive, as the program ends, while the
    // window still takes their lines (a half received file is kept as .part).
    void EndTransfers();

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
    // How far the controller can be reached, and what the window may offer.
    Reach ControllerReach() const { return ends_.State(); }
    LinkOffers Offers() const { return ends_.Offers(); }
    // The port failed and has not worked since.
    bool IsPortLost() const {
        const Reach reach = ends_.State();
        return reach == Reach::lost || reach == Reach::gone;
    }
    // Why nothing goes to the controller now, or null when it does.
    const wchar_t* ControllerRefusal() const;
    // For tests: how long links ride out a lost port (before the transport starts).
    void SetGiveUpMs(int ms);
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
    // asked_here: the user's Disconnect, so that its transfer says so.
    void SendDisconnect(uint16_t handle, bool asked_here = false);
    // The link an answer of the table ends, which the controller no longer
    // holds, ends here: an ACL link with its transfer, or an SCO connection.
    // False when the answer names no link held.
    bool EndGoneLink(const LinkEnds::Answer& answer, int status);
    // A Disconnection Complete with an error for a handle no link holds: the
    // oldest Disconnect the controller took answers for it.
    bool EndAcceptedDisconnect(int status);
    // A Reset's Command Complete: the controller forgot every connection.
    void OnControllerReset();
    // Takes an ending of the table and does what it ends at our end: the
    // links it drops go with their transfers, told the reason.
    LinkEnds::Answer EndLinks(LinkEnding ending, const wchar_t* reason);
    // The ACL handles of the links held, with their SCO handles when asked.
    std::vector<uint16_t> HeldHandles(bool sco);
    // The Disconnects the answer says are due now.
    void PayOwed(const LinkEnds::Answer& answer);
    // A packet came from the controller: a silent one answers again.
    void Heard() {
        if (ends_.State() == Reach::silent)
            OnControllerHeard();
    }
    void OnControllerHeard();
    // The watch thread: gives up links kept across a lost port at their time.
    void WatchGiveUp();
    void WakeWatch();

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
    LinkEnds ends_;
    std::mutex watch_mutex_;
    std::condition_variable watch_wake_;
    bool watch_stop_ = false;
    std::thread watch_;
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

// The line for chat on the link to peer of which the controller had not
// completed the last characters when the link was given up for reason.
std::wstring chat_cut_text(const BdAddr& peer, uint64_t characters, const wchar_t* reason);

// Capture block size from "fraction of packet size" (thousandths of 64 bytes).
int capture_block_size(int fraction);
