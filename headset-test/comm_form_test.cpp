/*
 * Exercises TCommForm with a fixed clock of 09:05:03.070, so every stamp reads "09:05:03.07 ", and
 * with the debugger output captured into a vector. The tests cover the control names and menu
 * defaults, the visibility and type filters, and the colour of each line. They also cover trimming
 * at 500 lines, the debugger and silent paths, and saving as RTF or plain text.
 */
#include "headset-test/comm_form.h"

#include <gtest/gtest.h>

#include <QFile>
#include <string>
#include <vector>

#include "outside/zorvex/testing/sim_test_support.h"
#include "tools/testing/offscreen_app.h"

namespace {

class CommForm : public OffscreenTest {
  protected:
    void SetUp() override {
        offscreen_app();
        form.clock = [] { return QTime(9, 5, 3, 70); };
        form.debugger_output = [this](const std::string& line) { debugger.push_back(line); };
    }
    TCommForm form;
    std::vector<std::string> debugger;
};

}  // namespace

TEST_F(CommForm, ControlsCarryTheirNamesAndTexts) {
    EXPECT_EQ(form.windowTitle(), "Communication Debug Information Window");
    for (const char* name :
         {"SetupPanel", "Type1CB", "Type5CB", "CommMemo", "PopupMenu1", "SaveToFile1",
          "Menu_LogIfVisible", "SendDebugInformation1", "SaveDialog1"})
        EXPECT_NE(form.findChild<QObject*>(name), nullptr) << name;
    EXPECT_EQ(form.Type3CB->text(), "Type 3");
    EXPECT_TRUE(form.Type3CB->isChecked());
    QStringList items;
    for (QAction* a : form.PopupMenu1->actions())
        items << a->text();
    EXPECT_EQ(items, (QStringList{"Save To File", "Write to Log only if window is shown",
                                  "Send Debug Information"}));
    EXPECT_TRUE(form.Menu_LogIfVisible->isChecked());
    EXPECT_TRUE(form.FLogOnlyIfShown);
    EXPECT_FALSE(form.FSendToDebugger);
    EXPECT_EQ(form.SaveDialog1->defaultSuffix(), "rtf");
    EXPECT_EQ(form.SaveDialog1->nameFilters(),
              (QStringList{"Log Files (*.log)", "Text Files (*.txt)", "RTF Files (*.rtf)"}));
    EXPECT_EQ(form.SaveDialog1->acceptMode(), QFileDialog::AcceptSave);
}

// The form is never shown, and FormCreate left logging-only-when-shown on, so the first line is
// dropped. One direct Menu_LogIfVisibleClick then flips both the check mark and the flag.
TEST_F(CommForm, AHiddenWindowLoggingOnlyWhenShownAddsNothing) {
    ASSERT_FALSE(form.isVisible());
    form.Log(1, "abc");
    EXPECT_EQ(form.LineCount(), 0);
    form.Menu_LogIfVisibleClick();
    EXPECT_FALSE(form.FLogOnlyIfShown);
    EXPECT_FALSE(form.Menu_LogIfVisible->isChecked());
    form.Log(1, "abc");
    EXPECT_EQ(form.LineCount(), 1);
    EXPECT_EQ(form.Line(0), "09:05:03.07 abc");
}

TEST_F(CommForm, LinesAreColouredByTypeAndTheNextStartsBlack) {
    form.FLogOnlyIfShown = false;
    form.Log(3, "maroon");
    // AddLine carries no type, and the previous AddLine reset the colour to black, so this line is
    // black.
    form.AddLine("plain");
    form.Log(1, "green");
    EXPECT_EQ(form.LineColor(0), QColor(0x80, 0, 0));
    EXPECT_EQ(form.LineColor(1), QColor(0, 0, 0));
    EXPECT_EQ(form.LineColor(2), QColor(0, 0x80, 0));
    EXPECT_EQ(form.Tag, 0);
    struct Case {
        int type;
        QColor colour;
    } cases[] = {{1, QColor(0, 0x80, 0)}, {2, QColor(0xFF, 0, 0)},       {3, QColor(0x80, 0, 0)},
                 {4, QColor(0, 0, 0xFF)}, {5, QColor(0xFF, 0xFF, 0xFF)}, {0, QColor(0, 0, 0)},
                 {9, QColor(0, 0, 0)}};
    for (const auto& c : cases)
        EXPECT_EQ(TCommForm::LogColor(c.type), c.colour) << c.type;
}

