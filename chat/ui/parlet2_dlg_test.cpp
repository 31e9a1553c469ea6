#include "chat/ui/parlet2_dlg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <QtTest/QTest>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "chat/testing/sim_controller.h"
#include "chat/ui/about_box.h"
#include "chat/ui/message_boxes.h"
#include "chat/ui/testing/ui_test_support.h"
#include "packets/hci_pdu.h"
#include "runtime/testing/fake_clock.h"
#include "transports/config/transport_config.h"
#include "transports/core/transport_facade.h"
#include "transports/core/transport_status.h"

namespace {

using namespace ui_testing;

// One Parlet2 window over a simulated controller on the shared air.
struct Side {
    Side(std::shared_ptr<SimAir> air, uint32_t lap, uint16_t first_handle, int type_id = 0) {
        SimOptions options;
        options.address.set(0x0002, 0x5B, lap);
        options.first_handle = first_handle;
        options.type_id = type_id;
        config = new SimControllerConfig(std::move(air), options);
        add_ref(config);
        TransportConfigResult result(true, config);
        add_ref(config);
        handle = std::make_unique<TransportConfigHandle>(result);
        engine = create_chat_engine(handle.get());
        dialog = std::make_unique<CParlet2Dlg>(engine);
    }
    ~Side() {
        dialog->Detach();
        delete engine;
        dialog.reset();
        handle.reset();
        release(config);
    }
    CParlet2Dlg* operator->() { return dialog.get(); }
    QWidget* w() { return dialog.get(); }
    QStringList hci() { return dialog->HciList()->Lines(); }
    bool hci_has(const QString& line) { return hci().contains(line); }
    // Runs the start-up timer's tick and waits for the buffer sizes.
    void start() {
        dialog->OnTimer(TIMER_STARTUP);
        ASSERT_TRUE(Eventually([&] { return engine->Links()->AclPacketLength() != 0; }));
    }

    SimControllerConfig* config;
    std::unique_ptr<TransportConfigHandle> handle;
    CChatEngine* engine;
    std::unique_ptr<CParlet2Dlg> dialog;
};

// The commands' enabled states, in this order.
const int kCommands[] = {IDC_MASTER,      IDC_SLAVE,          IDC_AUDIO,   IDC_DATA,
                         IDC_DEVICE_LIST, IDC_FILE,           IDC_BROWSE,  IDC_SEND,
                         IDC_INQUIRE,     IDC_CANCEL_INQUIRY, IDC_CONNECT, IDC_DISCONNECT};

std::string states(QWidget* w) {
    std::string s;
    for (int id : kCommands)
        s += Enabled(w, id) ? '1' : '0';
    return s;
}

class MainWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("PARLET_AUDIO", "none", 1);
        char pattern[] = "/tmp/parlet2-dlg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        TakeBoxes();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // The side becomes slave and waits until its scanning is on.
    static void BecomeSlave(Side& a) {
        QTest::mouseClick(Find(a.w(), IDC_SLAVE), Qt::LeftButton);
        ASSERT_TRUE(Eventually([&] {
            return a.hci_has(
                "HCI Command Complete: hci_write_scan_enable  "
                "Event Code: 0e  NoHCICmdPkts: 01  OpCode: 0c1a  "
                "Parameters:  0000 ");
        }));
    }
    // B (master) finds A (slave) and connects.
    void Link(Side& a, Side& b) {
        a.start();
        b.start();
        BecomeSlave(a);
        Find<QAbstractButton>(b.w(), IDC_MASTER)->click();
        Find<QAbstractButton>(b.w(), IDC_INQUIRE)->click();
        ASSERT_TRUE(Eventually([&] { return b.hci_has("Inquiry Complete: Devices found..."); }));
        Find<QAbstractButton>(b.w(), IDC_CONNECT)->click();
        ASSERT_TRUE(Eventually([&] {
            return a.engine->Links()->Count() == 1 && b.engine->Links()->Count() == 1 &&
                   a.hci_has("Connection Complete") && b.hci_has("Connection Complete");
        }));
    }

    // The side sends a file of bytes times fill, made at path, and the send
    // stays running: its controller holds back the completed packets.
    static void SendHeld(Side& b, const std::string& path, size_t bytes, char fill) {
        std::ofstream(path, std::ios::binary) << std::string(bytes, fill);
        b.config->controller()->hold_completed_packets(true);
        static_cast<QLineEdit*>(Find(b.w(), IDC_FILE))->setText(QString::fromStdString(path));
        b->OnSend();
        ASSERT_TRUE(b.engine->Transfer()->IsSending());
    }
    // Types text and Return into the side's chat.
    static void TypeInChat(Side& b, const char* text) {
        b->ChatList()->setFocus();
        QTest::keyClicks(b->ChatList(), text);
        QTest::keyClick(b->ChatList(), Qt::Key_Return);
    }

    std::shared_ptr<SimAir> air_ = std::make_shared<SimAir>();
    std::string dir_;
};

TEST_F(MainWindow, WithoutAnEngineEverythingStaysOff) {
    CParlet2Dlg dialog(nullptr);
    EXPECT_EQ(states(&dialog), "000000000000");
    EXPECT_EQ(dialog.TimerPeriod(TIMER_STARTUP), 0);
    EXPECT_EQ(dialog.TimerPeriod(TIMER_DEVICE_CHECK), 0);
    EXPECT_EQ(Text(&dialog, IDC_DEVICE_NAME), "");
    dialog.OnSysCommand(IDM_HCI_COMMANDS);  // does nothing, shows nothing
    EXPECT_TRUE(TakeBoxes().empty());
    EXPECT_EQ(dialog.windowTitle(), "Parlet");
    // The menu holds the two system-menu entries.
    QStringList entries;
    for (QAction* menu : dialog.MenuBar()->actions())
        for (QAction* entry : menu->menu()->actions())
            entries << entry->text();
    EXPECT_EQ(entries, QStringList({"&About Parlet...", "HCI Commands"}));
}

TEST_F(MainWindow, TheTitleNamesTheChoicePath) {
    CParlet2Dlg dialog(nullptr);
    dialog.ShowChoicePath({"h4", "pipe\\qnt0"});
    EXPECT_EQ(dialog.windowTitle(), "Parlet [h4|pipe\\qnt0]");
}

TEST_F(MainWindow, StartUpFindsTheDeviceAndQueriesIt) {
    Side a(air_, 0x111111, 0x10);
    EXPECT_EQ(a->TimerPeriod(TIMER_STARTUP), 50);
    EXPECT_EQ(a->TimerPeriod(TIMER_DEVICE_CHECK), 2500);
    EXPECT_EQ(Text(a.w(), IDC_DEVICE_NAME), "sim0");
    EXPECT_EQ(states(a.w()), "000000000000");
    a.start();
    EXPECT_EQ(a->TimerPeriod(TIMER_STARTUP), 0);
    EXPECT_EQ(a->TimerPeriod(TIMER_FIND_DEVICE), 0);  // ready at the first tick
    EXPECT_EQ(a->TimerPeriod(TIMER_BUFFER_QUERY), 1000);
    EXPECT_EQ(a.hci().count("Found Bluetooth Device."), 1);
    EXPECT_FALSE(a.hci_has("Cannot find device."));
    EXPECT_EQ(states(a.w()), "111100000000");
    EXPECT_TRUE(Eventually(
        [&] { return Text(a.w(), IDC_LOCAL_ADDRESS) == "LAP:111111  UAP:5b  NAP:0002"; }));
    EXPECT_TRUE(
        Eventually([&] { return a.hci_has("ACL Packet Length: 027   Total Packets: 008"); }));
    a->OnTimer(TIMER_BUFFER_QUERY);  // the reply is there: no more queries
    EXPECT_EQ(a->TimerPeriod(TIMER_BUFFER_QUERY), 0);
    a->OnTimer(TIMER_DEVICE_CHECK);
    EXPECT_EQ(a->TimerPeriod(TIMER_DEVICE_CHECK), 0);
    EXPECT_TRUE(TakeBoxes().empty());
}

