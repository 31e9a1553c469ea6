/*
 * Tests the launcher dialog through the Launcher fixture. The fixture records profile writes,
 * probed names, launched command lines and error texts in place of real devices and terminals. Its
 * set present decides which names the fake probe accepts. PARLET_MUTEX_DIR points named mutexes
 * into a temporary directory, so a helper process can hold one. Later tests turn to the system
 * hooks or launch_in_terminal itself, using fake device files, shell-script terminals and tools on
 * a temporary PATH, and a redirected QSettings path for application_profile.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSettings>
#include <QTest>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher/ovrix_ctrl_dlg.h"
#include "outside/zorvex/testing/sim_test_support.h"
#include "programmers/testing/test_process.h"
#include "runtime/testing/eventually.h"
#include "tools/testing/offscreen_app.h"

namespace {

// Reads come from values. Writes are appended to written in order; while writable is false, each
// write returns false and records nothing.
class RecordingProfile : public OvrixProfile {
  public:
    std::map<QString, int> values;
    std::vector<std::pair<QString, int>> written;
    bool writable = true;
    int GetProfileInt(const QString& key, int fallback) override {
        auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
    bool WriteProfileInt(const QString& key, int value) override {
        if (!writable)
            return false;
        written.emplace_back(key, value);
        values[key] = value;
        return true;
    }
};

class Launcher : public OffscreenTest {
  protected:
    RecordingProfile profile;
    // The probe accepts only names in this set; by default only COM1 opens.
    std::set<std::string> present{"COM1"};
    std::vector<std::string> probed;
    std::vector<QString> launched;
    std::vector<QString> errors;
    simtest::TempDir dir;
    // Named mutexes live under the temporary directory, so the holder process in one test and the
    // dialog share them.
    simtest::ScopedEnv mutexes{"PARLET_MUTEX_DIR", dir / "mutex"};

    COvrixCtrlDlg::Hooks Hooks() {
        COvrixCtrlDlg::Hooks h;
        // Every probed name is logged in order, which lets tests count probes and check that a
        // held mutex's name is never probed.
        h.probe = [this](const std::string& name) {
            probed.push_back(name);
            return present.count(name) > 0;
        };
        h.launch = [this](const QString& line, QString*) {
            launched.push_back(line);
            return true;
        };
        h.show_error = [this](const QString& text) { errors.push_back(text); };
        return h;
    }
    QStringList Ports(const COvrixCtrlDlg& d) {
        QStringList l;
        for (int i = 0; i < d.m_port->count(); ++i)
            l << d.m_port->itemText(i);
        return l;
    }
};

}  // namespace

TEST_F(Launcher, TheListsAndTheirFirstChoices) {
    COvrixCtrlDlg d(&profile, Hooks());
    EXPECT_EQ(d.windowTitle(), "OvrixCtrl");
    QStringList transports, rates;
    for (int i = 0; i < d.m_transport->count(); ++i)
        transports << d.m_transport->itemText(i);
    for (int i = 0; i < d.m_baudrate->count(); ++i)
        rates << d.m_baudrate->itemText(i);
    EXPECT_EQ(transports, (QStringList{"VXSP", "H4", "USB", "H5"}));
    EXPECT_EQ(rates, (QStringList{"9600", "19200", "38400", "57600", "115200", "230400", "460800",
                                  "921600", "1382400"}));
    EXPECT_EQ(d.m_times_box->text(), "&Times");
    EXPECT_EQ(d.m_log_box->text(), "&Log");
    EXPECT_EQ(d.m_transport->currentText(), "VXSP");  // the profile's default 0
    EXPECT_EQ(Ports(d), QStringList{"COM1"});
    // 4 kinds times 20 names; probed[79] is the last name of the fourth kind, 10000 + 19.
    ASSERT_EQ(probed.size(), 80u);  // the first 20 of each kind of terminal
    EXPECT_EQ(probed[0], "COM1");
    EXPECT_EQ(probed[19], "COM20");
    EXPECT_EQ(probed[20], "COM1000");
    EXPECT_EQ(probed[40], "COM2000");
    EXPECT_EQ(probed[79], "COM10019");
}

TEST_F(Launcher, TheCommandLinesOfBothExamplesByteForByte) {
    struct Case {
        bool log, times;
        const char* line;
    } cases[] = {{true, false, "ovrix.exe VXSP 115200 COM1 -l "},
                 {false, false, "ovrix.exe VXSP 115200 COM1  "},
                 {true, true, "ovrix.exe VXSP 115200 COM1 -l -t"},
                 {false, true, "ovrix.exe VXSP 115200 COM1  -t"}};
    for (const auto& c : cases) {
        // Baudrate 4 gives 115200 and Comport 0 the only present port, COM1. An unchecked box
        // leaves an empty argument, so the spaces remain.
        profile.values = {{"Transport", 0},
                          {"Comport", 0},
                          {"Baudrate", 4},
                          {"Log", c.log ? 1 : 0},
                          {"Times", c.times ? 1 : 0}};
        launched.clear();
        COvrixCtrlDlg d(&profile, Hooks());
        QTest::mouseClick(d.ok, Qt::LeftButton);
        ASSERT_EQ(launched.size(), 1u);
        EXPECT_EQ(launched[0], c.line);
        EXPECT_EQ(d.result(), QDialog::Accepted);
    }
}

TEST_F(Launcher, TheProfileIsWrittenInOrderAndRestoredByPosition) {
    present = {"COM1", "COM2", "COM1000"};
    // Probe order is COM1, COM2, COM1000, so Comport 2 selects COM1000; Baudrate 8 selects
    // 1382400.
    profile.values = {{"Transport", 1}, {"Comport", 2}, {"Baudrate", 8}, {"Log", 0}, {"Times", 1}};
    COvrixCtrlDlg d(&profile, Hooks());
    EXPECT_EQ(d.m_port->currentText(), "COM1000");
    EXPECT_TRUE(d.m_times_box->isChecked());

    // With H5 now selected, position 2 of the new probe is COM3.
    present = {"COM1", "COM2", "COM3"};  // a re-probe: the same position, another port
    d.m_transport->setCurrentIndex(3);
    d.OnSelchangeTransport();
    EXPECT_EQ(d.m_port->currentText(), "COM3");
    present = {"COM1"};
    // Position 2 does not fit the one-name list, so select clears the selection.
    d.OnSelchangeTransport();  // the list is now shorter
    EXPECT_EQ(d.m_port->currentIndex(), -1);
    d.m_port->setCurrentIndex(0);

    d.OnOK();
    EXPECT_EQ(profile.written,
              (std::vector<std::pair<QString, int>>{
                  {"Transport", 3}, {"Comport", 0}, {"Baudrate", 8}, {"Log", 0}, {"Times", 1}}));
    // H5 at transport position 3; Log 0 leaves two spaces before -t.
    EXPECT_EQ(launched, std::vector<QString>{"ovrix.exe H5 1382400 COM1  -t"});
}

TEST_F(Launcher, OutOfRangeIndexesLeaveTheListsWithoutSelection) {
    // Transport 7 and Baudrate -3 fall outside their lists, and Comport 5 outside the one probed
    // port.
    profile.values = {
        {"Transport", 7}, {"Comport", 5}, {"Baudrate", -3}, {"Log", 2}, {"Times", 99}};
    COvrixCtrlDlg d(&profile, Hooks());
    EXPECT_EQ(d.m_transport->currentIndex(), -1);
    EXPECT_EQ(d.m_port->currentIndex(), -1);
    EXPECT_EQ(d.m_baudrate->currentIndex(), -1);
    EXPECT_FALSE(d.m_log_box->isChecked());  // only 1 counts
    d.OnOK();
    // All three texts are empty and both boxes unchecked, so five spaces follow ovrix.exe.
    EXPECT_EQ(launched, std::vector<QString>{"ovrix.exe     "});
    EXPECT_EQ(profile.written[0], std::make_pair(QString("Transport"), -1));
}

TEST_F(Launcher, UsbWithNoDeviceLeavesThePortListEmpty) {
    present = {};
    profile.values = {{"Transport", 2}, {"Baudrate", 4}};
    COvrixCtrlDlg d(&profile, Hooks());
    EXPECT_EQ(d.m_port->count(), 0);
    EXPECT_EQ(d.m_port->currentIndex(), -1);
    // 20 QNT names, then 20 BTWUSB names.
    ASSERT_EQ(probed.size(), 40u);
    EXPECT_EQ(probed[0], "\\\\.\\QNT0");
    EXPECT_EQ(probed[20], "\\\\.\\BTWUSB-0");
    d.OnOK();
    EXPECT_EQ(launched, std::vector<QString>{"ovrix.exe USB 115200   "});
}

TEST_F(Launcher, AHeldBtwMutexKeepsThatDeviceOutOfTheList) {
    for (int n = 0; n < 20; ++n) {
        present.insert("\\\\.\\QNT" + std::to_string(n));
        present.insert("\\\\.\\BTWUSB-" + std::to_string(n));
    }
    // Another process takes the BTWUSB-3 mutex in the fixture's mutex directory.
    proctest::MutexHolder holder(NAMED_MUTEX_HOLDER, "BTWUSB-3",
                                 {{"PARLET_MUTEX_DIR", dir / "mutex"}});
    ASSERT_TRUE(holder.Lock());
    profile.values = {{"Transport", 2}};
    COvrixCtrlDlg d(&profile, Hooks());
    QStringList ports = Ports(d);
    // 40 USB names less the held one.
    EXPECT_EQ(ports.size(), 39);
    EXPECT_TRUE(ports.contains("\\\\.\\BTWUSB-2"));
    EXPECT_FALSE(ports.contains("\\\\.\\BTWUSB-3"));
    EXPECT_EQ(std::count(probed.begin(), probed.end(), "\\\\.\\BTWUSB-3"), 0);
    ASSERT_TRUE(holder.Unlock());
    d.OnSelchangeTransport();
    // After the unlock, a re-probe takes the mutex and lists all 40.
    EXPECT_EQ(Ports(d).size(), 40);
}

TEST_F(Launcher, TheSystemProbeListsTerminalsThatOpenAndNoOtherProgramHolds) {
    // Device files are created under a temporary root, which PARLET_DEV_ROOT points the system
    // probe at.
    simtest::ScopedEnv dev("PARLET_DEV_ROOT", dir / "dev");
    for (const char* tty : {"ttyS0", "ttyS1", "ttyUSB2", "ttyACM0", "pts/3", "pts/25"})
        simtest::write_file(dir / (std::string("dev/") + tty), "");
    int held = open((dir / "dev/ttyS1").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);  // another opener holds COM2
    auto hooks = COvrixCtrlDlg::system_hooks();
    hooks.launch = [](const QString&, QString*) { return true; };
    COvrixCtrlDlg d(&profile, hooks);
    // ttyS0 gives COM1, ttyUSB2 COM1002, ttyACM0 COM2000 and pts/3 COM10003. The locked ttyS1
    // drops out, and pts/25 would be COM10025, past the 20 names probed per kind.
    EXPECT_EQ(Ports(d), (QStringList{"COM1", "COM1002", "COM2000", "COM10003"}));
    close(held);
}

TEST_F(Launcher, AMissingTerminalOrToolShowsTheSystemText) {
    // The fake terminal writes its arguments, each followed by a bar, to a file beside itself.
    simtest::write_file(dir / "bin/terminal", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.args\"\n");
    simtest::write_file(dir / "bin/ovrix.exe", "#!/bin/sh\n");
    chmod((dir / "bin/terminal").c_str(), 0755);
    chmod((dir / "bin/ovrix.exe").c_str(), 0755);
    simtest::ScopedEnv path("PATH", dir / "bin");
    {
        // An absolute path that is missing gets no PATH lookup and is reported as given.
        simtest::ScopedEnv terminal("TERMINAL", dir / "bin/none");
        QString error;
        EXPECT_FALSE(launch_in_terminal("ovrix.exe VXSP 115200 COM1  ", &error));
        EXPECT_EQ(error, QString::fromStdString(dir / "bin/none") + ": No such file or directory");
    }
    simtest::ScopedEnv terminal("TERMINAL", "terminal");
    QString error;
    // The first call succeeds with the fake terminal; the second fails on the missing tool and
    // sets error.
    EXPECT_FALSE(launch_in_terminal("ovrix.exe ", &error) &&
                 launch_in_terminal("nothing-here VXSP", &error));
    EXPECT_EQ(error, "nothing-here: No such file or directory");

    // Through the dialog, to the "Error" box.
    auto hooks = Hooks();
    hooks.launch = launch_in_terminal;
    {
        simtest::ScopedEnv none("TERMINAL", "no-such-terminal");
        COvrixCtrlDlg d(&profile, hooks);
        d.OnOK();
        EXPECT_EQ(errors, std::vector<QString>{"no-such-terminal: No such file or directory"});
    }

    // Both there: the tool starts in a window titled OVRIX.
    profile.values = {{"Baudrate", 4}, {"Log", 1}};
    COvrixCtrlDlg d(&profile, hooks);
    d.OnOK();
    // The successful launch adds no error to the one from the missing terminal.
    EXPECT_EQ(errors.size(), 1u);
    ASSERT_TRUE(
        runtime_testing::eventually([&] { return simtest::exists(dir / "bin/terminal.args"); }));
    auto args = [&] { return simtest::read_file(dir / "bin/terminal.args"); };
    // The script's $0 ovrix comes before the tool's resolved path and the words; split drops the
    // empty Times argument.
    const std::string tail = "|ovrix|" + (dir / "bin/ovrix.exe") + "|VXSP|115200|COM1|-l|";
    // One read a look: the earlier launch's terminal may still be rewriting
    // the file, so two reads can disagree.
    EXPECT_TRUE(runtime_testing::eventually([&] {
        const std::string seen = args();
        return seen.size() > tail.size() &&
               seen.compare(seen.size() - tail.size(), tail.size(), tail) == 0;
    })) << args();
    // The terminal's own options and the sh -c prefix come first.
    EXPECT_EQ(args().rfind("-T|OVRIX|-e|/bin/sh|-c|", 0), 0u) << args();
}

TEST_F(Launcher, AFailingToolsWindowStaysWithItsExitStatus) {
    // A terminal that runs what follows -e, with no key ever pressed.
    simtest::write_file(dir / "bin/terminal",
                        "#!/bin/sh\nshift 3\n\"$@\" < /dev/null > \"$0.out\" 2>&1\n"
                        "echo \"closed $?\" >> \"$0.out\"\n");
    chmod((dir / "bin/terminal").c_str(), 0755);
    // /usr/bin and /bin stay on PATH because the script needs stty and dd.
    simtest::ScopedEnv path("PATH", (dir / "bin") + ":/usr/bin:/bin");
    simtest::ScopedEnv terminal("TERMINAL", "terminal");
    struct Case {
        const char* tool;
        const char* out;
    } cases[] = {
        {"#!/bin/sh\necho 'no such port'\nexit 3\n",
         "no such port\n\novrix.exe ended with exit status 3.\n"
         "Press a key to close this window.closed 3\n"},
        {"#!/bin/sh\necho fine\n", "fine\nclosed 0\n"},
    };
    for (const auto& c : cases) {
        std::remove((dir / "bin/terminal.out").c_str());
        simtest::write_file(dir / "bin/ovrix.exe", c.tool);
        chmod((dir / "bin/ovrix.exe").c_str(), 0755);
        QString error;
        ASSERT_TRUE(launch_in_terminal("ovrix.exe VXSP 115200 COM1", &error))
            << error.toStdString();
        EXPECT_TRUE(runtime_testing::eventually([&] {
            return simtest::read_file(dir / "bin/terminal.out").find("closed") != std::string::npos;
        }));
        EXPECT_EQ(simtest::read_file(dir / "bin/terminal.out"), c.out);
    }
}

TEST_F(Launcher, AProfileThatCannotBeWrittenIsReported) {
    profile.writable = false;
    COvrixCtrlDlg d(&profile, Hooks());
    d.OnOK();
    // All five writes fail, yet one message is shown.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "The choices could not be saved: the next start will not offer them.");
    EXPECT_EQ(launched.size(), 1u);  // the tool starts all the same
}

TEST_F(Launcher, TheWindowIsWideEnoughForItsTitle) {
    COvrixCtrlDlg d(&profile, Hooks());
    d.show();
    // The minimum width adds platform::kTitleBarButtons to the title's width; the test expects at
    // least 100 pixels more.
    EXPECT_GE(d.width(), d.fontMetrics().horizontalAdvance("OvrixCtrl") + 100);
}

TEST_F(Launcher, TheAboutBoxShowsTheVersionBlock) {
    COvrixCtrlDlg d(&profile, Hooks());
    // The about item is the dialog's only action, shown through its context menu.
    ASSERT_EQ(d.actions().size(), 1);
    EXPECT_EQ(d.actions()[0]->text(), "&About OvrixCtrl...");
    CAboutDlg about;
    EXPECT_EQ(about.windowTitle(), "About OvrixCtrl");
    EXPECT_EQ(about.product->text(), "OvrixCtrl");
    EXPECT_EQ(about.version->text(), QString(PARLET_PROJECT_VERSION) + " for Linux");
    EXPECT_EQ(about.copyright->text(), "Copyright (C) Veloran");
}

TEST_F(Launcher, TheApplicationProfileKeepsItsSection) {
    // User-scope INI files go under the temporary config directory, so the file's contents can be
    // read back.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                       QString::fromStdString(dir / "config"));
    {
        auto p = application_profile();
        EXPECT_EQ(p->GetProfileInt("Comport", 0), 0);
        p->WriteProfileInt("Comport", 3);
        EXPECT_EQ(p->GetProfileInt("Comport", 0), 3);
    }
    std::string ini = simtest::read_file(dir / "config/OvrixCtrl/OvrixCtrl.ini");
    EXPECT_NE(ini.find("[OvrixCtrl]\nComport=3\n"), std::string::npos) << ini;
    simtest::write_file(dir / "config/OvrixCtrl/OvrixCtrl.ini", "[OvrixCtrl]\nComport=junk\n");
    // A present but unparsable value reads 0, not the fallback 5.
    EXPECT_EQ(application_profile()->GetProfileInt("Comport", 5), 0);
}
