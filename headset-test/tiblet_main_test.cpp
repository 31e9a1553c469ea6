/*
 * Tests the main window in two ways. One uses a fake library built from static functions whose
 * handle, PIO word and status each test sets. The other runs end to end against the default
 * library, with PARLET_MODULE_DIR pointing at a temporary folder of module files. Pressed,
 * LastLine and LineBeforeLast read results back from the button boxes and Memo1, so the checks
 * follow what the window shows. SetUp restores the fake's values before each test.
 */
#include "headset-test/tiblet_main.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <string>

#include "headset-test/comm_form.h"
#include "outside/zorvex/testing/sim_test_support.h"
#include "tools/testing/offscreen_app.h"

namespace {

// A library whose link opens and whose PIO word and status the test sets.
struct Headset {
    // All bits high means no button is pressed.
    static inline uint16_t pio = 0xFFFF;
    static inline int status = 1;
    static inline uint32_t handle = 5;

    static uint32_t Open103(int, const char*, int, int) { return handle; }
    static uint32_t Open104(int, int, int) { return handle; }
    static int Close47(uint32_t) { return 1; }
    static int Pio30(uint32_t, uint16_t* mask, uint16_t* value) {
        *mask = 0xFFFF;
        *value = pio;
        return status;
    }
    static int Pskey111(uint32_t, uint16_t, int, uint16_t, uint16_t*, uint16_t* out) {
        *out = 0;
        return 0;
    }
    static int Bdaddr112(uint32_t, uint32_t* lap, uint8_t* uap, uint16_t* nap) {
        *lap = 0x00A1B2;
        *uap = 0x5B;
        *nap = 0x0002;
        return status;
    }
    static const VarnelCalls& Calls() {
        // No last_open_error, so a failed Connect adds no reason line here.
        static const VarnelCalls c{Open103, Open104, Close47, Pio30, Pskey111, Bdaddr112};
        return c;
    }
};

QString Pressed(const TForm1& f) {
    QString s;
    for (QCheckBox* b : {f.VolUp, f.VolDown, f.Next, f.Prev, f.Power})
        if (b->checkState() == Qt::Checked)
            s += b->objectName() + " ";
    return s.trimmed();
}

QString LastLine(const QPlainTextEdit* memo) {
    return memo->toPlainText().split('\n').last();
}

QString LineBeforeLast(const QPlainTextEdit* memo) {
    const QStringList lines = memo->toPlainText().split('\n');
    // Empty when the memo has only one line.
    return lines.size() >= 2 ? lines[lines.size() - 2] : QString();
}

class Form : public OffscreenTest {
  protected:
    void SetUp() override {
        offscreen_app();
        Headset::pio = 0xFFFF;
        Headset::status = 1;
        Headset::handle = 5;
    }
};

}  // namespace

TEST_F(Form, ControlsCarryTheirNamesAndStartDisconnected) {
    TForm1 f(Headset::Calls());
    EXPECT_EQ(f.windowTitle(), "Tiblet Buttons");
    for (const char* name : {"GroupBox1",    "BTAddEdit", "LinkDate", "SWVersion", "ProgrammerID",
                             "ReleaseLabel", "GroupBox2", "VolUp",    "VolDown",   "Next",
                             "Prev",         "Power",     "Label2",   "CheckBox8", "Label1",
                             "Edit1",        "Button1",   "Button2",  "Memo1",     "Timer1"})
        EXPECT_NE(f.findChild<QObject*>(name), nullptr) << name;
    // An info field starts out with its own object name as its text.
    EXPECT_EQ(f.BTAddEdit->text(), "BTAddEdit");
    EXPECT_EQ(f.Label2->text(), "Disconnected");
    EXPECT_EQ(f.Edit1->text(), "\\\\.\\QNT0");
    EXPECT_EQ(f.Button1->text(), "&Connect");
    EXPECT_EQ(f.Memo1->toPlainText(), "Memo1");
    EXPECT_FALSE(f.CheckBox8->isChecked());
    EXPECT_FALSE(f.GroupBox2->isEnabled());
    EXPECT_EQ(f.Timer1->interval(), 500);
    EXPECT_EQ(f.QNTInterface->FTransport, 2);
    // The log window is created but never shown.
    EXPECT_FALSE(f.CommForm->isVisible());
}