TEST_F(MainWindow, ADeviceThatIsNotFoundIsSearchedForAndReported) {
    SimOptions options;
    options.open_result = false;  // the transport does not start: no engine
    auto* config = new SimControllerConfig(air_, options);
    add_ref(config);
    TransportConfigResult result(true, config);
    add_ref(config);
    TransportConfigHandle handle(result);
    CChatEngine* engine = create_chat_engine(&handle);
    EXPECT_EQ(engine, nullptr);
    release(config);

    // An engine whose transport is not ready yet: the device check box and the
    // once-a-second search.
    Side a(air_, 0x222222, 0x10);
    a.engine->StopTransport();
    a->OnTimer(TIMER_STARTUP);
    EXPECT_EQ(a->TimerPeriod(TIMER_FIND_DEVICE), 1000);
    EXPECT_EQ(a.hci().count("Cannot find device."), 1);
    a->OnTimer(TIMER_FIND_DEVICE);
    EXPECT_EQ(a.hci().count("Cannot find device."), 2);
    a->OnTimer(TIMER_DEVICE_CHECK);
    auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Please Reset Your TOLVIK");
    EXPECT_EQ(boxes[0].caption, L"Communication Error");
    EXPECT_EQ(boxes[0].icon, platform::MESSAGE_BOX_STOP);
    EXPECT_EQ(states(a.w()), "000000000000");
}

TEST_F(MainWindow, EnablingRulesFollowTheLink) {
    Side a(air_, 0x333333, 0x10);
    Side b(air_, 0x444444, 0x40);
    a.start();
    b.start();
    // Commands, in order: master slave audio data list file browse send inquire cancel connect
    // disconnect
    BecomeSlave(a);
    EXPECT_EQ(states(a.w()), "001100000001");
    Find<QAbstractButton>(b.w(), IDC_MASTER)->click();
    EXPECT_EQ(states(b.w()), "001110001001");
    Find<QAbstractButton>(b.w(), IDC_INQUIRE)->click();
    EXPECT_FALSE(Find(b.w(), IDC_INQUIRE)->isVisibleTo(b.w()));
    EXPECT_TRUE(Find(b.w(), IDC_CANCEL_INQUIRY)->isVisibleTo(b.w()));
    ASSERT_TRUE(Eventually([&] { return b.hci_has("Inquiry Complete: Devices found..."); }));
    EXPECT_TRUE(b.hci_has("LAP:333333  UAP:5b  NAP:0002"));
    EXPECT_EQ(states(b.w()), "001110001011");
    EXPECT_EQ(Find<QComboBox>(b.w(), IDC_DEVICE_LIST)->currentText(),
              "LAP:333333  UAP:5b  NAP:0002");
    Find<QAbstractButton>(b.w(), IDC_CONNECT)->click();
    EXPECT_EQ(Text(b.w(), IDC_CONNECTION_LABEL).toStdString().substr(0, 10), "Connecting");
    ASSERT_TRUE(Eventually(
        [&] { return b.engine->Links()->Count() == 1 && b.hci_has("Connection Complete"); }));
    ASSERT_TRUE(Eventually([&] { return a.hci_has("Connection Complete"); }));
    EXPECT_EQ(Text(b.w(), IDC_CONNECTION_LABEL), "Connected");
    // Linked in data mode: the file controls and Disconnect; Audio waits for its timer.
    EXPECT_EQ(states(b.w()), "000101100001");
    EXPECT_EQ(b->TimerPeriod(TIMER_ENABLE_AUDIO), 5000);
    b->OnTimer(TIMER_ENABLE_AUDIO);
    EXPECT_TRUE(Enabled(b.w(), IDC_AUDIO));
    EXPECT_EQ(states(a.w()), "000101100001");

    Find<QAbstractButton>(a.w(), IDC_DISCONNECT)->click();
    EXPECT_EQ(Text(a.w(), IDC_CONNECTION_LABEL), "Disconnecting:");
    ASSERT_TRUE(Eventually(
        [&] { return a.engine->Links()->Count() == 0 && b.engine->Links()->Count() == 0; }));
    ASSERT_TRUE(Eventually([&] { return Text(b.w(), IDC_CONNECTION_LABEL) == "Disconnected:"; }));
    ASSERT_TRUE(Eventually([&] { return Text(a.w(), IDC_CONNECTION_LABEL) == "Disconnected:"; }));
    // Both back at the role choice, neither role checked.
    for (Side* side : {&a, &b}) {
        EXPECT_TRUE(Enabled(side->w(), IDC_MASTER));
        EXPECT_TRUE(Enabled(side->w(), IDC_SLAVE));
        EXPECT_FALSE(Find<QAbstractButton>(side->w(), IDC_MASTER)->isChecked());
        EXPECT_FALSE(Find<QAbstractButton>(side->w(), IDC_SLAVE)->isChecked());
        EXPECT_FALSE(Enabled(side->w(), IDC_DISCONNECT));
        EXPECT_FALSE(Enabled(side->w(), IDC_FILE));
    }
}

TEST_F(MainWindow, DisconnectWithoutALinkLeavesTheRole) {
    Side b(air_, 0x555555, 0x40);
    b.start();
    Find<QAbstractButton>(b.w(), IDC_MASTER)->click();
    EXPECT_TRUE(Enabled(b.w(), IDC_DISCONNECT));
    Find<QAbstractButton>(b.w(), IDC_DISCONNECT)->click();
    EXPECT_TRUE(Enabled(b.w(), IDC_MASTER));
    EXPECT_TRUE(Enabled(b.w(), IDC_SLAVE));
    EXPECT_FALSE(Find<QAbstractButton>(b.w(), IDC_MASTER)->isChecked());
    EXPECT_FALSE(Enabled(b.w(), IDC_INQUIRE));
    EXPECT_FALSE(Enabled(b.w(), IDC_DISCONNECT));
    EXPECT_FALSE(b.engine->IsMaster());
    // Connect with no device chosen.
    Find<QAbstractButton>(b.w(), IDC_MASTER)->click();
    b->OnConnect();
    auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              L"Please enter a valid Bluetooth Device Address,\nor select from the list");
    EXPECT_EQ(boxes[0].caption, L"");
}

TEST_F(MainWindow, ChatBothWaysAndTheLineEndOnlyToTheCurrentLink) {
    Side a(air_, 0x666666, 0x10);
    Side c(air_, 0x777777, 0x20);
    Side b(air_, 0x888888, 0x40);
    c.start();
    BecomeSlave(c);
    Link(a, b);
    ASSERT_EQ(b.engine->Links()->Count(), 1);
    // B connects to C too: B then has two links, and its list has both devices.
    auto* list = Find<QComboBox>(b.w(), IDC_DEVICE_LIST);
    int c_row = list->findText("LAP:777777  UAP:5b  NAP:0002");
    ASSERT_GE(c_row, 0);
    list->setCurrentIndex(c_row);
    b->OnSelchangeDevice();
    Find<QAbstractButton>(b.w(), IDC_CONNECT)->click();
    ASSERT_TRUE(Eventually(
        [&] { return b.engine->Links()->Count() == 2 && c.engine->Links()->Count() == 1; }));

    ASSERT_EQ(c->ChatList()->count(), 0) << c->ChatList()->Lines().join("|").toStdString();
    CChatListBox* typed = b->ChatList();
    typed->setFocus();
    QTest::keyClicks(typed, "h");
    ASSERT_TRUE(Eventually([&] { return c->ChatList()->Lines() == QStringList({"h"}); }))
        << c->ChatList()->Lines().join("|").toStdString();
    QTest::keyClicks(typed, "i");
    // The typed character was posted; a user's next key comes after it.
    ASSERT_TRUE(Eventually([&] { return c->ChatList()->Lines() == QStringList({"hi"}); }));
    QTest::keyClick(typed, Qt::Key_Return);
    EXPECT_EQ(typed->Lines(), QStringList({"hi"}));
    ASSERT_TRUE(Eventually([&] { return a->ChatList()->Lines() == QStringList({"hi"}); }));
    ASSERT_TRUE(Eventually([&] { return c->ChatList()->Lines() == QStringList({"hi"}); }));
    // The line end went to C (the current link) alone: C's line is closed.
    ASSERT_TRUE(Eventually([&] { return !c->ChatList()->LastLineOpen(); }));
    QTest::qWait(50);
    EXPECT_TRUE(a->ChatList()->LastLineOpen());

    // And back from A, with a backspace.
    QTest::keyClicks(a->ChatList(), "yoX");
    QTest::keyClick(a->ChatList(), Qt::Key_Backspace);
    ASSERT_TRUE(Eventually([&] { return b->ChatList()->Lines().last() == "yo"; }));
}

