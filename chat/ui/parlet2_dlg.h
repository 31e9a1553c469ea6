#pragma once
// The main window of Parlet2: role, inquiry, connection, data or audio, chat,
// file send and disconnection, with the HCI message list that logs every
// command sent and event received. The engine reports through
// WM_ENGINE_NOTIFY on the window's event loop.
#include <QDialog>
#include <QStringList>
#include <map>
#include <memory>
#include <vector>

#include "chat/chat_engine.h"
#include "chat/ui/chat_list_box.h"
#include "chat/ui/qt_notify_target.h"
#include "transports/config/choice_path.h"

class QAbstractButton;
class QComboBox;
class QLineEdit;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTimer;

// Window timers.
enum : int {
    TIMER_STARTUP = 1,
    TIMER_FIND_DEVICE = 3,
    TIMER_DEVICE_CHECK = 4,
    TIMER_ENABLE_AUDIO = 5,
    TIMER_ENABLE_DATA = 6,
    TIMER_BUFFER_QUERY = 9,
    TIMER_START_CAPTURE = 10,
};

// System-menu commands.
constexpr int IDM_ABOUTBOX = 0x10;
constexpr int IDM_HCI_COMMANDS = 0x20;

// Control ids.
enum : int {
    IDC_MASTER = 1000,
    IDC_SLAVE = 1001,
    IDC_AUDIO = 1004,
    IDC_DATA = 1005,
    IDC_CHAT_LIST = 1008,
    IDC_HCI_LIST = 1009,
    IDC_SEND = 1013,
    IDC_FILE = 1016,
    IDC_BROWSE = 1017,
    IDC_CONNECT = 1020,
    IDC_DISCONNECT = 1021,
    IDC_SEND_PROGRESS = 1035,
    IDC_RECEIVE_PROGRESS = 1036,
    IDC_DEVICE_LIST = 1041,
    IDC_CONNECTION_LABEL = 1044,
    IDC_LOCAL_ADDRESS = 1049,
    IDC_DEVICE_NAME = 1050,
    IDC_INQUIRE = 1052,
    IDC_CANCEL_INQUIRY = 1053,
};

class CParlet2Dlg : public QDialog {
  public:
    // The engine may be null (the transport did not start); it is not owned.
    explicit CParlet2Dlg(CChatEngine* engine, QWidget* parent = nullptr);
    ~CParlet2Dlg() override;

    // What OnInitDialog does; run by the constructor.
    bool OnInitDialog();
    // The title names the transport's choice path: "Parlet [h4|pipe\qnt0]".
    void ShowChoicePath(const ChoicePath& path);
    // Lets go of the engine: no notification is handled from here on. Run
    // before the engine is deleted.
    void Detach();

    // Commands.
    void OnSysCommand(int id);
    void OnTimer(int id);
    void OnInquire();
    void OnCancelInquiry();
    void OnMaster();
    void OnSlave();
    void OnConnect();
    void OnDisconnect();
    void OnAudio();
    void OnData();
    void OnSelchangeDevice();
    void OnBrowse();
    void OnSend();
    void OnEnterInChat();
    void OnChatChar(unsigned character);
    void OnEngineNotify(uintptr_t wparam);

    // Timer state, for the tests: the period of a running timer, else 0.
    int TimerPeriod(int id) const;
    // Where the open-file dialog's answer comes from (tests give their own).
    void SetFileChooser(std::function<QString(const QString& current)> chooser) {
        file_chooser_ = std::move(chooser);
    }
    CChatListBox* ChatList() { return &chat_list_; }
    CChatListBox* HciList() { return &hci_list_; }
    QMenuBar* MenuBar() const { return menu_bar_; }
    QtNotifyTarget* Target() { return &target_; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

  private:
    // What each notification kind calls, filled in once.
    NotificationHandlers NotifyHandlers();
    // Notification handlers.
    void ShowHciEvent(int code, const HciEventPdu& event);
    void ShowSentCommand(const int32_t* words);
    void OnHciCommandComplete(int opcode, const HciEventPdu& event);
    void OnInquiryResult(const InquiryRecord* record);
    void OnInquiryComplete();
    void OnConnectionComplete(int status, bool is_sco);
    void OnDisconnectComplete(int index, int status);
    void OnScoDisconnected(int index, int status);
    void OnSendProgress(bool finished);
    void ShowReceiveProgress(int percent);
    void OnDataReceived(int file_complete, const ReceivedFrame* frame);
    void OnTransportStatus(int code);
    void OnTransferFailed();
    void OnDisconnectRefused();
    void OnControllerReset();
    void OnLinkEnding(int ending);
    // Whether typed chat is taken now; when a running send holds it back,
    // says so once in the message list.
    bool ChatTypingOpen();
    // No link remains: the role radios again, nothing that needs a link.
    void ReturnToRoleChoice();
    // Shows what the engine offers once the controller's reach changed: with
    // the port lost or the controller silent every command that needs it is
    // off; once it is back they are as the window would have them, or the
    // roles when no link stayed.
    void ShowControllerReach();
    // Says why nothing that needs the controller is shown.
    void ShowPortLost();
    // Whether the engine offers what control id does now (the controller in
    // reach; for Send also a file named and a link to take it).
    bool Offered(int id);
    // Shows each control as the window wants it, where the engine offers it.
    void ShowOffers();
    // The connection label says the controller is out of reach.
    bool ShowsOutOfReach() const;
    // Ends a transfer the closing window cuts, and says so.
    void EndTransfersOnClose();
    // The engine takes commands for the controller.
    bool ControllerOffered() const { return engine_ && engine_->Offers().commands; }

    void AddHciMessage(const std::string& text);
    int CurrentLinkIndex();
    void UpdateDisconnectButton(int index);
    void SetTransferMode(bool audio);
    void StartAudioTimer();
    void OnDeviceFound();
    void ResetDeviceList();
    void DisconnectLink(int index);
    // Ends the bars of the transfers on the link that is disconnected.
    void PrepareDisconnect(int index);
    bool CanExit() const { return true; }

    void StartTimer(int id, int period_ms);
    void KillTimer(int id);
    void Enable(int id, bool on);
    void Show(int id, bool on);
    void Check(int id, bool on);
    bool IsChecked(int id) const;
    void SetText(int id, const QString& text);
    QWidget* Control(int id) const;
    QProgressBar* Progress(int id) const;

    CChatEngine* engine_;
    const NotificationHandlers notify_handlers_ = NotifyHandlers();
    QtNotifyTarget target_;
    bool device_found_ = false;
    bool typing_hint_shown_ = false;  // since typing was last taken
    int buffer_query_tries_ = 0;
    // The device list's records, one per entry, in entry order.
    std::vector<std::unique_ptr<InquiryRecord>> records_;
    InquiryRecord* selected_device_ = nullptr;
    CChatListBox chat_list_;
    CChatListBox hci_list_;
    QComboBox* device_list_ = nullptr;
    QMenuBar* menu_bar_ = nullptr;
    std::map<int, QWidget*> controls_;
    std::map<int, QTimer*> timers_;
    // Whether each control the window turned on or off is on by its own
    // rules; it is shown on only where the engine also offers it, so what
    // needs the controller is off while it is out of reach and back as the
    // rules have it since.
    std::map<int, bool> wanted_;
    // While the window closes: the lines of the transfers it cut.
    QStringList* closing_lines_ = nullptr;
    std::function<QString(const QString&)> file_chooser_;
};
