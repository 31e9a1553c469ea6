/*
 * Builds the launcher dialog: three lists and two check boxes are restored from an OvrixProfile by
 * position, and OK writes them back and hands a command line to a launch hook. The port list is
 * rebuilt from a fixed set of device names through the probe hook on every transport change. Names
 * with the BTWUSB prefix are probed only when their named mutex can be taken. Hooks keeps probing,
 * launching and error display apart from the widgets: system_hooks wires in the real ones, and
 * tests supply recorders. launch_in_terminal resolves the terminal and the tool, then starts the
 * terminal detached, running the tool under a short shell script.
 */
#include "launcher/ovrix_ctrl_dlg.h"

#include <QAction>
#include <QFileInfo>
#include <QGridLayout>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>

#include "platform/device_names.h"
#include "platform/device_probe.h"
#include "platform/title_bar.h"
#include "runtime/named_mutex.h"
#include "runtime/version_info.h"
#include "transports/devices/ports.h"
#include "transports/usb/usb_device_name.h"

namespace {

// Every key goes under this group, so the INI file holds a single [OvrixCtrl] section.
const char kSection[] = "OvrixCtrl";
// The profile's Transport value is a position in this list; position 2, USB, switches ProbeNames
// to the USB device names.
const char* const kTransports[] = {"VXSP", "H4", "USB", "H5"};
constexpr int kUsbTransport = 2;
// The profile keeps a position here, not a rate: Baudrate 4 selects 115200.
const char* const kBaudRates[] = {"9600",   "19200",  "38400",  "57600",  "115200",
                                  "230400", "460800", "921600", "1382400"};
constexpr int kProbeCount = 20;
// The first COM number of each Linux kind of terminal: on-board UARTs, USB
// serial converters, USB modems, pseudo-terminals.
const int kComKinds[] = {1, 1000, 2000, 10000};
// The four characters before BTWUSB are dropped to form the mutex name, so \\.\BTWUSB-3 locks
// BTWUSB-3.
const char kBtwPrefix[] = "\\\\.\\BTWUSB-";

class SettingsProfile : public OvrixProfile {
  public:
    SettingsProfile()
        : settings_(QSettings::IniFormat, QSettings::UserScope, "OvrixCtrl", "OvrixCtrl") {}
    int GetProfileInt(const QString& key, int fallback) override {
        QVariant v = settings_.value(QString(kSection) + "/" + key);
        if (!v.isValid())
            return fallback;
        bool ok = false;
        // An absent key gives the fallback, but a present value that is no integer after trimming
        // gives 0: Comport=junk reads 0 even with fallback 5.
        int n = v.toString().trimmed().toInt(&ok);
        return ok ? n : 0;
    }
    bool WriteProfileInt(const QString& key, int value) override {
        settings_.setValue(QString(kSection) + "/" + key, value);
        // The sync writes the value now, so a failure shows in status() before OnOK reports it.
        settings_.sync();
        return settings_.status() == QSettings::NoError && settings_.isWritable();
    }

  private:
    QSettings settings_;
};

// Selects an index, or nothing when it does not fit the list.
void select(QComboBox* box, int index) {
    // Negative or stale profile values clear the selection: Comport 5 with one probed port leaves
    // the port list at -1.
    box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1);
}

bool probe_device(const std::string& name) {
    // Names that com_number_of_name maps to a positive number are tried as serial device files;
    // any other name, such as QNT or BTWUSB, is tried as a USB device.
    if (platform::com_number_of_name(name) > 0)
        return platform::device_openable(platform::serial_device_file(name));
    return USBDeviceSpec(name.c_str(), 0).device_openable();
}

QString system_text(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// The program's path: a name with a slash as it stands, any other looked up on PATH.
QString find_program(const QString& name) {
    // A name with a slash gets no PATH lookup, so a missing $TERMINAL path yields an empty result.
    if (name.contains('/'))
        return QFileInfo(name).isExecutable() ? name : QString();
    return QStandardPaths::findExecutable(name);
}

}  // namespace

// The caller owns the result and must keep it alive while a dialog holds its raw pointer.
std::unique_ptr<OvrixProfile> application_profile() {
    return std::make_unique<SettingsProfile>();
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("CAboutDlg");
    setWindowTitle("About OvrixCtrl");
    CVersionInfo<> info;
    product = new QLabel(QString::fromStdWString(info.GetProductName()), this);
    product->setObjectName("1008");
    version = new QLabel(
        QString::fromStdWString(info.GetFileVersion() + L" " + info.GetSpecialBuild()), this);
    version->setObjectName("1010");
    copyright = new QLabel(QString::fromStdWString(info.GetLegalCopyright()), this);
    copyright->setObjectName("1009");
    auto* button = new QPushButton("OK", this);
    button->setDefault(true);
    connect(button, &QPushButton::clicked, this, &QDialog::accept);
    auto* grid = new QGridLayout(this);
    grid->addWidget(product, 0, 0);
    grid->addWidget(version, 1, 0);
    grid->addWidget(copyright, 2, 0);
    grid->addWidget(button, 0, 1);
}