TEST_F(MainWindow, FileSendReceiveAndTheirBoxes) {
    Side a(air_, 0x999999, 0x10);
    Side b(air_, 0xAAAAAA, 0x40);
    Link(a, b);
    std::filesystem::create_directory(dir_ + "/out");
    std::string path = dir_ + "/out/note.bin";
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 5000; ++i)
            out.put(static_cast<char>(i * 7));
    }
    b->SetFileChooser([&](const QString&) { return QString::fromStdString(path); });
    Find<QAbstractButton>(b.w(), IDC_BROWSE)->click();
    EXPECT_EQ(Text(b.w(), IDC_FILE).toStdString(), path);
    ASSERT_TRUE(Enabled(b.w(), IDC_SEND));
    Find<QAbstractButton>(b.w(), IDC_SEND)->click();
    std::vector<Box> boxes;
    ASSERT_TRUE(Eventually(
        [&] {
            for (const Box& box : TakeBoxes())
                boxes.push_back(box);
            return boxes.size() >= 2;
        },
        20000));
    std::map<std::wstring, Box> by_caption;
    for (const Box& box : boxes)
        by_caption[box.caption] = box;
    ASSERT_EQ(by_caption.count(L"vx01 File Transfer Complete"), 1u);
    EXPECT_EQ(by_caption[L"vx01 File Transfer Complete"].text, L"Created File note.bin");
    EXPECT_EQ(by_caption[L"vx01 File Transfer Complete"].icon, platform::MESSAGE_BOX_INFORMATION);
    ASSERT_EQ(by_caption.count(L""), 1u);  // the send report, default caption
    EXPECT_NE(by_caption[L""].text.find(L"5000 bytes sent in"), std::wstring::npos);
    std::ifstream got(dir_ + "/note.bin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(got)), {});
    ASSERT_EQ(bytes.size(), 5000u);
    EXPECT_EQ(bytes[4999], static_cast<char>(4999 * 7));
    EXPECT_EQ(Find<QProgressBar>(b.w(), IDC_SEND_PROGRESS)->value(), 0);

    // An empty file and a missing one.
    std::ofstream(dir_ + "/out/empty.bin");
    static_cast<QLineEdit*>(Find(b.w(), IDC_FILE))
        ->setText(QString::fromStdString(dir_ + "/out/empty.bin"));
    b->OnSend();
    static_cast<QLineEdit*>(Find(b.w(), IDC_FILE))->setText(QString::fromStdString(dir_ + "/none"));
    b->OnSend();
    boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, L"Empty file, not sent.");
    EXPECT_EQ(boxes[0].caption, L"File Error");
    EXPECT_EQ(boxes[1].text, L"File not found");
    EXPECT_TRUE(Enabled(b.w(), IDC_SEND));
}

TEST_F(MainWindow, ARefusedSendSaysWhyAndSendStaysUsable) {
    Side a(air_, 0x919191, 0x10);
    Side b(air_, 0xA1A1A1, 0x40);
    Link(a, b);
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir_ + "/huge.bin";
    std::ofstream(huge).close();
    std::filesystem::resize_file(huge, 4ull << 30);  // sparse: takes no room
    struct Case {
        std::string path;
        const wchar_t* text;
    } cases[] = {
        {dir_, L"Not a regular file, not sent."},
        {fifo, L"Not a regular file, not sent."},
        {huge, L"File of 4 GiB or more, not sent: a file's size travels in 32 bits."},
        {dir_ + "/none", L"File not found"},
    };
    auto* file = static_cast<QLineEdit*>(Find(b.w(), IDC_FILE));
    b->SetFileChooser([&](const QString&) { return QString::fromStdString(dir_); });
    Find<QAbstractButton>(b.w(), IDC_BROWSE)->click();
    ASSERT_TRUE(Enabled(b.w(), IDC_SEND));
    for (const auto& c : cases) {
        file->setText(QString::fromStdString(c.path));
        Find<QAbstractButton>(b.w(), IDC_SEND)->click();
        auto boxes = TakeBoxes();
        ASSERT_EQ(boxes.size(), 1u) << c.path;
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].caption, L"File Error");
        EXPECT_EQ(boxes[0].owner, b.w());
        EXPECT_TRUE(Enabled(b.w(), IDC_SEND)) << c.path;
    }
    // A good path typed after the refusals goes out.
    std::filesystem::create_directory(dir_ + "/out");
    const std::string good = dir_ + "/out/good.bin";
    std::ofstream(good) << "hello";
    file->setText(QString::fromStdString(good));
    Find<QAbstractButton>(b.w(), IDC_SEND)->click();
    ASSERT_TRUE(Eventually(
        [&] {
            std::ifstream got(dir_ + "/good.bin");
            std::string text((std::istreambuf_iterator<char>(got)), {});
            return text == "hello";
        },
        20000));
    TakeBoxes();
}

TEST_F(MainWindow, EscapeInTheChatListClosesTheWindowAndSendsNothing) {
    Side a(air_, 0x121212, 0x10);
    a->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(a.w()));
    a->ChatList()->setFocus();
    QTest::keyClick(a->ChatList(), Qt::Key_Escape);
    EXPECT_FALSE(a->isVisible());
    EXPECT_EQ(a->result(), QDialog::Rejected);
    EXPECT_EQ(a->ChatList()->count(), 0);
}

TEST_F(MainWindow, BothEndsShowTheLink) {
    Side a(air_, 0x131313, 0x10);
    Side b(air_, 0x141414, 0x40);
    Link(a, b);
    EXPECT_EQ(Text(a.w(), IDC_CONNECTION_LABEL), "Connected");  // the slave too
    EXPECT_EQ(Text(b.w(), IDC_CONNECTION_LABEL), "Connected");
}

TEST_F(MainWindow, ALostPortEndsTheLinksInTheWindow) {
    Side a(air_, 0x151515, 0x10);
    Side b(air_, 0x161616, 0x40);
    Link(a, b);
    ASSERT_TRUE(Enabled(b.w(), IDC_DISCONNECT));
    b.config->controller()->lose_port();
    ASSERT_TRUE(Eventually([&] { return Text(b.w(), IDC_CONNECTION_LABEL) == "Port lost"; }));
    EXPECT_EQ(b.engine->Links()->Count(), 0);
    // Nothing that needs a link, or the controller, is left on.
    EXPECT_EQ(states(b.w()), "000000000000");
    EXPECT_TRUE(b.hci().last().startsWith("Transport: the port to the controller failed"));
}

int SentCommands(Side& side) {
    const QStringList lines = side.hci();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const QString& line) {
        return line.startsWith("Send HCI Command: ");
    }));
}