TEST_F(Form, ButtonBoxesFollowThePioWord) {
    TForm1 f(Headset::Calls());
    struct Case {
        uint16_t pio;
        const char* pressed;
    } cases[] = {{0xFFFF, ""},
                 {0xFEFF, "VolUp"},
                 {0xFFCE, "VolDown Next Prev"},
                 {0xFFF7, "Power"},
                 {0x0000, "VolUp VolDown Next Prev Power"}};
    for (const auto& c : cases) {
        Headset::pio = c.pio;
        f.Button3Click();
        EXPECT_EQ(Pressed(f), c.pressed) << std::hex << c.pio;
        // The PIO value is logged in decimal, and the fake's mask 0xFFFF appears as 65535.
        EXPECT_EQ(LastLine(f.Memo1),
                  "Pio read value:" + QString::number(c.pio) + ", mask:65535:Ok");
    }
}

TEST_F(Form, MemoLinesEndWithTheStatusWord) {
    TForm1 f(Headset::Calls());
    struct Case {
        int status;
        const char* line;
    } cases[] = {
        {-1, "x:No Handle"},     {0, "x:Error"}, {1, "x:Ok"}, {2, "x:Function not supported"},
        {3, "x:Internal error"}, {4, "x:"},      {-2, "x:"}};
    for (const auto& c : cases) {
        f.Log("x", c.status);
        EXPECT_EQ(LastLine(f.Memo1), c.line);
    }
}

TEST_F(Form, DeviceInfoFormats) {
    uint16_t w[16] = {0x7, 0x0507, 0x1409, 0x3012, 0x4142, 0x4344};
    // Packed high byte first into words 6 to 15. The last word's low byte is the zero, which comes
    // back as QChar(0).
    const char* label = "Release 2.1 final!!";  // 19 characters and a zero
    for (int i = 0; i < 10; ++i)
        w[6 + i] = static_cast<uint16_t>((static_cast<unsigned char>(label[2 * i]) << 8) |
                                         static_cast<unsigned char>(label[2 * i + 1]));
    EXPECT_EQ(TForm1::SoftwareVersion(w), "07");
    w[0] = 0x1A2;
    // A word wider than two digits is shown whole.
    EXPECT_EQ(TForm1::SoftwareVersion(w), "1A2");
    EXPECT_EQ(TForm1::LinkDateText(w), "14/07/05 - 09:30:12");
    EXPECT_EQ(TForm1::ProgrammerIdText(w), "ABCD");
    EXPECT_EQ(TForm1::ReleaseLabelText(w), QString("Release 2.1 final!!") + QChar(0));
}

TEST_F(Form, ConnectShowsTheAddressAndAFailedConnectOnlyLogs) {
    TForm1 f(Headset::Calls());
    Headset::handle = 0;
    f.Button1Click();
    // Only the result line appears: the fake gives no reason, and nothing else changes.
    EXPECT_EQ(f.Memo1->toPlainText(), "Memo1\nConnect result ::Error");
    EXPECT_EQ(f.Label2->text(), "Disconnected");
    EXPECT_EQ(f.BTAddEdit->text(), "BTAddEdit");
    EXPECT_FALSE(f.CheckBox8->isChecked());

    Headset::handle = 5;
    f.Button1Click();
    EXPECT_EQ(f.Label2->text(), "Connected");
    EXPECT_TRUE(f.CheckBox8->isChecked());
    EXPECT_EQ(f.BTAddEdit->text(), "00025B00A1B2");
    EXPECT_EQ(f.Memo1->toPlainText(),
              "Memo1\nConnect result ::Error\nConnect result ::Ok\n"
              "Read BT Address:Ok\nRead SW version (usr18):Error");
    f.Button2Click();
    EXPECT_EQ(LastLine(f.Memo1), "Disconnect result ::Ok");
    EXPECT_EQ(f.Label2->text(), "Disconnected");
    EXPECT_FALSE(f.CheckBox8->isChecked());
}