COvrixCtrlDlg::Hooks COvrixCtrlDlg::system_hooks() {
    Hooks h;
    h.probe = probe_device;
    h.launch = launch_in_terminal;
    // The box has no parent, because OnOK has already hidden the dialog when it reports.
    h.show_error = [](const QString& text) { QMessageBox::information(nullptr, "Error", text); };
    return h;
}

// Construction ends in OnInitDialog, so the profile is read and the ports probed before the
// constructor returns.
COvrixCtrlDlg::COvrixCtrlDlg(OvrixProfile* profile, Hooks hooks, QWidget* parent)
    : QDialog(parent), profile_(profile), hooks_(std::move(hooks)) {
    setObjectName("COvrixCtrlDlg");
    setWindowTitle("OvrixCtrl");
    // The lists alone make a narrow window, whose title a window manager cuts.
    setMinimumWidth(fontMetrics().horizontalAdvance(windowTitle()) + platform::kTitleBarButtons);
    m_transport = new QComboBox(this);
    m_transport->setObjectName("m_transport");
    for (const char* t : kTransports)
        m_transport->addItem(t);
    m_port = new QComboBox(this);
    m_port->setObjectName("m_port");
    // OnInitDialog replaces these entries with probed names before the dialog is shown.
    m_port->addItems({"Com1", "Com2", "Com3", "Com4"});
    m_baudrate = new QComboBox(this);
    m_baudrate->setObjectName("m_baudrate");
    for (const char* b : kBaudRates)
        m_baudrate->addItem(b);
    for (QComboBox* box : {m_transport, m_port, m_baudrate})
        box->setCurrentIndex(-1);  // a drop-down list starts without a selection
    m_times_box = new QCheckBox("&Times", this);
    m_times_box->setObjectName("m_times");
    m_log_box = new QCheckBox("&Log", this);
    m_log_box->setObjectName("m_log");
    ok = new QPushButton("OK", this);
    ok->setObjectName("OK");
    ok->setDefault(true);

    auto* grid = new QGridLayout(this);
    grid->addWidget(m_transport, 0, 0, 1, 2);
    grid->addWidget(m_port, 1, 0, 1, 2);
    grid->addWidget(m_baudrate, 2, 0, 1, 2);
    grid->addWidget(m_times_box, 3, 0);
    grid->addWidget(m_log_box, 3, 1);
    grid->addWidget(ok, 4, 0, 1, 2);

    // The system menu's about item: the dialog's context menu here.
    auto* about = new QAction("&About OvrixCtrl...", this);
    about->setObjectName("IDM_ABOUTBOX");
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(about, &QAction::triggered, this, [this] { OnAbout(); });
    // activated fires only on a user's choice, not on setCurrentIndex, which is why OnInitDialog
    // calls OnSelchangeTransport itself.
    connect(m_transport, &QComboBox::activated, this, [this] { OnSelchangeTransport(); });
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    OnInitDialog();
}

bool COvrixCtrlDlg::OnInitDialog() {
    setWindowIcon(QIcon::fromTheme("network-wireless"));
    // The transport must be selected before the ports are probed, and the ports before Comport is
    // applied, since Comport is a position in the probed list.
    select(m_transport, profile_->GetProfileInt("Transport", 0));
    OnSelchangeTransport();
    select(m_port, profile_->GetProfileInt("Comport", 0));
    select(m_baudrate, profile_->GetProfileInt("Baudrate", 0));
    // Only the value 1 checks a box: Log 2 or Times 99 leaves it unchecked.
    m_log = profile_->GetProfileInt("Log", 0) == 1;
    m_times = profile_->GetProfileInt("Times", 0) == 1;
    m_log_box->setChecked(m_log);
    m_times_box->setChecked(m_times);
    return true;
}

QStringList COvrixCtrlDlg::ProbeNames(int transport) {
    QStringList names;
    // USB yields 40 names; no selection (-1) or any other index yields the 80 COM names.
    if (transport == kUsbTransport) {
        for (int n = 0; n < kProbeCount; ++n)
            names << QString::asprintf("\\\\.\\QNT%d", n);
        for (int n = 0; n < kProbeCount; ++n)
            names << QString::asprintf("%s%d", kBtwPrefix, n);
    } else {
        // Kind by kind: COM1 to COM20, COM1000 to COM1019, COM2000 to COM2019, COM10000 to
        // COM10019.
        for (int first : kComKinds)
            for (int n = 0; n < kProbeCount; ++n)
                names << QString::asprintf("COM%d", first + n);
    }
    return names;
}