// A port error the transport rode out: over a transport that sends again what
// the port lost the link stays; elsewhere it is given up, and disconnected at
// the controller once the port works again, so that the peer hears it.
struct PortGapCase {
    const char* name;
    int type_id;
    bool link_kept;
};

class PortGap : public MainWindow, public ::testing::WithParamInterface<PortGapCase> {};

TEST_P(PortGap, APortThatComesBackKeepsOrEndsTheLinkAtBothEnds) {
    const PortGapCase& c = GetParam();
    Side a(air_, 0x212121, 0x10);
    Side b(air_, 0x222222, 0x40, c.type_id);
    Link(a, b);
    b.config->controller()->lose_port();
    ASSERT_TRUE(Eventually([&] { return Text(b.w(), IDC_CONNECTION_LABEL) == "Port lost"; }));
    EXPECT_EQ(b.engine->Links()->Count(), c.link_kept ? 1 : 0);
    for (int id : {IDC_MASTER, IDC_SLAVE, IDC_INQUIRE, IDC_CONNECT, IDC_DISCONNECT})
        EXPECT_FALSE(Enabled(b.w(), id)) << id;
    b.config->controller()->port_back();
    if (c.link_kept) {
        ASSERT_TRUE(Eventually([&] { return Text(b.w(), IDC_CONNECTION_LABEL) == "Connected"; }));
        EXPECT_TRUE(Enabled(b.w(), IDC_DISCONNECT));
        EXPECT_EQ(b.engine->Links()->Count(), 1);
        EXPECT_EQ(a.engine->Links()->Count(), 1);
        // Chat still crosses.
        b->ChatList()->setFocus();
        QTest::keyClicks(b->ChatList(), "kept");
        ASSERT_TRUE(Eventually([&] { return a->ChatList()->Lines().join("").contains("kept"); }));
        return;
    }
    ASSERT_TRUE(Eventually([&] { return Text(b.w(), IDC_CONNECTION_LABEL) == "Disconnected:"; }));
    EXPECT_TRUE(Enabled(b.w(), IDC_MASTER));
    EXPECT_TRUE(Enabled(b.w(), IDC_SLAVE));
    EXPECT_TRUE(b.hci_has("Transport: the port to the controller works again"));
    // The controller was told, and the peer heard.
    ASSERT_TRUE(Eventually([&] { return Text(a.w(), IDC_CONNECTION_LABEL) == "Disconnected:"; }));
    EXPECT_EQ(a.engine->Links()->Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, PortGap,
                         ::testing::Values(PortGapCase{"H4", TRANSPORT_TYPE_H4, false},
                                           PortGapCase{"USB", TRANSPORT_TYPE_USB, false},
                                           PortGapCase{"VXSP", TRANSPORT_TYPE_VXSP, true},
                                           PortGapCase{"H5", TRANSPORT_TYPE_H5, true}),
                         [](const ::testing::TestParamInfo<PortGapCase>& info) {
                             return info.param.name;
                         });

// A controller that stops answering is shown as a port out of reach: no role,
// no command shown as sent, until it answers again; then the link given up
// is disconnected at it, so that the peer hears of it.
TEST_F(MainWindow, ASilentControllerOffersNothingUntilItAnswersAndItsPeerIsDisconnected) {
    Side a(air_, 0x282828, 0x10, TRANSPORT_TYPE_H5);
    Side b(air_, 0x292929, 0x40);
    Link(a, b);
    // Any packet from the controller shows it answers: nothing more comes
    // once what was sent is answered.
    a.config->controller()->defer_command_answers(true);
    a.config->controller()->inject(5, {0x21, 0});
    ASSERT_TRUE(Eventually([&] { return a.hci().join("|").contains("Event Code: 21"); }, 30000));
    a.config->controller()->report(TRANSPORT_STATUS_RETRANSMIT_LIMIT);
    ASSERT_TRUE(
        Eventually([&] { return Text(a.w(), IDC_CONNECTION_LABEL) == "No answer"; }, 30000));
    EXPECT_EQ(a.engine->Links()->Count(), 0);
    EXPECT_EQ(states(a.w()), "000000000000");
    // The radios' timers do not bring them back either.
    a->OnTimer(TIMER_ENABLE_AUDIO);
    a->OnTimer(TIMER_ENABLE_DATA);
    EXPECT_EQ(states(a.w()), "000000000000");
    EXPECT_EQ(b.engine->Links()->Count(), 1);
    // The window asks the controller for its address again: the command goes,
    // unshown, and its answer shows the controller is back.
    const int lines = a.hci().size();
    a->OnTimer(TIMER_FIND_DEVICE);
    a.config->controller()->defer_command_answers(false);
    ASSERT_TRUE(Eventually([&] { return a.hci_has("Link: the controller answers again"); }, 30000));
    const QStringList after = a.hci().mid(lines);
    EXPECT_FALSE(after.join("|").contains("Send HCI Command: hci_read_bd_addr"))
        << after.join("|").toStdString();
    EXPECT_TRUE(after.join("|").contains("Send HCI Command: hci_disconnect"));
    ASSERT_TRUE(Eventually([&] { return b.engine->Links()->Count() == 0; }, 30000));
    ASSERT_TRUE(
        Eventually([&] { return Text(b.w(), IDC_CONNECTION_LABEL) == "Disconnected:"; }, 30000));
    EXPECT_EQ(Text(a.w(), IDC_CONNECTION_LABEL), "Disconnected:");
    for (int id : {IDC_MASTER, IDC_SLAVE, IDC_AUDIO, IDC_DATA})
        EXPECT_TRUE(Enabled(a.w(), id)) << id;
}

// Over a transport that sends again what the port lost, the link rides the
// loss out for a while: chat and files are refused meanwhile with the reason,
// and at the bound the link is given up.
TEST_F(MainWindow, ALinkKeptAcrossALostPortRefusesTransfersAndIsGivenUpAtTheBound) {
    runtime_testing::FakeClock clock;
    Side a(air_, 0x2A2A2A, 0x10, TRANSPORT_TYPE_VXSP);
    Side b(air_, 0x2B2B2B, 0x40);
    Link(a, b);
    a.config->controller()->lose_port();
    ASSERT_TRUE(
        Eventually([&] { return Text(a.w(), IDC_CONNECTION_LABEL) == "Port lost"; }, 30000));
    ASSERT_EQ(a.engine->Links()->Count(), 1);
    a->ChatList()->setFocus();
    QTest::keyClicks(a->ChatList(), "lost");
    EXPECT_TRUE(a.hci_has("Chat is not sent: the port to the controller is lost."));
    std::ofstream(dir_ + "/f.bin") << "data";
    static_cast<QLineEdit*>(Find(a.w(), IDC_FILE))
        ->setText(QString::fromStdString(dir_ + "/f.bin"));
    a->OnSend();
    auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"The port to the controller is lost, cannot transmit data");
    clock.advance(20000);
    ASSERT_TRUE(Eventually(
        [&] {
            return a.hci_has(
                "Link: the port did not come back in time; its connections are given up");
        },
        30000));
    EXPECT_EQ(a.engine->Links()->Count(), 0);
    EXPECT_EQ(Text(a.w(), IDC_CONNECTION_LABEL), "Port lost");
    EXPECT_EQ(states(a.w()), "000000000000");
    EXPECT_TRUE(b->ChatList()->Lines().join("").isEmpty());
    TakeBoxes();
}

