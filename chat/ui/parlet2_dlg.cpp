/*
 * Runs one chat engine from a dialog. It builds a fixed layout measured in dialog units, records
 * each control under its id in controls_, and turns button clicks into engine calls. The engine
 * reaches the window through target_, whose callback turns posted messages into OnEngineNotify or
 * OnChatChar. OnEngineNotify takes one queued Notification and dispatches it to the handlers that
 * NotifyHandlers builds. Every Enable call is remembered in wanted_, and a control is only
 * switched on when Offered agrees with the engine's current LinkOffers. ShowOffers reapplies those
 * wishes after each notification. Detach must run before the engine is deleted; after it, every
 * method that checks engine_ does nothing.
 */
#include "chat/ui/parlet2_dlg.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include "chat/hci_display.h"
#include "chat/ui/about_box.h"
#include "chat/ui/dialog_units.h"
#include "chat/ui/hci_commands_dlg.h"
#include "chat/ui/message_boxes.h"
#include "packets/hci_pdu.h"
#include "runtime/wide.h"
#include "transports/core/transport.h"
#include "transports/core/transport_facade.h"

// target_ receives the engine's posted messages. Any message other than the two below is ignored,
// and every message returns 0.
CParlet2Dlg::CParlet2Dlg(CChatEngine* engine, QWidget* parent)
    : QDialog(parent),
      engine_(engine),
      target_([this](unsigned message, uintptr_t wparam) -> intptr_t {
          if (message == platform::WM_ENGINE_NOTIFY)
              OnEngineNotify(wparam);
          else if (message == platform::WM_CHAT_CHAR)
              OnChatChar(static_cast<unsigned>(wparam));
          return 0;
      }) {
    setWindowTitle("Parlet");
    setWindowFlag(Qt::WindowMinimizeButtonHint, true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    menu_bar_ = new QMenuBar(this);
    QMenu* menu = menu_bar_->addMenu("&Parlet");
    QAction* about =
        menu->addAction("&About Parlet...", this, [this] { OnSysCommand(IDM_ABOUTBOX); });
    about->setShortcut(QKeySequence(Qt::Key_F1));
    QAction* hci =
        menu->addAction("HCI Commands", this, [this] { OnSysCommand(IDM_HCI_COMMANDS); });
    hci->setShortcut(QKeySequence("Ctrl+H"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The menu bar goes into the layout's menu slot, above the fixed-size body, so it does not
    // count toward the body's measured size.
    layout->setMenuBar(menu_bar_);
    auto* body = new QWidget(this);
    layout->addWidget(body);
    DialogUnits du(this);
    // Sizes are in dialog units, so the window scales with the dialog's font rather than with a
    // pixel count.
    body->setFixedSize(du.x(337), du.y(271));

    // Group boxes are placed with id 0 and are not stored in controls_, so Enable, Show and Check
    // cannot reach them.
    auto group = [&](const char* title, int x, int y, int w, int h) {
        du.place(new QGroupBox(title, body), 0, x, y, w, h);
    };
    group("Role", 7, 7, 53, 45);
    group("Xfer type", 7, 55, 53, 41);
    group("Bluetooth Device Addresses", 73, 7, 185, 45);
    group("File Transfer", 73, 54, 185, 42);
    group("", 271, 7, 48, 89);
    group("Chat link", 7, 101, 323, 75);
    group("Host Controller Interface Messages", 7, 184, 323, 80);

    // Registers the control under its id; Control finds it there later. Reusing an id replaces the
    // earlier entry.
    auto add = [&](QWidget* w, int id, int x, int y, int width, int height) {
        du.place(w, id, x, y, width, height);
        controls_[id] = w;
        return w;
    };
    // Radio buttons start disabled. OnDeviceFound turns them on once the controller has answered.
    auto radio = [&](const char* text, int id, int x, int y, int w, int h, QButtonGroup* set) {
        auto* button = new QRadioButton(text, body);
        set->addButton(button);
        add(button, id, x, y, w, h)->setEnabled(false);
        return button;
    };
    // Role and transfer type get separate groups, so each pair is exclusive only within itself.
    auto* roles = new QButtonGroup(this);
    radio("Master", IDC_MASTER, 17, 18, 35, 13, roles);
    radio("Slave", IDC_SLAVE, 17, 33, 34, 12, roles);
    auto* modes = new QButtonGroup(this);
    radio("Audio", IDC_AUDIO, 17, 65, 35, 10, modes);
    radio("Data", IDC_DATA, 17, 79, 31, 10, modes);
    connect(static_cast<QRadioButton*>(Control(IDC_MASTER)), &QRadioButton::clicked, this,
            &CParlet2Dlg::OnMaster);
    connect(static_cast<QRadioButton*>(Control(IDC_SLAVE)), &QRadioButton::clicked, this,
            &CParlet2Dlg::OnSlave);
    connect(static_cast<QRadioButton*>(Control(IDC_AUDIO)), &QRadioButton::clicked, this,
            &CParlet2Dlg::OnAudio);
    connect(static_cast<QRadioButton*>(Control(IDC_DATA)), &QRadioButton::clicked, this,
            &CParlet2Dlg::OnData);

    // These read-only, frameless and unfocusable edits look like labels, but SetText still writes
    // to them.
    auto field = [&](int id, int x, int y, int w, int h, bool right) {
        auto* edit = new QLineEdit(body);
        edit->setReadOnly(true);
        edit->setFrame(false);
        edit->setFocusPolicy(Qt::NoFocus);
        if (right)
            edit->setAlignment(Qt::AlignRight);
        add(edit, id, x, y, w, h);
    };
    field(IDC_DEVICE_NAME, 77, 16, 59, 12, false);
    field(IDC_LOCAL_ADDRESS, 137, 16, 111, 12, false);
    field(IDC_CONNECTION_LABEL, 77, 36, 53, 12, true);
    device_list_ = new QComboBox(body);
    add(device_list_, IDC_DEVICE_LIST, 137, 36, 119, 12)->setEnabled(false);
    // activated fires only on a user's choice, so the setCurrentIndex call in OnInquiryResult does
    // not run OnSelchangeDevice.
    connect(device_list_, &QComboBox::activated, this, [this] { OnSelchangeDevice(); });

    auto* file = new QLineEdit(body);
    add(file, IDC_FILE, 79, 64, 160, 12)->setEnabled(false);
    // Send is offered only while a file is named.
    connect(file, &QLineEdit::textChanged, this, [this] { ShowOffers(); });
    // Buttons start disabled. With autoDefault off, no button becomes the dialog's default, so
    // pressing Enter does not click one.
    auto button = [&](const char* text, int id, int x, int y, int w, int h,
                      void (CParlet2Dlg::*on)()) {
        auto* b = new QPushButton(text, body);
        b->setAutoDefault(false);
        add(b, id, x, y, w, h)->setEnabled(false);
        connect(b, &QPushButton::clicked, this, on);
        return b;
    };
    button("...", IDC_BROWSE, 241, 64, 13, 12, &CParlet2Dlg::OnBrowse);
    du.place(new QLabel("out", body), 0, 77, 78, 11, 8);
    du.place(new QLabel("in", body), 0, 79, 85, 8, 8);
    for (auto [id, y] : {std::pair{IDC_SEND_PROGRESS, 79}, std::pair{IDC_RECEIVE_PROGRESS, 86}}) {
        auto* bar = new QProgressBar(body);
        bar->setTextVisible(false);
        bar->setRange(0, 100);
        bar->setValue(0);
        add(bar, id, 89, y, 133, 6);
    }
    button("Send", IDC_SEND, 225, 79, 30, 14, &CParlet2Dlg::OnSend);
    button("Inquire", IDC_INQUIRE, 275, 14, 40, 24, &CParlet2Dlg::OnInquire);
    // Inquire and Cancel Inq share one rectangle, so only one of them is shown at a time; the next
    // line hides Cancel Inq to start.
    button("Cancel Inq", IDC_CANCEL_INQUIRY, 275, 14, 40, 24, &CParlet2Dlg::OnCancelInquiry);
    button("Connect", IDC_CONNECT, 275, 41, 40, 24, &CParlet2Dlg::OnConnect);
    button("Disconnect", IDC_DISCONNECT, 275, 68, 40, 24, &CParlet2Dlg::OnDisconnect);
    Show(IDC_CANCEL_INQUIRY, false);

    // The two lists are members rather than heap objects; parenting them to body puts them inside
    // the layout.
    chat_list_.setParent(body);
    add(&chat_list_, IDC_CHAT_LIST, 7, 110, 323, 65);
    hci_list_.setParent(body);
    add(&hci_list_, IDC_HCI_LIST, 7, 194, 323, 70);
    hci_list_.setFocusPolicy(Qt::NoFocus);

    // There is one repeating QTimer per id. Single-shot uses stop themselves through KillTimer in
    // OnTimer.
    for (int id : {TIMER_STARTUP, TIMER_FIND_DEVICE, TIMER_DEVICE_CHECK, TIMER_ENABLE_AUDIO,
                   TIMER_ENABLE_DATA, TIMER_BUFFER_QUERY, TIMER_START_CAPTURE}) {
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, id] { OnTimer(id); });
        timers_[id] = timer;
    }
    // Returns an empty string when the dialog is cancelled or nothing is selected; OnBrowse then
    // leaves the file field as it was.
    file_chooser_ = [this](const QString& current) {
        QFileDialog dialog(this, QString(), current);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setDefaultSuffix("txt");
        dialog.setOption(QFileDialog::ReadOnly, false);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return QString();
        return dialog.selectedFiles().first();
    };

    // Runs after every control exists, because it writes to several of them. Its result is ignored
    // here.
    OnInitDialog();
}

CParlet2Dlg::~CParlet2Dlg() {
    // Safe to run a second time after an explicit Detach, since engine_ is already null by then.
    Detach();
}

bool CParlet2Dlg::OnInitDialog() {
    // Without an engine, or when PC audio cannot open, it returns before any timer starts. The
    // device is then never looked for, and the device-check box never appears.
    if (!engine_)
        return false;
    engine_->SetNotifyWindow(&target_);
    device_found_ = false;
    hci_list_.Attach(nullptr, nullptr);
    // Typed characters are posted as WM_CHAT_CHAR, so they reach the engine from the event loop
    // through OnChatChar. Enter goes to OnEnterInChat instead.
    chat_list_.Attach([this](unsigned c) { target_.post(platform::WM_CHAT_CHAR, c); },
                      [this] { OnEnterInChat(); });
    chat_list_.Reset();
    chat_list_.EnableTyping(true);
    // The engine drops chat while a file goes out: nothing typed then would
    // reach the peer, so nothing is taken.
    chat_list_.SetTypingGate([this] { return ChatTypingOpen(); });
    Check(IDC_DATA, true);
    Check(IDC_AUDIO, false);
    Progress(IDC_SEND_PROGRESS)->setRange(0, 100);
    Progress(IDC_RECEIVE_PROGRESS)->setRange(0, 100);
    if (!engine_->OpenPcAudio())
        return false;
    // The device check fires once, after 2.5 s, while the startup probe runs after 50 ms. A
    // controller not found by the check raises the communication error box.
    StartTimer(TIMER_DEVICE_CHECK, 2500);
    StartTimer(TIMER_STARTUP, 50);
    if (const wchar_t* name = engine_->DeviceName())
        SetText(IDC_DEVICE_NAME, QString::fromWCharArray(name));
    return true;
}

void CParlet2Dlg::ShowChoicePath(const ChoicePath& path) {
    // The path text is read as Latin-1.
    setWindowTitle("Parlet " + QString::fromLatin1(choice_path_text(path).c_str()));
}

void CParlet2Dlg::Detach() {
    // Timers stop first so no OnTimer call runs against a departing engine. The target is then
    // closed and unregistered, and clearing engine_ turns every guarded handler into a no-op.
    for (auto& [id, timer] : timers_)
        timer->stop();
    target_.close();
    if (engine_)
        engine_->SetNotifyWindow(nullptr);
    engine_ = nullptr;
}

// --- helpers ---------------------------------------------------------------

QWidget* CParlet2Dlg::Control(int id) const {
    // Returns null for an unregistered id. Enable, Show, Check and SetText use the result without
    // checking it, so they need a registered id.
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

QProgressBar* CParlet2Dlg::Progress(int id) const {
    return static_cast<QProgressBar*>(Control(id));
}

void CParlet2Dlg::Enable(int id, bool on) {
    // The wish is kept even when the control is not offered, so ShowOffers can switch it on later
    // without a new Enable call.
    wanted_[id] = on;
    Control(id)->setEnabled(on && Offered(id));
}

void CParlet2Dlg::Show(int id, bool on) {
    Control(id)->setVisible(on);
}

void CParlet2Dlg::Check(int id, bool on) {
    auto* button = static_cast<QAbstractButton*>(Control(id));
    // An exclusive group will not let its checked button be cleared. Exclusivity is lifted around
    // the change, so Check(IDC_MASTER, false) followed by Check(IDC_SLAVE, false) can leave both
    // cleared.
    QButtonGroup* group = button->group();
    // An exclusive group would not let both of its buttons go.
    if (group)
        group->setExclusive(false);
    button->setChecked(on);
    if (group)
        group->setExclusive(true);
}

bool CParlet2Dlg::IsChecked(int id) const {
    return static_cast<QAbstractButton*>(Control(id))->isChecked();
}

void CParlet2Dlg::SetText(int id, const QString& text) {
    static_cast<QLineEdit*>(Control(id))->setText(text);
}

void CParlet2Dlg::StartTimer(int id, int period_ms) {
    // at throws for an id that has no timer. Starting a running timer starts its interval again.
    timers_.at(id)->start(period_ms);
}

void CParlet2Dlg::KillTimer(int id) {
    timers_.at(id)->stop();
}

int CParlet2Dlg::TimerPeriod(int id) const {
    auto it = timers_.find(id);
    // Returns 0 for an unknown id or a stopped timer.
    return it != timers_.end() && it->second->isActive() ? it->second->interval() : 0;
}

void CParlet2Dlg::AddHciMessage(const std::string& text) {
    hci_list_.AppendText(text + "\n");
}

int CParlet2Dlg::CurrentLinkIndex() {
    // A slave uses link 0 whenever any link exists. A master uses the link to the selected
    // device's address. With no engine, or a master with nothing selected, the result is -1.
    if (!engine_)
        return -1;
    if (!engine_->IsMaster())
        return engine_->Links()->Count() > 0 ? 0 : -1;
    if (!selected_device_)
        return -1;
    return engine_->Links()->FindByAddress(selected_device_->bd_addr());
}

void CParlet2Dlg::UpdateDisconnectButton(int index) {
    // Disconnect stays available while a link is current, in the slave role, or for a master with
    // no links, which lets the user leave the role.
    bool on = index >= 0 || IsChecked(IDC_SLAVE) ||
              (engine_ && engine_->Links()->Count() == 0 && engine_->IsMaster());
    Enable(IDC_DISCONNECT, on);
}

// The choice not taken is disabled and comes back 5 s later through TIMER_ENABLE_DATA or
// TIMER_ENABLE_AUDIO. The data branch also turns Disconnect on.
void CParlet2Dlg::SetTransferMode(bool audio) {
    if (audio) {
        StartTimer(TIMER_ENABLE_DATA, 5000);
        Enable(IDC_DATA, false);
        Check(IDC_DATA, false);
        Check(IDC_AUDIO, true);
    } else {
        Enable(IDC_DISCONNECT, true);
        StartTimer(TIMER_ENABLE_AUDIO, 5000);
        Enable(IDC_AUDIO, false);
        Check(IDC_AUDIO, false);
        Check(IDC_DATA, true);
    }
}

void CParlet2Dlg::StartAudioTimer() {
    // Capture starts 500 ms later, and only when PC audio is ready.
    if (engine_ && engine_->PcAudioReady())
        StartTimer(TIMER_START_CAPTURE, 500);
}

void CParlet2Dlg::OnDeviceFound() {
    // It does nothing until the startup timers have set device_found_.
    if (!device_found_ || !engine_)
        return;
    engine_->ReadBdAddr();
    engine_->ReadBufferSize();
    // A controller out of reach shows them once it is back.
    for (int id : {IDC_MASTER, IDC_SLAVE, IDC_DATA, IDC_AUDIO})
        Enable(id, true);
}

void CParlet2Dlg::ResetDeviceList() {
    AddHciMessage("Reset Address List");
    // selected_device_ points into records_, so it is cleared before the records go.
    selected_device_ = nullptr;
    device_list_->clear();
    records_.clear();
}

// --- commands --------------------------------------------------------------

void CParlet2Dlg::OnSysCommand(int id) {
    // The low four bits are masked, so ids that differ only in those bits choose the same command.
    switch (id & 0xFFF0) {
        case IDM_ABOUTBOX: {
            CAboutBox about(this);
            about.exec();
            break;
        }
        case IDM_HCI_COMMANDS:
            if (engine_) {
                CHciCommandsDlg commands;
                commands.SetTransport(engine_->Facade());
                commands.exec();
            }
            break;
        default:
            break;
    }
}

void CParlet2Dlg::OnTimer(int id) {
    if (!engine_)
        return;
    // TIMER_STARTUP tries once and falls through to the same check as TIMER_FIND_DEVICE. If the
    // transport is not ready, TIMER_FIND_DEVICE repeats the check every second and logs "Cannot
    // find device." on each miss.
    switch (id) {
        case TIMER_STARTUP:
            KillTimer(TIMER_STARTUP);
            if (!engine_->IsTransportReady())
                StartTimer(TIMER_FIND_DEVICE, 1000);
            [[fallthrough]];
        case TIMER_FIND_DEVICE:
            if (engine_->IsTransportReady()) {
                KillTimer(TIMER_FIND_DEVICE);
                device_found_ = true;
                AddHciMessage("Found Bluetooth Device.");
                OnDeviceFound();
                // Buffer queries are retried up to five ticks. The counter only drops while
                // RetryBufferQueries returns true: at 5, the fifth true result brings it to 0 and
                // stops the timer. A false result stops the timer at once.
                buffer_query_tries_ = 5;
                StartTimer(TIMER_BUFFER_QUERY, 1000);
            } else {
                AddHciMessage("Cannot find device.");
            }
            break;
        case TIMER_DEVICE_CHECK:
            // This is a one-shot: the error box appears at most once.
            KillTimer(TIMER_DEVICE_CHECK);
            if (!device_found_)
                message_box(this, "Please Reset Your TOLVIK", "Communication Error",
                            platform::MESSAGE_BOX_STOP);
            break;
        case TIMER_ENABLE_AUDIO:
        case TIMER_ENABLE_DATA:
            // Not shown while the controller is out of reach: it comes on when it is back.
            Enable(id == TIMER_ENABLE_AUDIO ? IDC_AUDIO : IDC_DATA, true);
            break;
        case TIMER_BUFFER_QUERY:
            if (engine_->Sender()->RetryBufferQueries() && --buffer_query_tries_ != 0)
                break;
            KillTimer(TIMER_BUFFER_QUERY);
            break;
        case TIMER_START_CAPTURE:
            KillTimer(TIMER_START_CAPTURE);
            engine_->StartAudioCapture();
            break;
        default:
            break;
    }
}

void CParlet2Dlg::OnInquire() {
    // Clears the old results and swaps Inquire for Cancel Inq while the engine inquires.
    ResetDeviceList();
    for (int id : {IDC_CONNECT, IDC_DISCONNECT, IDC_INQUIRE})
        Enable(id, false);
    Show(IDC_INQUIRE, false);
    Enable(IDC_CANCEL_INQUIRY, true);
    Show(IDC_CANCEL_INQUIRY, true);
    engine_->Inquire();
}

void CParlet2Dlg::OnCancelInquiry() {
    // Reverses OnInquire. Connect comes back only if the cancelled inquiry already listed a
    // device.
    engine_->CancelInquiry();
    Enable(IDC_INQUIRE, true);
    Show(IDC_INQUIRE, true);
    Enable(IDC_CANCEL_INQUIRY, false);
    Show(IDC_CANCEL_INQUIRY, false);
    Enable(IDC_DISCONNECT, true);
    if (device_list_->count() > 0)
        Enable(IDC_CONNECT, true);
}

// Taking the master role locks both role buttons and opens inquiry and the device list. Connect is
// offered only if devices are already listed.
void CParlet2Dlg::OnMaster() {
    if (device_list_->count() > 0)
        Enable(IDC_CONNECT, true);
    for (int id : {IDC_DEVICE_LIST, IDC_INQUIRE, IDC_DISCONNECT})
        Enable(id, true);
    for (int id : {IDC_MASTER, IDC_SLAVE, IDC_CANCEL_INQUIRY})
        Enable(id, false);
    Show(IDC_CANCEL_INQUIRY, false);
    engine_->SetMaster(true);
}

void CParlet2Dlg::OnSlave() {
    // A slave does not pick a peer, so the device list is cleared and Connect and Inquire are
    // switched off.
    Enable(IDC_CONNECT, false);
    Enable(IDC_INQUIRE, false);
    Enable(IDC_DISCONNECT, true);
    Enable(IDC_MASTER, false);
    Enable(IDC_SLAVE, false);
    ResetDeviceList();
    engine_->BecomeSlave();
}

void CParlet2Dlg::OnConnect() {
    // Nothing happens if the selected device already has a link, or if Connect returns false; the
    // controls then stay as they were.
    if (CurrentLinkIndex() >= 0)
        return;
    if (!selected_device_) {
        message_box(this, "Please enter a valid Bluetooth Device Address,\nor select from the list",
                    QString(), platform::MESSAGE_BOX_STOP);
        return;
    }
    if (!engine_->Connect(selected_device_))
        return;
    for (int id : {IDC_MASTER, IDC_SLAVE, IDC_INQUIRE, IDC_CONNECT})
        Enable(id, false);
    SetText(IDC_CONNECTION_LABEL, "Connecting to:");
    Enable(IDC_DEVICE_LIST, false);
    AddHciMessage("Trying to Connect...");
}

void CParlet2Dlg::OnDisconnect() {
    // Nothing reaches a controller out of reach: the link and the role stay.
    if (const wchar_t* refusal = engine_->ControllerRefusal()) {
        AddHciMessage("Disconnect is not sent: " + narrow_string(refusal) + ".");
        return;
    }
    DisconnectLink(CurrentLinkIndex());
}

void CParlet2Dlg::DisconnectLink(int index) {
    // With a link, that link is disconnected and the controls wait for OnDisconnectComplete. With
    // index -1, the role is left instead: both role buttons are cleared and re-enabled, and
    // Inquire is switched off when LeaveRole returns false.
    if (index >= 0) {
        PrepareDisconnect(index);
        if (engine_->IsAudioActive())
            AddHciMessage("Removing SCO...");
        AddHciMessage("Trying to Disconnect...");
        SetText(IDC_CONNECTION_LABEL, "Disconnecting:");
        engine_->Disconnect(index);
        return;
    }
    Enable(IDC_MASTER, true);
    Enable(IDC_SLAVE, true);
    Enable(IDC_DISCONNECT, false);
    Enable(IDC_CONNECT, false);
    Check(IDC_MASTER, false);
    Check(IDC_SLAVE, false);
    if (!engine_->LeaveRole())
        Enable(IDC_INQUIRE, false);
}

void CParlet2Dlg::PrepareDisconnect(int index) {
    AddHciMessage("Disconnect successful.");
    // Only what rides this link ends with it; a file on another goes on.
    const uint16_t handle = engine_->Links()->AclHandle(index);
    if (engine_->Transfer()->SendsOn(handle) && engine_->Transfer()->IsSending()) {
        Progress(IDC_SEND_PROGRESS)->setValue(0);
        engine_->Transfer()->ClearSending();
    }
    if (engine_->Transfer()->ReceivesOn(handle)) {
        Progress(IDC_RECEIVE_PROGRESS)->setValue(0);
        engine_->AbortReceive();
    }
}

void CParlet2Dlg::OnAudio() {
    // clicked also fires when the button is left unchecked; the guard ignores that case. File
    // sending is switched off while audio is chosen, and capture starts only with a link.
    if (!IsChecked(IDC_AUDIO))
        return;
    Enable(IDC_BROWSE, false);
    Enable(IDC_FILE, false);
    int index = CurrentLinkIndex();
    engine_->StartAudio(index);
    if (index >= 0)
        StartAudioTimer();
}

void CParlet2Dlg::OnData() {
    int index = CurrentLinkIndex();
    // It acts only while audio runs on a current link. Audio stays disabled after a successful
    // StopAudio until TIMER_ENABLE_AUDIO fires.
    if (!engine_->IsAudioActive() || index < 0)
        return;
    AddHciMessage("Removing SCO...");
    if (engine_->StopAudio(index))
        Enable(IDC_AUDIO, false);
}

void CParlet2Dlg::OnSelchangeDevice() {
    // List rows and records_ grow together in OnInquiryResult, so a row number is also a record
    // index. An out-of-range row selects nothing.
    int row = device_list_->currentIndex();
    selected_device_ = row >= 0 && row < static_cast<int>(records_.size())
                           ? records_[static_cast<size_t>(row)].get()
                           : nullptr;
    int index = CurrentLinkIndex();
    // With no link to the new choice, Connect is offered and the mode falls back to data. An
    // existing link is adopted, and the mode buttons show whether audio runs on it.
    if (index < 0) {
        Enable(IDC_CONNECT, true);
        SetText(IDC_CONNECTION_LABEL, "");
        engine_->SelectLink(-1);
        Check(IDC_AUDIO, false);
        Check(IDC_DATA, true);
    } else {
        for (int id : {IDC_MASTER, IDC_SLAVE, IDC_INQUIRE, IDC_CONNECT})
            Enable(id, false);
        SetText(IDC_CONNECTION_LABEL, "Connected");
        engine_->SelectLink(index);
        Check(IDC_AUDIO, engine_->IsAudioActive());
        Check(IDC_DATA, !engine_->IsAudioActive());
    }
    UpdateDisconnectButton(index);
}

void CParlet2Dlg::OnBrowse() {
    auto* file = static_cast<QLineEdit*>(Control(IDC_FILE));
    QString chosen = file_chooser_(file->text());
    if (chosen.isEmpty())
        return;
    file->setText(chosen);
    // Shown once a link can take it (ShowOffers).
    if (!engine_->IsAudioActive() && !engine_->Transfer()->IsSendRunning())
        Enable(IDC_SEND, true);
}

void CParlet2Dlg::OnSend() {
    // A click while a send is in progress is ignored.
    if (engine_->Transfer()->IsSending())
        return;
    const int index = CurrentLinkIndex();
    const char* refusal = index < 0 ? "No bluetooth connection, cannot transmit data"
                          : engine_->IsAudioActive() ? "Audio stream open, cannot transmit data"
                                                     : nullptr;
    // A refused send also switches off the file controls until a data link makes them available
    // again.
    if (refusal) {
        message_box(this, refusal, QString(), platform::MESSAGE_BOX_STOP);
        for (int id : {IDC_FILE, IDC_BROWSE, IDC_SEND})
            Enable(id, false);
        return;
    }
    QString path = static_cast<QLineEdit*>(Control(IDC_FILE))->text();
    // An empty path is ignored without a box.
    if (path.isEmpty())
        return;
    const int result = engine_->SendFile(path.toStdWString(), index);
    if (result == SEND_STARTED)
        return;
    // Send stays usable: the user corrects the path and sends again.
    message_box(this, QString::fromWCharArray(send_refusal_text(result)), "File Error",
                platform::MESSAGE_BOX_STOP);
    Progress(IDC_SEND_PROGRESS)->setValue(0);
}

bool CParlet2Dlg::ChatTypingOpen() {
    const wchar_t* refusal = engine_ ? engine_->ControllerRefusal() : nullptr;
    // With no engine, typing is always open. Otherwise it is closed while the controller refuses
    // commands or a file is sending.
    const bool open = !engine_ || (!refusal && !engine_->Transfer()->IsSending());
    if (!open && !typing_hint_shown_)
        AddHciMessage(refusal ? "Chat is not sent: " + narrow_string(refusal) + "."
                              : "Chat is not sent while a file is being sent: type again once it "
                                "has gone out.");
    // The hint is logged once for each closed stretch: three keys pressed during one send give a
    // single line, and the flag resets once typing opens again.
    typing_hint_shown_ = !open;
    return open;
}

void CParlet2Dlg::OnEnterInChat() {
    if (!ChatTypingOpen())
        return;
    chat_list_.AppendText("\n");
    if (!engine_)
        return;
    int index = CurrentLinkIndex();
    // Enter sends a line feed (10) only on the current link, and not while audio runs or a file is
    // sending. Typed characters in OnChatChar go to every link.
    if (index >= 0 && !engine_->IsAudioActive() && !engine_->Transfer()->IsSending())
        engine_->SendChatChar(10, index);
}

void CParlet2Dlg::OnChatChar(unsigned character) {
    if (!engine_)
        return;
    for (int i = 0; i < engine_->Links()->Count(); ++i)
        engine_->SendChatChar(static_cast<char>(character), i);
}

void CParlet2Dlg::closeEvent(QCloseEvent* event) {
    // While CanExit refuses, the window stays open. Closing also clears the device list, which
    // reject (Escape) does not do.
    if (!CanExit()) {
        event->ignore();
        return;
    }
    EndTransfersOnClose();
    ResetDeviceList();
    QDialog::closeEvent(event);
}

void CParlet2Dlg::reject() {
    if (!CanExit())
        return;
    EndTransfersOnClose();
    QDialog::reject();
}

void CParlet2Dlg::EndTransfersOnClose() {
    if (!engine_)
        return;
    // Said in a box too: the window's list goes with the window.
    QStringList cut;
    // closing_lines_ points at the local list only while EndTransfers runs. The transfer_message
    // handler collects failure texts into it, and all of them are then shown in a single box.
    closing_lines_ = &cut;
    engine_->EndTransfers();
    closing_lines_ = nullptr;
    if (!cut.isEmpty())
        message_box(this, cut.join("\n"), "File Error", platform::MESSAGE_BOX_STOP);
}

// --- notifications ---------------------------------------------------------

void CParlet2Dlg::OnEngineNotify(uintptr_t wparam) {
    if (!engine_)
        return;
    // A nonzero wparam is passed as true. The dialog owns the node it takes: the node is copied
    // and deleted before dispatch, so every handler works on the copy.
    Notification* node = engine_->TakeNotification(wparam != 0);
    if (!node)
        return;
    const Notification taken = *node;
    delete node;
    dispatch_notification(taken, notify_handlers_);
    // What the engine offers may have changed with it.
    ShowOffers();
}

NotificationHandlers CParlet2Dlg::NotifyHandlers() {
    NotificationHandlers h;
    // removing_sco reuses this same handler further down, so both notifications log the same line.
    h.adding_sco = [this] { AddHciMessage("Removing SCO..."); };
    h.command_sent = [this](const int32_t* words) { ShowSentCommand(words); };
    h.preamble_too_short = [this] { message_box(this, "File preamble too short."); };
    h.cannot_create_file = [this] {
        message_box(this, "Write Permission denied on current directory", "File Error",
                    platform::MESSAGE_BOX_STOP);
    };
    h.send_progress = [this](bool finished) { OnSendProgress(finished); };
    h.transfer_message = [this](bool failure, const wchar_t* text) {
        // Every text is logged. Failure texts are also kept for the closing box while
        // EndTransfersOnClose runs.
        if (text)
            AddHciMessage(narrow_string(text));
        if (text && failure && closing_lines_)
            closing_lines_->append(QString::fromWCharArray(text));
        if (failure)
            OnTransferFailed();
    };
    h.receive_progress = [this](int percent) { ShowReceiveProgress(percent); };
    // Whole or cut short, a receive that ended leaves the bar empty and Send
    // offered, as between files; it comes after all of the receive's progress.
    h.receive_ended = [this](bool) { ShowReceiveProgress(0); };
    h.data_received = [this](int file_complete, const ReceivedFrame* frame) {
        OnDataReceived(file_complete, frame);
    };
    h.removing_sco = h.adding_sco;
    h.changing_sco_type = [this] { AddHciMessage("Changing SCO connection packet type..."); };
    h.inquiry_complete = [this] { OnInquiryComplete(); };
    h.connection_complete = [this](int status, bool sco) { OnConnectionComplete(status, sco); };
    h.disconnect_complete = [this](int index, int status) { OnDisconnectComplete(index, status); };
    h.sco_disconnected = [this](int index, int status) { OnScoDisconnected(index, status); };
    h.inquiry_result = [this](const InquiryRecord* record) { OnInquiryResult(record); };
    h.command_complete = [this](int opcode, const HciEventPdu* event) {
        OnHciCommandComplete(opcode, *event);
    };
    h.hci_event = [this](int code, const HciEventPdu* event) { ShowHciEvent(code, *event); };
    h.transport_status = [this](int code) { OnTransportStatus(code); };
    h.disconnect_refused = [this](int) { OnDisconnectRefused(); };
    h.controller_reset = [this](int) { OnControllerReset(); };
    h.link_ending = [this](int ending, int) { OnLinkEnding(ending); };
    return h;
}

void CParlet2Dlg::ShowHciEvent(int code, const HciEventPdu& event) {
    // A slave's controller accepts ACL requests by its event filter; BlueZ's
    // emulated controller ignores the filter and asks, so the slave answers
    // as its controller would have. A controller that honours the filter
    // never asks.
    constexpr int kConnectionRequest = 0x04;
    constexpr uint8_t kAclLink = 1;
    // The event must be at least 12 bytes long before byte 11 (the link type) is read. The peer's
    // address is taken from bytes 2 to 7.
    if (code == kConnectionRequest && event.size() >= 12 && event.get_u8(11) == kAclLink &&
        IsChecked(IDC_SLAVE) && engine_ && !engine_->IsMaster()) {
        uint8_t address[6];
        event.copy_out(address, 2, 6);
        engine_->Sender()->AcceptConnectionRequest(BdAddr::from_bytes(address));
    }
    // Hidden events are not logged, but an accepted request above has already been answered.
    if (code == kHiddenEventCode)
        return;
    AddHciMessage(hci_event_line(code, event));
}

void CParlet2Dlg::ShowSentCommand(const int32_t* words) {
    if (!words)
        return;
    // The low 16 bits of the first word are passed alongside the words; a blank line then
    // separates commands in the log.
    hci_list_.AppendText(sent_command_line(words, words[0] & 0xFFFF));
    AddHciMessage(" ");
}

void CParlet2Dlg::OnHciCommandComplete(int opcode, const HciEventPdu& event) {
    std::string address;
    for (const std::string& line : command_complete_lines(opcode, event, &address))
        AddHciMessage(line);
    // The address is filled in only when the completed command reported one; the local address
    // field then shows it.
    if (!address.empty())
        SetText(IDC_LOCAL_ADDRESS, QString::fromLatin1(address.c_str()));
}

void CParlet2Dlg::OnInquiryResult(const InquiryRecord* record) {
    if (!record)
        return;
    char text[BdAddr::kFormatSize];
    record->bd_addr().format(text);
    AddHciMessage(text);
    // Each result is appended to both records_ and the list, which keeps row numbers and record
    // indices in step. The first entry is selected again every time.
    records_.push_back(std::make_unique<InquiryRecord>(*record));
    device_list_->addItem(QString::fromLatin1(text));
    device_list_->setCurrentIndex(0);
    selected_device_ = records_.front().get();
    // snprintf cuts the line to 159 characters if the values make it longer.
    char line[160];
    std::snprintf(line, sizeof line,
                  "Page Scan Rep Mode: %d  Period: %d  Mode: %d  Class: %d  ClockOffset: %d",
                  record->page_scan_rep_mode(), record->page_scan_period_mode(),
                  record->page_scan_mode_or_rssi(), record->class_value(), record->clock_offset());
    AddHciMessage(line);
}

void CParlet2Dlg::OnInquiryComplete() {
    AddHciMessage("Inquiry Complete: Devices found...");
    // Connect is offered only when the inquiry listed at least one device.
    if (device_list_->count() > 0) {
        Enable(IDC_CONNECT, true);
        for (int i = 0; i < device_list_->count(); ++i)
            AddHciMessage(device_list_->itemText(i).toStdString());
    } else {
        AddHciMessage("No responses received");
    }
    Enable(IDC_INQUIRE, true);
    Enable(IDC_DISCONNECT, true);
    Show(IDC_INQUIRE, true);
    Enable(IDC_CANCEL_INQUIRY, false);
    Show(IDC_CANCEL_INQUIRY, false);
}

void CParlet2Dlg::OnConnectionComplete(int status, bool is_sco) {
    AddHciMessage("Connection Complete");
    int index = CurrentLinkIndex();
    // A nonzero status changes nothing except the Disconnect button. For an ACL link, the new link
    // is taken as the last one in the engine's list.
    if (status == 0) {
        if (is_sco) {
            SetTransferMode(true);
            StartAudioTimer();
            Enable(IDC_DISCONNECT, true);
        } else {
            SetTransferMode(false);
            index = engine_->Links()->Count() - 1;
            SetText(IDC_CONNECTION_LABEL, "Connected");
            if (engine_->IsAudioActive()) {
                StartAudioTimer();
            } else {
                Enable(IDC_FILE, true);
                Enable(IDC_BROWSE, true);
            }
            Enable(IDC_DISCONNECT, true);
        }
    }
    UpdateDisconnectButton(index);
}

void CParlet2Dlg::OnDisconnectComplete(int index, int status) {
    // Both mode choices come back 5 s after a disconnect. Losing the last link returns to the role
    // choice, and the label then shows either the lost controller or "Disconnected:".
    if (index >= 0 && index <= engine_->Links()->Count()) {
        StartTimer(TIMER_ENABLE_AUDIO, 5000);
        StartTimer(TIMER_ENABLE_DATA, 5000);
        AddHciMessage(status == 0 ? "Disconnect successful." : "Disconnect failed.");
        Progress(IDC_SEND_PROGRESS)->setValue(0);
        Progress(IDC_RECEIVE_PROGRESS)->setValue(0);
        if (engine_->Links()->Count() == 0)
            ReturnToRoleChoice();
        if (!ControllerOffered())
            ShowPortLost();
        else
            SetText(IDC_CONNECTION_LABEL, "Disconnected:");
    }
    UpdateDisconnectButton(CurrentLinkIndex());
}

void CParlet2Dlg::OnScoDisconnected(int index, int status) {
    // Only a successful SCO teardown puts the window back in data mode; Audio returns after 5 s.
    if (index >= 0 && index <= engine_->Links()->Count() && status == 0) {
        AddHciMessage("SCO disconnected");
        StartTimer(TIMER_ENABLE_AUDIO, 5000);
        Enable(IDC_AUDIO, false);
        Check(IDC_AUDIO, false);
        Check(IDC_DATA, true);
        chat_list_.setFocus();
        Enable(IDC_FILE, true);
        Enable(IDC_BROWSE, true);
    }
    UpdateDisconnectButton(CurrentLinkIndex());
}

void CParlet2Dlg::OnDataReceived(int file_complete, const ReceivedFrame* frame) {
    if (frame && frame->channel == FRAME_CHAT && frame->payload && frame->length > 0) {
        // A first byte of 8 erases one character. Building from the length and then printing
        // through c_str stops at the first zero byte: a payload of "hi\0" with length 3 shows
        // "hi".
        if (frame->payload[0] == 8) {
            chat_list_.Backspace();
        } else {
            // The payload is a zero-terminated text; a missing terminator ends it at its length.
            std::string text(reinterpret_cast<const char*>(frame->payload), frame->length);
            chat_list_.AppendText(text.c_str());
        }
    }
    if (file_complete) {
        wchar_t text[100];
        wide_snprintf(text, 100, L"Created File %ls", engine_->GetReceivedFileName().c_str());
        message_box(this, QString::fromWCharArray(text), "vx01 File Transfer Complete",
                    platform::MESSAGE_BOX_INFORMATION);
        Progress(IDC_RECEIVE_PROGRESS)->setValue(0);
    }
}

void CParlet2Dlg::OnSendProgress(bool finished) {
    int size = 0;
    int percent = engine_->GetSendProgress(&size);
    // With a size of 0, the bar is left untouched. Otherwise the low 16 bits of the percentage are
    // clamped to 0..100, so a raw 250 shows as 100.
    if (size != 0)
        Progress(IDC_SEND_PROGRESS)->setValue(std::clamp(percent & 0xFFFF, 0, 100));
    // Send stays off while a file goes out and comes back only when it has finished.
    Enable(IDC_SEND, false);
    if (finished) {
        // The last chunks are queued, not yet counted as sent: the file is
        // done all the same.
        Progress(IDC_SEND_PROGRESS)->setValue(100);
        wchar_t report[256] = {};
        engine_->GetFileReport(report);
        message_box(this, QString::fromWCharArray(report), QString(),
                    platform::MESSAGE_BOX_INFORMATION);
        Progress(IDC_SEND_PROGRESS)->setValue(0);
        Enable(IDC_SEND, true);
    }
}

void CParlet2Dlg::ShowReceiveProgress(int percent) {
    // Send is offered when a receive is idle or done (0 or 100), and only while no send of our own
    // is running.
    Progress(IDC_RECEIVE_PROGRESS)->setValue(std::clamp(percent, 0, 100));
    // A receive that starts or ends says nothing about our own send: Send
    // stays off while a file goes out, or the peer would get two joined.
    Enable(IDC_SEND, (percent == 0 || percent == 100) && !engine_->Transfer()->IsSendRunning());
}

void CParlet2Dlg::OnTransportStatus(int code) {
    // A lost sync is only logged; every other status re-checks the controller's reach first.
    if (code != TRANSPORT_STATUS_SYNC_LOST)
        ShowControllerReach();
    AddHciMessage("Transport: " + narrow_string(transport_status_text(code)));
}

void CParlet2Dlg::OnLinkEnding(int ending) {
    ShowControllerReach();
    if (const wchar_t* text = link_ending_row(static_cast<LinkEnding>(ending)).tells)
        AddHciMessage("Link: " + narrow_string(text));
}

bool CParlet2Dlg::Offered(int id) {
    // With no engine, everything counts as offered and only the remembered wish decides.
    if (!engine_)
        return true;
    const LinkOffers offers = engine_->Offers();
    switch (id) {
        case IDC_MASTER:
        case IDC_SLAVE:
        case IDC_INQUIRE:
        case IDC_CANCEL_INQUIRY:
        case IDC_CONNECT:
            return offers.roles;
        case IDC_AUDIO:
        case IDC_DATA:
            return offers.audio;
        case IDC_DISCONNECT:
            return offers.commands;
        case IDC_SEND:
            // A file named and a link to take it.
            return offers.transfers &&
                   !static_cast<QLineEdit*>(Control(IDC_FILE))->text().isEmpty() &&
                   CurrentLinkIndex() >= 0;
        default:
            return true;
    }
}

void CParlet2Dlg::ShowOffers() {
    // Reapplies every remembered wish against the current offers. A control never passed to Enable
    // keeps its own state.
    for (const auto& [id, on] : wanted_)
        Control(id)->setEnabled(on && Offered(id));
}

bool CParlet2Dlg::ShowsOutOfReach() const {
    // Reach is read back from the label text that ShowPortLost writes.
    const QString label = static_cast<QLineEdit*>(Control(IDC_CONNECTION_LABEL))->text();
    return label == "Port lost" || label == "No answer";
}

void CParlet2Dlg::ShowControllerReach() {
    // Links the engine dropped, the window leaves too.
    if (engine_->Links()->Count() == 0) {
        Progress(IDC_SEND_PROGRESS)->setValue(0);
        Progress(IDC_RECEIVE_PROGRESS)->setValue(0);
        ReturnToRoleChoice();
    }
    if (!ControllerOffered()) {
        ShowPortLost();
        return;
    }
    if (engine_->Links()->Count() == 0) {
        // The role choice, as when the device was found.
        if (ShowsOutOfReach()) {
            Enable(IDC_AUDIO, true);
            Enable(IDC_DATA, true);
        }
        SetText(IDC_CONNECTION_LABEL, "Disconnected:");
    } else if (ShowsOutOfReach()) {
        // The links rode the failure out: the commands are shown as they stand.
        SetText(IDC_CONNECTION_LABEL, "Connected");
    }
    ShowOffers();
}

void CParlet2Dlg::ShowPortLost() {
    // Nothing reaches the controller any more: what needs it is not shown.
    ShowOffers();
    SetText(IDC_CONNECTION_LABEL,
            engine_->ControllerReach() == Reach::silent ? "No answer" : "Port lost");
}

void CParlet2Dlg::ReturnToRoleChoice() {
    // DisconnectLink(-1) leaves the role and clears both role buttons; the controls that need a
    // role or a link are then switched off.
    DisconnectLink(-1);
    for (int id : {IDC_DISCONNECT, IDC_CONNECT, IDC_INQUIRE, IDC_FILE, IDC_BROWSE, IDC_SEND})
        Enable(id, false);
    // Shown once the controller is in reach.
    Enable(IDC_MASTER, true);
    Enable(IDC_SLAVE, true);
    Check(IDC_MASTER, false);
    Check(IDC_SLAVE, false);
    Enable(IDC_DEVICE_LIST, false);
}

void CParlet2Dlg::OnTransferFailed() {
    // A transfer that ended early ends its bar.
    if (!engine_->Transfer()->IsSending())
        Progress(IDC_SEND_PROGRESS)->setValue(0);
    if (!engine_->Transfer()->IsReceiving())
        Progress(IDC_RECEIVE_PROGRESS)->setValue(0);
}

void CParlet2Dlg::OnControllerReset() {
    // The controller forgot its connections, and its scanning with them.
    Progress(IDC_SEND_PROGRESS)->setValue(0);
    Progress(IDC_RECEIVE_PROGRESS)->setValue(0);
    ReturnToRoleChoice();
    SetText(IDC_CONNECTION_LABEL, "Disconnected:");
    AddHciMessage("HCI Reset: the controller's connections are gone");
}

void CParlet2Dlg::OnDisconnectRefused() {
    AddHciMessage("Disconnect failed.");
    // The label returns to "Connected" only while a link is current and the controller is
    // reachable.
    if (CurrentLinkIndex() >= 0 && ControllerOffered())
        SetText(IDC_CONNECTION_LABEL, "Connected");
    UpdateDisconnectButton(CurrentLinkIndex());
}