void COvrixCtrlDlg::OnSelchangeTransport() {
    // The position is kept, not the name: if COM1, COM2 and COM3 are now present, a remembered
    // position 2 selects COM3 even when COM1000 was chosen before, and a shorter list leaves no
    // selection.
    const int remembered = m_port->currentIndex();
    m_port->clear();
    for (const QString& name : ProbeNames(m_transport->currentIndex())) {
        if (name.startsWith(kBtwPrefix)) {
            // Another program holding the device's mutex keeps it out of the list.
            CNamedMutexLock lock(name.mid(4).toStdString(), true);
            // A mutex not obtained skips the name without probing it; otherwise the probe runs
            // while the lock object is still in scope.
            if (!lock.IsLocked())
                continue;
            if (hooks_.probe(name.toStdString()))
                m_port->addItem(name);
        } else if (hooks_.probe(name.toStdString())) {
            m_port->addItem(name);
        }
    }
    select(m_port, remembered);
}

QString COvrixCtrlDlg::CommandLine(const QString& transport, const QString& baud,
                                   const QString& port, bool log, bool times) {
    // Empty arguments still take their places: with times only, the result is ovrix.exe VXSP
    // 115200 COM1, two spaces, then -t.
    return QString("ovrix.exe %1 %2 %3 %4 %5")
        .arg(transport, baud, port, log ? "-l" : "", times ? "-t" : "");
}

void COvrixCtrlDlg::OnOK() {
    hide();
    m_log = m_log_box->isChecked();
    m_times = m_times_box->isChecked();
    const QString transport = m_transport->currentText();
    const QString baud = m_baudrate->currentText();
    const QString port = m_port->currentText();
    // Each write runs before the && that joins it to the earlier result, so all five keys are
    // written even after a failure, and a single message covers them.
    bool saved = profile_->WriteProfileInt("Transport", m_transport->currentIndex());
    saved = profile_->WriteProfileInt("Comport", m_port->currentIndex()) && saved;
    saved = profile_->WriteProfileInt("Baudrate", m_baudrate->currentIndex()) && saved;
    saved = profile_->WriteProfileInt("Log", m_log ? 1 : 0) && saved;
    saved = profile_->WriteProfileInt("Times", m_times ? 1 : 0) && saved;
    if (!saved)
        hooks_.show_error("The choices could not be saved: the next start will not offer them.");
    QString error;
    // The tool is launched even when saving failed, and the dialog is accepted even when the
    // launch fails.
    if (!hooks_.launch(CommandLine(transport, baud, port, m_log, m_times), &error))
        hooks_.show_error(error);
    accept();
}

void COvrixCtrlDlg::OnAbout() {
    CAboutDlg about(this);
    about.exec();
}

bool launch_in_terminal(const QString& command_line, QString* error) {
    // Split as a command line is split into arguments: empty texts vanish.
    QStringList words = command_line.split(' ', Qt::SkipEmptyParts);
    QString terminal = qEnvironmentVariable("TERMINAL");
    if (terminal.isEmpty())
        terminal = "x-terminal-emulator";
    const QString terminal_path = find_program(terminal);
    if (terminal_path.isEmpty()) {
        *error = terminal + ": " + system_text(ENOENT);
        return false;
    }
    const QString tool = words.isEmpty() ? QString() : find_program(words.first());
    if (tool.isEmpty()) {
        *error = (words.isEmpty() ? QString() : words.first()) + ": " + system_text(ENOENT);
        return false;
    }
    // The first word becomes the path that find_program found.
    words.first() = tool;
    // A failing tool's window would close before its error could be read: it
    // stays open with the exit status until a key is pressed.
    static const char kKeepOnFailure[] =
        "\"$@\"; status=$?\n"
        "if [ \"$status\" -ne 0 ]; then\n"
        "  printf '\\n%s ended with exit status %d.\\nPress a key to close this window.' "
        "\"${1##*/}\" \"$status\"\n"
        "  stty -icanon -echo min 1 2>/dev/null; dd bs=1 count=1 >/dev/null 2>&1\n"
        "fi\n"
        "exit \"$status\"\n";
    QStringList arguments{"-T", "OVRIX", "-e", "/bin/sh", "-c", kKeepOnFailure, "ovrix"};
    arguments += words;
    QProcess process;
    process.setProgram(terminal_path);
    process.setArguments(arguments);
    // Only a failure to start the terminal is reported here; the tool's own exit status never
    // reaches the caller.
    if (!process.startDetached()) {
        *error = terminal + ": " + process.errorString();
        return false;
    }
    return true;
}