TEST_F(MainWindow, ALinkThatEndsWhileThePortIsLostOffersNoRole) {
    Side a(air_, 0x262626, 0x10, TRANSPORT_TYPE_H5);
    Side b(air_, 0x272727, 0x40);
    Link(a, b);
    a.config->controller()->lose_port();
    ASSERT_TRUE(Eventually([&] { return Text(a.w(), IDC_CONNECTION_LABEL) == "Port lost"; }));
    ASSERT_EQ(a.engine->Links()->Count(), 1);
    Find<QAbstractButton>(b.w(), IDC_DISCONNECT)->click();
    ASSERT_TRUE(Eventually([&] { return a.engine->Links()->Count() == 0; }));
    ASSERT_TRUE(Eventually([&] { return a.hci_has("Disconnect successful."); }));
    EXPECT_EQ(Text(a.w(), IDC_CONNECTION_LABEL), "Port lost");
    for (int id : {IDC_MASTER, IDC_SLAVE, IDC_DISCONNECT})
        EXPECT_FALSE(Enabled(a.w(), id)) << id;
}

// Over a transport that sends again what the port lost, the link rides the
// loss out: Disconnect is refused with the port's reason, nothing that turns
// it on meanwhile shows it, and once the port is back it works.
TEST_F(MainWindow, DisconnectWhileThePortIsLostIsRefusedWithItsReason) {
    Side a(air_, 0x2C2C2C, 0x10, TRANSPORT_TYPE_VXSP);
    Side b(air_, 0x2D2D2D, 0x40);
    Link(a, b);
    a.config->controller()->lose_port();
    ASSERT_TRUE(Eventually([&] { return Text(a.w(), IDC_CONNECTION_LABEL) == "Port lost"; }));
    ASSERT_EQ(a.engine->Links()->Count(), 1);
    EXPECT_FALSE(Enabled(a.w(), IDC_DISCONNECT));
    a->OnDisconnect();
    EXPECT_EQ(a.hci().last(), "Disconnect is not sent: the port to the controller is lost.");
    EXPECT_FALSE(a.hci_has("Trying to Disconnect..."));
    EXPECT_EQ(Text(a.w(), IDC_CONNECTION_LABEL), "Port lost");
    // A Disconnect refused before the loss, answered now, changes neither.
    a.engine->Notify(NOTIFY_DISCONNECT_REFUSED, 0x0C, 0, true);
    a->OnEngineNotify(0);
    EXPECT_EQ(Text(a.w(), IDC_CONNECTION_LABEL), "Port lost");
    EXPECT_FALSE(Enabled(a.w(), IDC_DISCONNECT));
    EXPECT_EQ(a.engine->Links()->Count(), 1);
    EXPECT_EQ(b.engine->Links()->Count(), 1);
    a.config->controller()->port_back();
    ASSERT_TRUE(Eventually([&] { return Text(a.w(), IDC_CONNECTION_LABEL) == "Connected"; }));
    ASSERT_TRUE(Enabled(a.w(), IDC_DISCONNECT));
    Find<QAbstractButton>(a.w(), IDC_DISCONNECT)->click();
    ASSERT_TRUE(Eventually([&] { return b.engine->Links()->Count() == 0; }));
    ASSERT_TRUE(Eventually([&] { return Text(a.w(), IDC_CONNECTION_LABEL) == "Disconnected:"; }));
}

// Send is offered only with a file named and a link that can take it.
TEST_F(MainWindow, SendIsOfferedOnlyWithAFileNamedAndALinkToTakeIt) {
    Side a(air_, 0x2E2E2E, 0x10, TRANSPORT_TYPE_VXSP);
    Side b(air_, 0x2F2F2F, 0x40);
    Link(a, b);
    std::filesystem::create_directory(dir_ + "/out");
    const std::string path = dir_ + "/out/small.bin";
    std::ofstream(path, std::ios::binary) << std::string(100, 's');
    // A file from B arrives whole at A, whose file field is empty.
    static_cast<QLineEdit*>(Find(b.w(), IDC_FILE))->setText(QString::fromStdString(path));
    b->OnSend();
    ASSERT_TRUE(Eventually([&] {
        for (const Box& box : TakeBoxes())
            if (box.caption == L"vx01 File Transfer Complete" && box.owner == a.w())
                return true;
        return false;
    }));
    EXPECT_EQ(Find<QProgressBar>(a.w(), IDC_RECEIVE_PROGRESS)->value(), 0);
    EXPECT_FALSE(Enabled(a.w(), IDC_SEND));
    // Named, it is offered; emptied, no longer.
    auto* file = static_cast<QLineEdit*>(Find(a.w(), IDC_FILE));
    file->setText(QString::fromStdString(path));
    EXPECT_TRUE(Enabled(a.w(), IDC_SEND));
    file->clear();
    EXPECT_FALSE(Enabled(a.w(), IDC_SEND));
    // A file picked while the port is lost is offered once it is back.
    a.config->controller()->lose_port();
    ASSERT_TRUE(Eventually([&] { return Text(a.w(), IDC_CONNECTION_LABEL) == "Port lost"; }));
    a->SetFileChooser([&](const QString&) { return QString::fromStdString(path); });
    Find<QAbstractButton>(a.w(), IDC_BROWSE)->click();
    EXPECT_EQ(Text(a.w(), IDC_FILE).toStdString(), path);
    EXPECT_FALSE(Enabled(a.w(), IDC_SEND));
    a.config->controller()->port_back();
    ASSERT_TRUE(Eventually([&] { return Text(a.w(), IDC_CONNECTION_LABEL) == "Connected"; }));
    EXPECT_TRUE(Enabled(a.w(), IDC_SEND));
    TakeBoxes();
}

// The window closed while its link rides out a lost port: the half file it
// was receiving is kept as a part file, and said so.
TEST_F(MainWindow, ClosingWhileThePortIsLostSaysWhatOfTheFileIsKept) {
    Side a(air_, 0x303030, 0x10, TRANSPORT_TYPE_VXSP);
    Side b(air_, 0x313131, 0x40);
    Link(a, b);
    std::filesystem::create_directory(dir_ + "/out");
    ASSERT_NO_FATAL_FAILURE(SendHeld(b, dir_ + "/out/half.bin", 100000, 'h'));
    ASSERT_TRUE(Eventually([&] { return a.engine->Transfer()->IsReceiving(); }));
    a.config->controller()->lose_port();
    ASSERT_TRUE(Eventually([&] { return Text(a.w(), IDC_CONNECTION_LABEL) == "Port lost"; }));
    ASSERT_TRUE(a.engine->Transfer()->IsReceiving());
    TakeBoxes();
    a->close();
    auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, L"File Error");
    EXPECT_EQ(boxes[0].text.rfind(L"File half.bin incomplete: ", 0), 0u);
    EXPECT_NE(boxes[0].text.find(L" of 100000 bytes (the program ended); the data received is "
                                 L"kept as half.bin.part."),
              std::wstring::npos);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/half.bin.part"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/half.bin"));
    b.config->controller()->hold_completed_packets(false);
    TakeBoxes();
}

// A chat line the controller had not completed when it fell silent is said
// not to have gone out whole.
TEST_F(MainWindow, AChatLineCutBySilenceIsSaid) {
    Side a(air_, 0x323232, 0x10, TRANSPORT_TYPE_H5);
    Side b(air_, 0x333333, 0x40);
    Link(a, b);
    a.config->controller()->hold_completed_packets(true);
    a->ChatList()->setFocus();
    QTest::keyClicks(a->ChatList(), "hi");
    ASSERT_TRUE(Eventually([&] { return b->ChatList()->Lines().join("").contains("hi"); }));
    a.config->controller()->report(TRANSPORT_STATUS_RETRANSMIT_LIMIT);
    ASSERT_TRUE(Eventually([&] {
        return a.hci_has(
            "Chat to LAP:333333  UAP:5b  NAP:0002 not sent completely: the controller stopped "
            "answering; the last 2 characters typed were not completed by the controller.");
    })) << a.hci().join("|").toStdString();
    a.config->controller()->hold_completed_packets(false);
}

