#pragma once
// OvrixCtrl's dialog: the command-line Bluetooth tool's transport, port and
// baud rate, picked from lists that hold only what opens now, kept in the
// application's profile, and the tool started with them in a terminal window
// of its own.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>

// The profile section "OvrixCtrl": integers, 0 when absent.
class OvrixProfile {
  public:
    virtual ~OvrixProfile() = default;
    virtual int GetProfileInt(const QString& key, int fallback) = 0;
    // False when the value could not be stored.
    virtual bool WriteProfileInt(const QString& key, int value) = 0;
};

// The application's own settings (QSettings, INI format, organisation and
// application "OvrixCtrl"), section "OvrixCtrl".
std::unique_ptr<OvrixProfile> application_profile();

class CAboutDlg : public QDialog {
  public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    QLabel* product;    // 1008
    QLabel* version;    // 1010
    QLabel* copyright;  // 1009
};

class COvrixCtrlDlg : public QDialog {
  public:
    // What the dialog does outside itself; tests put their own in place.
    struct Hooks {
        // Whether a device path (a COM name or "\\.\QNT0") opens now.
        std::function<bool(const std::string&)> probe;
        // Starts the command line; false with the system's text when it cannot.
        std::function<bool(const QString& command_line, QString* error)> launch;
        // The "Error" box.
        std::function<void(const QString& text)> show_error;
    };
    static Hooks system_hooks();

    explicit COvrixCtrlDlg(OvrixProfile* profile, Hooks hooks = system_hooks(),
                           QWidget* parent = nullptr);

    bool OnInitDialog();
    void OnSelchangeTransport();
    void OnOK();
    void OnAbout();

    // The names the port probe tries for a transport index, in order.
    static QStringList ProbeNames(int transport);
    // "ovrix.exe %s %s %s %s %s".
    static QString CommandLine(const QString& transport, const QString& baud, const QString& port,
                               bool log, bool times);

    QComboBox* m_transport;  // 1007
    QComboBox* m_port;       // 1005
    QComboBox* m_baudrate;   // 1002
    QCheckBox* m_times_box;  // 1003
    QCheckBox* m_log_box;    // 1004
    QPushButton* ok;         // 1
    bool m_times = false;
    bool m_log = false;

  private:
    OvrixProfile* profile_;
    Hooks hooks_;
};

// Starts the tool in a terminal window titled "OVRIX": $TERMINAL, else
// Debian's x-terminal-emulator, given "-T OVRIX -e" and the command line's words.
bool launch_in_terminal(const QString& command_line, QString* error);