// Type 5 is dropped while its box is clear and type 6 always is, but type 2 passes with its box
// clear. Re-checking Type5CB lets the second five through.
TEST_F(CommForm, TheTypeFilter) {
    form.FLogOnlyIfShown = false;
    form.Type5CB->setChecked(false);
    form.Type2CB->setChecked(false);
    form.Log(5, "five");
    form.Log(6, "six");
    form.Log(2, "two");  // below 5 a line passes whatever its box shows
    ASSERT_EQ(form.LineCount(), 1);
    EXPECT_EQ(form.Line(0), "09:05:03.07 two");
    form.Type5CB->setChecked(true);
    form.Log(5, "five");
    EXPECT_EQ(form.LineCount(), 2);
}

TEST_F(CommForm, TheFiveHundredthLineDropsTheTenOldest) {
    form.FLogOnlyIfShown = false;
    for (int i = 0; i < 499; ++i)
        form.Log(1, QString::number(i));
    EXPECT_EQ(form.LineCount(), 499);
    // The 500th line exceeds kMaxLines and drops lines "0" to "9", leaving 490 with "10" first.
    // The block count shows no stray empty block remains.
    form.Log(1, "499");
    EXPECT_EQ(form.LineCount(), 490);
    EXPECT_EQ(form.Line(0), "09:05:03.07 10");
    EXPECT_EQ(form.Line(489), "09:05:03.07 499");
    EXPECT_EQ(form.CommMemo->document()->blockCount(), 490);
}

TEST_F(CommForm, DebuggerOutputLines) {
    form.FLogOnlyIfShown = false;
    // Nothing reaches the debugger until SendDebugInformation1Click turns FSendToDebugger on; Log
    // lines then carry their type in parentheses.
    form.Log(1, "quiet");
    EXPECT_TRUE(debugger.empty());
    form.SendDebugInformation1Click();
    EXPECT_TRUE(form.FSendToDebugger);
    form.Log(1, "abc");
    ASSERT_EQ(debugger.size(), 1u);
    EXPECT_EQ(debugger[0], "(1)09:05:03.07 abc\r\n");

    form.SilentLog("silent");
    ASSERT_EQ(debugger.size(), 2u);
    EXPECT_EQ(debugger[1], "09:05:03.07 silent\r\n");
    EXPECT_EQ(form.Line(0), "(Lines 3) KWD Telecom Debug Information Display");
    EXPECT_EQ(form.Line(1), "09:05:03.07 silent");
    EXPECT_EQ(form.Line(2), "09:05:03.07 abc");

    TCommForm empty;
    empty.debugger_output = [this](const std::string& line) { debugger.push_back(line); };
    empty.SilentLog("nowhere");  // no line 1 to insert at: nothing happens
    EXPECT_EQ(empty.LineCount(), 0);
    // The count stays at two because the throw comes before debugger_output is called.
    EXPECT_EQ(debugger.size(), 2u);
}

TEST_F(CommForm, SavesRichTextWithTheColoursAndPlainTextOtherwise) {
    simtest::TempDir dir;
    form.FLogOnlyIfShown = false;
    // The braces and the backslash check the RTF escaping. Type 3 maps to colour index 4 and type
    // 1 to index 2, because the colour table's first entry is empty.
    form.Log(3, "maroon {x}");
    form.Log(1, "green \\ ok");
    ASSERT_TRUE(form.SaveTo(QString::fromStdString(dir / "Debug Log.rtf")));
    std::string rtf = simtest::read_file(dir / "Debug Log.rtf");
    EXPECT_EQ(rtf.rfind("{\\rtf1", 0), 0u) << rtf;
    EXPECT_NE(rtf.find("\\red128\\green0\\blue0;"), std::string::npos) << rtf;
    EXPECT_NE(rtf.find("\\cf4 09:05:03.07 maroon \\{x\\}\\par"), std::string::npos) << rtf;
    EXPECT_NE(rtf.find("\\cf2 09:05:03.07 green \\\\ ok\\par"), std::string::npos) << rtf;
    // Any name not ending in .rtf gets the bare, unescaped lines with no colour.
    for (const char* name : {"log.log", "log.txt"}) {
        ASSERT_TRUE(form.SaveTo(QString::fromStdString(dir / name)));
        EXPECT_EQ(simtest::read_file(dir / name),
                  "09:05:03.07 maroon {x}\n09:05:03.07 green \\ ok\n");
    }
    // Opening fails in a missing folder, so SaveTo reports false.
    EXPECT_FALSE(form.SaveTo(QString::fromStdString(dir / "no/such/dir/x.log")));
}