TEST_F(MainWindow, ALostPortStaysLostWhateverTheTransportSaysAfterIt) {
    Side a(air_, 0x232323, 0x10, TRANSPORT_TYPE_H5);
    Side b(air_, 0x242424, 0x40, TRANSPORT_TYPE_H5);
    Side idle(air_, 0x252525, 0x70, TRANSPORT_TYPE_H5);
    Link(a, b);
    idle.start();
    for (Side* side : {&a, &b, &idle}) {
        side->config->controller()->lose_port();
        ASSERT_TRUE(
            Eventually([&] { return Text(side->w(), IDC_CONNECTION_LABEL) == "Port lost"; }));
        const int sent = SentCommands(*side);
        // Later the link finds the controller silent: behind the lost port
        // that is the port's, and not told; a status after it shows it was
        // taken.
        const int links = side->engine->Links()->Count();
        side->config->controller()->report(TRANSPORT_STATUS_RETRANSMIT_LIMIT);
        side->config->controller()->report(TRANSPORT_STATUS_SYNC_LOST);
        ASSERT_TRUE(Eventually([&] {
            return side->hci().last().startsWith("Transport: bytes from the controller were out");
        }));
        for (const QString& line : side->hci())
            EXPECT_FALSE(line.startsWith("Transport: the controller stopped answering"));
        EXPECT_EQ(Text(side->w(), IDC_CONNECTION_LABEL), "Port lost");
        // Links riding out the lost port stay until its bound.
        EXPECT_EQ(side->engine->Links()->Count(), links);
        for (int id :
             {IDC_MASTER, IDC_SLAVE, IDC_AUDIO, IDC_DATA, IDC_INQUIRE, IDC_CONNECT, IDC_DISCONNECT})
            EXPECT_FALSE(Enabled(side->w(), id)) << id;
        // A radio's timer does not bring it back either.
        (*side)->OnTimer(TIMER_ENABLE_AUDIO);
        (*side)->OnTimer(TIMER_ENABLE_DATA);
        EXPECT_FALSE(Enabled(side->w(), IDC_AUDIO));
        EXPECT_FALSE(Enabled(side->w(), IDC_DATA));
        // No role is taken and nothing is sent into the dead port (the
        // slave that rides the port out keeps the role it had).
        const bool slave = Find<QAbstractButton>(side->w(), IDC_SLAVE)->isChecked();
        QTest::mouseClick(Find(side->w(), IDC_SLAVE), Qt::LeftButton);
        side->engine->BecomeSlave();
        EXPECT_EQ(Find<QAbstractButton>(side->w(), IDC_SLAVE)->isChecked(), slave);
        EXPECT_EQ(SentCommands(*side), sent);
    }
    // Back, the window offers the roles again.
    idle.config->controller()->port_back();
    ASSERT_TRUE(
        Eventually([&] { return Text(idle.w(), IDC_CONNECTION_LABEL) == "Disconnected:"; }));
    EXPECT_TRUE(Enabled(idle.w(), IDC_SLAVE));
    TakeBoxes();
}

// How a controller answers a Disconnect of a link it dropped unannounced, and
// which end of a running transfer the window is.
struct GoneLinkCase {
    const char* name;
    bool taken;             // Command Status 0, then a Disconnection Complete 0x02 for handle 0
    bool a_sends;           // else A receives
    const wchar_t* report;  // the line A's transfer ends with, if any
};

class GoneLink : public MainWindow, public ::testing::WithParamInterface<GoneLinkCase> {};

TEST_P(GoneLink, ADisconnectOfALinkTheControllerNoLongerHoldsEndsIt) {
    const GoneLinkCase& c = GetParam();
    Side a(air_, 0x171717, 0x10);
    Side b(air_, 0x181818, 0x40);
    Link(a, b);
    Side& sender = c.a_sends ? a : b;
    std::filesystem::create_directory(dir_ + "/out");
    std::string path = dir_ + "/out/part.bin";
    std::ofstream(path, std::ios::binary) << std::string(64 * 1024, 'q');
    static_cast<QLineEdit*>(Find(sender.w(), IDC_FILE))->setText(QString::fromStdString(path));
    // The sender's data stops part way, a few frames in: a frame is a few
    // percent of the file, so the receiver's bar has moved.
    sender.config->controller()->hold_completed_packets_after(64);
    sender->OnSend();
    auto* in = Find<QProgressBar>(c.a_sends ? b.w() : a.w(), IDC_RECEIVE_PROGRESS);
    ASSERT_TRUE(Eventually([&] { return in->value() > 0; }));
    // A's controller drops the link unannounced.
    a.config->controller()->take_unknown_disconnects(c.taken);
    a.config->controller()->forget_links();
    Find<QAbstractButton>(a.w(), IDC_DISCONNECT)->click();
    ASSERT_TRUE(Eventually([&] { return Text(a.w(), IDC_CONNECTION_LABEL) == "Disconnected:"; }));
    EXPECT_EQ(a.engine->Links()->Count(), 0);
    EXPECT_FALSE(a.engine->Transfer()->IsSending());
    EXPECT_FALSE(a.engine->Transfer()->IsReceiving());
    EXPECT_EQ(Find<QProgressBar>(a.w(), IDC_SEND_PROGRESS)->value(), 0);
    EXPECT_EQ(Find<QProgressBar>(a.w(), IDC_RECEIVE_PROGRESS)->value(), 0);
    EXPECT_TRUE(Enabled(a.w(), IDC_MASTER));
    EXPECT_FALSE(Enabled(a.w(), IDC_DISCONNECT));
    EXPECT_TRUE(a.hci_has("Disconnect failed."));
    if (!c.report) {
        TakeBoxes();
        return;
    }
    const QString report = QString::fromWCharArray(c.report);
    const QStringList lines = a.hci();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
        return line.contains(report);
    })) << lines.join("\n").toStdString();
    TakeBoxes();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GoneLink,
    ::testing::Values(GoneLinkCase{"RefusedReceiving", false, false, L"incomplete"},
                      GoneLinkCase{"TakenReceiving", true, false, L"incomplete"},
                      GoneLinkCase{"RefusedSending", false, true, nullptr},
                      GoneLinkCase{"TakenSending", true, true, nullptr}),
    [](const ::testing::TestParamInfo<GoneLinkCase>& info) { return info.param.name; });

TEST_F(MainWindow, AnHciResetEndsTheLinksInBothWindows) {
    Side a(air_, 0x1E1E1E, 0x10);
    Side b(air_, 0x1F1F1F, 0x40);
    Link(a, b);
    // As the HCI Commands dialog sends it: straight to the transport.
    const uint8_t reset[] = {0x03, 0x0C, 0x00};
    ASSERT_TRUE(a.engine->Facade()->send_bytes(PDU_CHANNEL_HCI, reset, sizeof reset, true));
    ASSERT_TRUE(Eventually([&] { return Text(a.w(), IDC_CONNECTION_LABEL) == "Disconnected:"; }));
    EXPECT_EQ(a.engine->Links()->Count(), 0);
    EXPECT_TRUE(a.hci_has("HCI Reset: the controller's connections are gone"));
    EXPECT_TRUE(Enabled(a.w(), IDC_MASTER));
    EXPECT_TRUE(Enabled(a.w(), IDC_SLAVE));
    EXPECT_FALSE(Enabled(a.w(), IDC_DISCONNECT));
    // The peer's link timed out.
    ASSERT_TRUE(Eventually([&] { return Text(b.w(), IDC_CONNECTION_LABEL) == "Disconnected:"; }));
    EXPECT_EQ(b.engine->Links()->Count(), 0);
}