// The program against the production-test library's stand-in and a simulated
// headset: a button is pressed by writing the module's PIO file.
TEST_F(Form, EndToEndOnASimulatedHeadset) {
    simtest::TempDir dir;
    // Points the default library at the temporary folder, where the module named by Edit1's
    // default, QNT0, is a subfolder.
    simtest::ScopedEnv root("PARLET_MODULE_DIR", dir / "modules");
    std::string words = "0x0123 0x0507 0x1409 0x3012 0x4142 0x4344";
    for (int i = 0; i < 10; ++i)
        words += " 0x5A5A";
    simtest::write_file(dir / "modules/QNT0/module.conf",
                        "bd_addr=00025B00A1B2\npskey.029c=" + words + "\n");
    TForm1 f;
    QSignalSpy polls(f.Timer1, &QTimer::timeout);
    // A real mouse click, so the signal connection to Button1Click is tested too.
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    ASSERT_EQ(f.Label2->text(), "Connected") << f.Memo1->toPlainText().toStdString();
    EXPECT_EQ(f.BTAddEdit->text(), "00025B00A1B2");
    EXPECT_EQ(f.SWVersion->text(), "123");
    EXPECT_EQ(f.LinkDate->text(), "14/07/05 - 09:30:12");
    EXPECT_EQ(f.ProgrammerID->text(), "ABCD");
    EXPECT_EQ(f.ReleaseLabel->text(), QString(20, 'Z'));

    struct Step {
        const char* pio;
        const char* pressed;
    } steps[] = {{"0xFEFF\n", "VolUp"}, {"0xFFCE", "VolDown Next Prev"}, {"0xFFFF", ""}};
    for (const auto& s : steps) {
        simtest::write_file(dir / "modules/QNT0/pio", s.pio);
        int from = static_cast<int>(polls.count());
        // Within two polls.
        EXPECT_TRUE(QTest::qWaitFor([&] { return polls.count() >= from + 2; }, 10000));
        EXPECT_EQ(Pressed(f), s.pressed) << s.pio;
    }

    QTest::mouseClick(f.Button2, Qt::LeftButton);
    EXPECT_EQ(f.Label2->text(), "Disconnected");
    const QString memo = f.Memo1->toPlainText();
    // The file now says every button is pressed, yet after Disconnect the boxes stay clear and the
    // memo is unchanged, because the timer no longer reads.
    simtest::write_file(dir / "modules/QNT0/pio", "0x0000");
    int from = static_cast<int>(polls.count());
    EXPECT_TRUE(QTest::qWaitFor([&] { return polls.count() >= from + 3; }, 10000));
    EXPECT_EQ(Pressed(f), "");
    EXPECT_EQ(f.Memo1->toPlainText(), memo);  // no poll since
    // simtest::temporaries_in finds nothing left over in the folder.
    EXPECT_EQ(simtest::temporaries_in(dir.path()), 0);
}

TEST_F(Form, AMissingOrGarbledModuleGivesErrorsAndIsLeftAsItIs) {
    simtest::TempDir dir;
    simtest::ScopedEnv root("PARLET_MODULE_DIR", dir / "modules");
    TForm1 f;
    f.Button1Click();  // no module at all
    EXPECT_EQ(LineBeforeLast(f.Memo1), "Connect result ::Error");
    // With no module, the reason line follows the result line and mentions the missing module.
    EXPECT_TRUE(LastLine(f.Memo1).contains("no module")) << LastLine(f.Memo1).toStdString();
    EXPECT_EQ(f.Label2->text(), "Disconnected");

    // The library rejects the second line, and the reason names that line.
    simtest::write_file(dir / "modules/QNT0/module.conf", "bd_addr=00025B00A1B2\nBD_ADDR=1\n");
    f.Button1Click();  // garbled
    EXPECT_EQ(LineBeforeLast(f.Memo1), "Connect result ::Error");
    EXPECT_TRUE(LastLine(f.Memo1).contains("module.conf line 2"))
        << LastLine(f.Memo1).toStdString();

    simtest::write_file(dir / "modules/QNT0/module.conf", "pskey.029c=0x0123 0x0507\n");
    // A PIO file that is not a number makes the read fail.
    simtest::write_file(dir / "modules/QNT0/pio", "buttons!");
    f.Button1Click();
    ASSERT_EQ(f.Label2->text(), "Connected");
    EXPECT_EQ(f.SWVersion->text(), "123");  // a short key: the rest reads 0
    // Words past the two given read as zero, so 0x0507 still gives 07/05 and everything else shows
    // 00.
    EXPECT_EQ(f.LinkDate->text(), "00/07/05 - 00:00:00");
    EXPECT_EQ(f.ProgrammerID->text(), QString(4, QChar(0)));
    f.Button3Click();
    // 65535 and 0 are the starting values of Button3Click's variables, and status 0 shows as
    // Error.
    EXPECT_EQ(LastLine(f.Memo1), "Pio read value:65535, mask:0:Error");
    EXPECT_EQ(Pressed(f), "");
    // The boxes are greyed, not checked, which is why Pressed is empty.
    EXPECT_EQ(f.VolUp->checkState(), Qt::PartiallyChecked);
    f.Button2Click();
    EXPECT_EQ(simtest::read_file(dir / "modules/QNT0/pio"), "buttons!");
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir / "modules/QNT0"))
        files += e.is_regular_file();
    EXPECT_EQ(files, 2);  // module.conf and pio: nothing written
}

// The library gives its reason on standard error only; the window shows it
// under the result line, and nothing else changes.
TEST_F(Form, AFailedConnectShowsWhyInTheWindow) {
    simtest::TempDir dir;
    simtest::ScopedEnv root("PARLET_MODULE_DIR", dir / "modules");
    simtest::write_file(dir / "modules/QNT0/module.conf", "bd_addr=00025B00A1B2\n");
    TForm1 f;
    f.Edit1->setText("\\\\.\\QNT9");
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    const QStringList lines = f.Memo1->toPlainText().split('\n');
    // The three lines are Memo1, the result line and the reason line.
    ASSERT_EQ(lines.size(), 3) << f.Memo1->toPlainText().toStdString();
    EXPECT_EQ(lines[1], "Connect result ::Error");
    EXPECT_TRUE(lines[2].startsWith("\\\\.\\QNT9: no module at ")) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].endsWith("QNT9")) << lines[2].toStdString();
    EXPECT_EQ(f.Label2->text(), "Disconnected");
    EXPECT_EQ(f.BTAddEdit->text(), "BTAddEdit");
    EXPECT_FALSE(f.CheckBox8->isChecked());

    // A name that could leave the module folder, and then one that opens:
    // no reason left over from the failure before.
    f.Edit1->setText("\\\\.\\..");
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    // The .. name gets a reason of its own, quoting the name as typed.
    EXPECT_EQ(LastLine(f.Memo1), "'\\\\.\\..' names no module");
    f.Edit1->setText("\\\\.\\QNT0");
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    ASSERT_EQ(f.Label2->text(), "Connected");
    // There is only one such line because the successful Connect clears the earlier reason.
    EXPECT_EQ(f.Memo1->toPlainText().count("names no module"), 1);
    EXPECT_EQ(f.Memo1->toPlainText().split('\n')[5], "Connect result ::Ok");
    f.Button2Click();
}

TEST_F(Form, WhatNoLongerHoldsIsClearedAndAFailedReadIsShownAsSuch) {
    TForm1 f(Headset::Calls());
    f.Button1Click();
    Headset::pio = 0xFEFF;
    f.Button3Click();
    ASSERT_EQ(f.BTAddEdit->text(), "00025B00A1B2");
    ASSERT_EQ(Pressed(f), "VolUp");

    Headset::status = 0;  // the headset stops answering
    f.Button3Click();
    // A failed poll replaces "Connected" with kReadFailed and greys every box.
    EXPECT_EQ(f.Label2->text(), "PIO read failed");
    for (QCheckBox* b : {f.VolUp, f.VolDown, f.Next, f.Prev, f.Power})
        EXPECT_EQ(b->checkState(), Qt::PartiallyChecked) << b->objectName().toStdString();
    Headset::status = 1;
    f.Button3Click();
    EXPECT_EQ(f.Label2->text(), "Connected");
    // The next good read restores both the label and the box.
    EXPECT_EQ(Pressed(f), "VolUp");

    // A failed Connect closed the old link: nothing of that headset stays.
    Headset::handle = 0;
    f.Button1Click();
    EXPECT_EQ(f.Label2->text(), "Disconnected");
    EXPECT_FALSE(f.CheckBox8->isChecked());
    for (QLineEdit* e : {f.BTAddEdit, f.LinkDate, f.SWVersion, f.ProgrammerID, f.ReleaseLabel})
        EXPECT_EQ(e->text(), "") << e->objectName().toStdString();
    EXPECT_EQ(Pressed(f), "");

    Headset::handle = 5;
    f.Button1Click();
    ASSERT_EQ(f.BTAddEdit->text(), "00025B00A1B2");
    f.Button2Click();
    // Disconnect clears the info fields too.
    EXPECT_EQ(f.BTAddEdit->text(), "");
    EXPECT_EQ(f.SWVersion->text(), "");
}

TEST_F(Form, NoTextIsCut) {
    TForm1 f(Headset::Calls());
    std::vector<QWidget*> texts{f.VolUp, f.VolDown,  f.Next,    f.Prev,
                                f.Power, f.PlayHint, f.MfbHint, f.Label2};
    for (QWidget* w : texts) {
        // Each text widget is at least as wide as its size hint and ends inside its parent, so no
        // text is cut.
        EXPECT_GE(w->width(), w->sizeHint().width()) << w->metaObject()->className();
        EXPECT_LE(w->geometry().right(), w->parentWidget()->width())
            << w->objectName().toStdString();
    }
    // The button group ends before the info group starts, so FitButtonStates moved the info group
    // far enough.
    EXPECT_LT(f.GroupBox2->geometry().right(), f.GroupBox1->x());
    EXPECT_LE(f.GroupBox1->geometry().right(), f.width());
}