TEST_F(MainWindow, ATransferThatEndsEarlyEndsItsBar) {
    Side a(air_, 0x191919, 0x10);
    a.start();
    auto* in = Find<QProgressBar>(a.w(), IDC_RECEIVE_PROGRESS);
    a.engine->Notify(NOTIFY_RECEIVE_PROGRESS, 40, 0, true);
    a->OnEngineNotify(0);
    ASSERT_EQ(in->value(), 40);
    static const wchar_t kText[] = L"File x incomplete: 4 of 10 bytes (the sender ended it early)";
    a.engine->Notify(NOTIFY_TRANSFER_MESSAGE, 1, reinterpret_cast<intptr_t>(kText), false);
    EXPECT_EQ(in->value(), 0);
}

TEST_F(MainWindow, AReceiveThatEndsAtAHoleReturnsTheBarAndOffersSend) {
    Side a(air_, 0x252525, 0x10);
    Side b(air_, 0x262626, 0x40);
    Link(a, b);
    // Packets as if from B, straight from A's controller: a file whose
    // fourth frame lost its first packet.
    const uint16_t handle = a.engine->Links()->AclHandle(0);
    auto acl = [&](uint16_t flags, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> bytes{
            static_cast<uint8_t>(handle), static_cast<uint8_t>((handle >> 8) | (flags >> 8)),
            static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
        bytes.insert(bytes.end(), data.begin(), data.end());
        a.config->controller()->inject(6, bytes);
    };
    auto frame = [](std::vector<uint8_t> payload) {
        const uint16_t n = static_cast<uint16_t>(payload.size());
        payload.insert(payload.begin(),
                       {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 2, 0});
        return payload;
    };
    std::vector<uint8_t> preamble{0xE8, 0x03, 0, 0};  // 1000 bytes
    for (char c : std::string("big60.bin"))
        preamble.push_back(static_cast<uint8_t>(c));
    preamble.push_back(0);
    auto* in = Find<QProgressBar>(a.w(), IDC_RECEIVE_PROGRESS);
    // Send is offered with a file named.
    static_cast<QLineEdit*>(Find(a.w(), IDC_FILE))->setText("next.bin");
    acl(0x2000, frame(preamble));
    for (int i = 0; i < 3; ++i)
        acl(0x2000, frame(std::vector<uint8_t>(160, static_cast<uint8_t>(i))));
    ASSERT_TRUE(Eventually([&] { return in->value() == 48; }, 20000));
    EXPECT_FALSE(Enabled(a.w(), IDC_SEND));
    acl(0x1000, std::vector<uint8_t>(80, 9));  // a continuation without its first packet
    ASSERT_TRUE(Eventually(
        [&] {
            for (const QString& line : a.hci())
                if (line.startsWith("File big60.bin incomplete:"))
                    return true;
            return false;
        },
        20000))
        << a.hci().join("|").toStdString();
    EXPECT_TRUE(Eventually([&] { return in->value() == 0 && Enabled(a.w(), IDC_SEND); }, 20000))
        << in->value();
    // The rest of the file and the sender's end mark leave it so.
    acl(0x2000, frame(std::vector<uint8_t>(160, 7)));
    acl(0x2000, {});
    acl(0x2000, {2, 0, 1, 0, 'z', 0});  // a chat character: behind all of it
    ASSERT_TRUE(Eventually([&] { return a->ChatList()->count() > 0; }, 20000));
    EXPECT_EQ(in->value(), 0);
    EXPECT_TRUE(Enabled(a.w(), IDC_SEND));
    EXPECT_FALSE(a.engine->Transfer()->IsReceiving());
    TakeBoxes();
}

TEST_F(MainWindow, TheSendBarShowsCompletionWithTheReport) {
    Side a(air_, 0x1A1A1A, 0x10);
    Side b(air_, 0x1B1B1B, 0x40);
    Link(a, b);
    std::string path = dir_ + "/done.bin";
    std::ofstream(path, std::ios::binary) << std::string(20000, 'd');
    static QProgressBar* out = nullptr;
    static int shown_with = -1;
    out = Find<QProgressBar>(b.w(), IDC_SEND_PROGRESS);
    auto previous = platform::set_message_box_icon_hook(
        [](const wchar_t*, const wchar_t* text, platform::MessageBoxIcon) {
            if (std::wstring(text).find(L"bytes sent") != std::wstring::npos)
                shown_with = out->value();
        });
    static_cast<QLineEdit*>(Find(b.w(), IDC_FILE))->setText(QString::fromStdString(path));
    b->OnSend();
    bool reported = Eventually([&] { return shown_with >= 0; }, 20000);
    platform::set_message_box_icon_hook(previous);
    ASSERT_TRUE(reported);
    EXPECT_EQ(shown_with, 100);
    TakeBoxes();
}

TEST_F(MainWindow, NothingIsTypedIntoTheChatWhileAFileGoesOut) {
    Side a(air_, 0x1C1C1C, 0x10);
    Side b(air_, 0x1D1D1D, 0x40);
    Link(a, b);
    ASSERT_NO_FATAL_FAILURE(SendHeld(b, dir_ + "/slow.bin", 1 << 20, 's'));
    TypeInChat(b, "lost");
    EXPECT_EQ(b->ChatList()->count(), 0);
    TakeBoxes();
}

TEST_F(MainWindow, EachNotificationReachesItsHandler) {
    Side a(air_, 0xBBBBBB, 0x10);
    a.start();
    TakeBoxes();
    struct Case {
        NotifyKind kind;
        int value;
        const char* line;    // the line the HCI list gains, or null
        const wchar_t* box;  // the box shown, or null
    } cases[] = {
        {NOTIFY_ADDING_SCO, 0, "Removing SCO...", nullptr},
        {NOTIFY_REMOVING_SCO, 0, "Removing SCO...", nullptr},
        {NOTIFY_CHANGING_SCO_TYPE, 0, "Changing SCO connection packet type...", nullptr},
        {NOTIFY_PREAMBLE_TOO_SHORT, 0, nullptr, L"|File preamble too short."},
        {NOTIFY_CANNOT_CREATE_FILE, 0, nullptr,
         L"File Error|Write Permission denied on current directory"},
        {NOTIFY_INQUIRY_COMPLETE, 0, "No responses received", nullptr},
        {NOTIFY_DISCONNECT_COMPLETE, 0xFFFF, nullptr, nullptr},
        {NOTIFY_TRANSPORT_STATUS, 4, "Transport: the port to the controller failed or was closed",
         nullptr},
        {NOTIFY_DISCONNECT_REFUSED, 0x0C, "Disconnect failed.", nullptr},
        {{7, 1}, 0, nullptr, nullptr},  // unknown: ignored
    };
    for (const auto& c : cases) {
        int lines = a->HciList()->count();
        a.engine->Notify(c.kind, c.value, 0, true);
        a->OnEngineNotify(0);
        auto boxes = TakeBoxes();
        if (c.line)
            EXPECT_EQ(a.hci().last().toStdString(), c.line);
        else
            EXPECT_EQ(a->HciList()->count(), lines) << c.kind.category << "," << c.kind.type;
        if (c.box) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].caption + L"|" + boxes[0].text, c.box);
        } else {
            EXPECT_TRUE(boxes.empty());
        }
    }
    // Receive progress: Send only at 0 and 100, and then only with a file
    // named and a link to take it, which this window has not.
    a.engine->Notify(NOTIFY_RECEIVE_PROGRESS, 40, 0, true);
    a->OnEngineNotify(0);
    EXPECT_EQ(Find<QProgressBar>(a.w(), IDC_RECEIVE_PROGRESS)->value(), 40);
    EXPECT_FALSE(Enabled(a.w(), IDC_SEND));
    a.engine->Notify(NOTIFY_RECEIVE_PROGRESS, 100, 0, true);
    a->OnEngineNotify(0);
    EXPECT_EQ(Find<QProgressBar>(a.w(), IDC_RECEIVE_PROGRESS)->value(), 100);
    EXPECT_FALSE(Enabled(a.w(), IDC_SEND));
    a->OnEngineNotify(0);  // no node: nothing happens
    // Events: Number Of Completed Packets is never shown; a command is.
    HciEventPdu completed(0x13, 2);
    int lines = a->HciList()->count();
    a.engine->Notify(NOTIFY_HCI_EVENT, 0x13, reinterpret_cast<intptr_t>(&completed), false);
    EXPECT_EQ(a->HciList()->count(), lines);
    a.engine->ReadBdAddr();
    ASSERT_TRUE(Eventually([&] {
        for (const QString& line : a.hci())
            if (line.startsWith("Send HCI Command: hci_read_bd_addr    0x2  0x1009 "))
                return true;
        return false;
    }));
}

TEST_F(MainWindow, ThousandsOfLinesKeepTheNewestAndTheWindowTurns) {
    Side a(air_, 0xCCCCCC, 0x10);
    // A burst of events from the worker: each is handed over to the window
    // thread, which keeps handling its own events in between.
    HciEventPdu event(0x05, 6);
    for (int i = 0; i < 5000; ++i)
        a->HciList()->AppendText(
            "HCI Event: Disconnect Complete  Event Code: 05  Parameters:  0000 \n");
    EXPECT_EQ(a->HciList()->count(), CChatListBox::kMaxLines);
    bool turned = false;
    std::atomic<bool> done{false};
    QTimer::singleShot(0, [&] { turned = true; });
    std::thread worker([&] {
        for (int i = 0; i < 2000; ++i)
            a.engine->Notify(NOTIFY_HCI_EVENT, 0x05, reinterpret_cast<intptr_t>(&event), false);
        done = true;
    });
    EXPECT_TRUE(Eventually([&] { return turned && done; }, 60000));
    worker.join();
    EXPECT_EQ(a->HciList()->count(), CChatListBox::kMaxLines);
}

TEST_F(MainWindow, ClosingDuringAFileTransferEndsCleanly) {
    auto a = std::make_unique<Side>(air_, 0xDDDDDD, 0x10);
    auto b = std::make_unique<Side>(air_, 0xEEEEEE, 0x40);
    Link(*a, *b);
    std::string path = dir_ + "/big.bin";
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(1 << 20, 'z');
    }
    static_cast<QLineEdit*>(Find(b->w(), IDC_FILE))->setText(QString::fromStdString(path));
    b->dialog->OnSend();
    // The file has begun to arrive; nearly all of it is still to come.
    ASSERT_TRUE(Eventually([&] { return a->engine->Transfer()->IsReceiving(); }));
    b->dialog->close();
    b.reset();  // the engine stops with the send half done
    a->dialog->close();
    a.reset();
    TakeBoxes();
}

TEST_F(MainWindow, TypingWhileAFileGoesOutSaysOnceWhyItIsNotTaken) {
    Side a(air_, 0x1E1E1E, 0x10);
    Side b(air_, 0x1F1F1F, 0x40);
    Link(a, b);
    ASSERT_NO_FATAL_FAILURE(SendHeld(b, dir_ + "/slow.bin", 1 << 20, 's'));
    TypeInChat(b, "lost");
    const QString hint =
        "Chat is not sent while a file is being sent: type again once it has gone out.";
    EXPECT_EQ(b.hci().count(hint), 1);
    EXPECT_EQ(b->ChatList()->count(), 0);
    TakeBoxes();
}

TEST_F(MainWindow, AFileArrivingDuringASendLeavesSendOff) {
    Side a(air_, 0x212121, 0x10);
    Side b(air_, 0x222222, 0x40);
    Link(a, b);
    std::filesystem::create_directory(dir_ + "/out");
    const std::string big = dir_ + "/out/big.bin", small = dir_ + "/out/small.bin";
    std::ofstream(big, std::ios::binary) << std::string(1 << 20, 'b');
    std::ofstream(small, std::ios::binary) << std::string(100, 's');
    // B's send stays running; Send goes off with it.
    b.config->controller()->hold_completed_packets(true);
    b->SetFileChooser([&](const QString&) { return QString::fromStdString(big); });
    Find<QAbstractButton>(b.w(), IDC_BROWSE)->click();
    ASSERT_TRUE(Enabled(b.w(), IDC_SEND));
    Find<QAbstractButton>(b.w(), IDC_SEND)->click();
    ASSERT_TRUE(Eventually([&] { return !Enabled(b.w(), IDC_SEND); }));
    // A file from A arrives whole at B meanwhile: its bar reaches 100.
    static_cast<QLineEdit*>(Find(a.w(), IDC_FILE))->setText(QString::fromStdString(small));
    a->OnSend();
    ASSERT_TRUE(Eventually([&] {
        for (const Box& box : TakeBoxes())
            if (box.caption == L"vx01 File Transfer Complete" && box.owner == b.w())
                return true;
        return false;
    }));
    EXPECT_FALSE(Enabled(b.w(), IDC_SEND));
    EXPECT_TRUE(b.engine->Transfer()->IsSendRunning());
    // Choosing another file does not turn it on either.
    b->SetFileChooser([&](const QString&) { return QString::fromStdString(small); });
    Find<QAbstractButton>(b.w(), IDC_BROWSE)->click();
    EXPECT_FALSE(Enabled(b.w(), IDC_SEND));
    TakeBoxes();
}

TEST_F(MainWindow, ASenderThatDisconnectsIsToldWhatBecameOfItsFile) {
    Side a(air_, 0x232323, 0x10);
    Side b(air_, 0x242424, 0x40);
    Link(a, b);
    std::filesystem::create_directory(dir_ + "/out");
    const std::string path = dir_ + "/out/cut.bin";
    ASSERT_NO_FATAL_FAILURE(SendHeld(b, path, 100000, 'c'));
    ASSERT_TRUE(Eventually([&] { return a.engine->Transfer()->IsReceiving(); }));
    Find<QAbstractButton>(b.w(), IDC_DISCONNECT)->click();
    const QString line = QString::fromStdString("File " + path +
                                                " not sent completely: the link was disconnected "
                                                "at this end; 0 of 100000 bytes completed by "
                                                "the controller.");
    ASSERT_TRUE(Eventually([&] { return b.hci_has(line); })) << b.hci().join("|").toStdString();
    // The receiver says so too.
    ASSERT_TRUE(Eventually([&] {
        for (const QString& l : a.hci())
            if (l.startsWith("File cut.bin incomplete:"))
                return true;
        return false;
    })) << a.hci().join("|").toStdString();
    TakeBoxes();
}

}  // namespace

namespace {

TEST(AboutBox, ShowsTheProgramsVersionBlock) {
    CAboutBox box;
    EXPECT_EQ(box.windowTitle(), "About Parlet");
    EXPECT_EQ(ui_testing::Find<QLabel>(&box, 1077)->text(), "Parlet2 HCI chat");
    EXPECT_EQ(ui_testing::Find<QLabel>(&box, 1079)->text(), PARLET_FILE_VERSION " test");
    EXPECT_EQ(ui_testing::Find<QLabel>(&box, 1078)->text(), "Copyright (C) Veloran");
}

}  // namespace

namespace {

TEST(MessageBoxes, AnOwnedBoxOpensOverItsWindowWithItsWholeCaption) {
    QWidget owner;
    owner.show();
    const QString caption = "vx01 File Transfer Complete";
    auto box =
        make_message_box(&owner, caption, "Created File x", platform::MESSAGE_BOX_INFORMATION);
    EXPECT_EQ(box->parentWidget(), &owner);
    box->show();
    EXPECT_GE(box->width(), box->fontMetrics().horizontalAdvance(caption) + 100);
    box->hide();
}

}  // namespace
