/*
 * Tests for the protocol chooser and its saved history, driven through the dialog's own command
 * methods and, where keys matter, through real key clicks. Each chooser test first clears the
 * stored history and discards any message boxes left over, so counts start from zero. A small
 * hand-built tree covers levels, typing, undo, clipboard and history. The tests then read and
 * write the numbered history values directly to check order, trimming and bad input. A last test
 * opens the real transport tree with a pseudo-terminal and a held pipe present.
 */
#include "chat/ui/choice_tree_dlg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QtTest/QTest>
#include <random>

#include "chat/ui/parlet2_app.h"
#include "chat/ui/testing/ui_test_support.h"
#include "platform/testing/device_tree_fixture.h"
#include "runtime/testing/holder_process.h"
#include "transports/choice/transport_choice.h"
#include "transports/devices/ports.h"

namespace {

using namespace ui_testing;
using Path = ChoicePath;
const std::vector<std::string> kKey{"Software", "Veloran", "Development Kit", "TestDialogue"};

// A small tree: kinds a (leaf) and b -> {x -> {1, 2}, y (leaf)}.
ChoiceNodePtr small_tree() {
    // Each node is made on the heap and handed to a ChoiceNodePtr; the first argument of add is
    // the key that goes into a path and the second is the text the combo shows.
    auto* rates = new BranchNode("Rate");
    rates->add("1", "One", terminal_node);
    rates->add("2", "Two", terminal_node);
    auto* ports = new BranchNode("Port");
    ports->add("x", "X", ChoiceNodePtr(rates));
    ports->add("y", "Y", terminal_node);
    auto* kinds = new BranchNode("Kind");
    kinds->add("a", "A", terminal_node);
    kinds->add("b", "B", ChoiceNodePtr(ports));
    return ChoiceNodePtr(kinds);
}

// Removes the settings group named by the fourth part of the key, so a test never sees paths that
// an earlier test accepted.
void clear_history(const std::vector<std::string>& key = kKey) {
    QSettings settings("Veloran", "Development Kit");
    settings.remove(QString::fromStdString(key[3]));
    settings.sync();
}

QStringList items(QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

// The History menu holds other actions first; only the actions after the first separator are
// history entries, shown as keys joined by '/'.
QStringList history_items(CChoiceTreeDlg& dialog) {
    QStringList out;
    bool past_separator = false;
    for (QAction* action : dialog.HistoryMenu()->actions()) {
        if (action->isSeparator())
            past_separator = true;
        else if (past_separator)
            out << action->text();
    }
    return out;
}

// Picks by display text, not by key. Level ids go in steps of two, combo first and label next, so
// 1000, 1002 and 1004 give levels 0, 1 and 2. An ASSERT here returns only from this helper, but
// the failure is still recorded.
void pick(CChoiceTreeDlg& dialog, int level_id, const QString& text) {
    auto* combo = Find<QComboBox>(&dialog, level_id);
    int item = combo->findText(text);
    ASSERT_GE(item, 0) << text.toStdString();
    dialog.OnSelChange((level_id - 1000) / 2, item);
}

class Chooser : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_history();
        TakeBoxes();
    }
};

// The control with id 1 is the one the tests treat as OK: it is disabled until the path ends at a
// leaf.
TEST_F(Chooser, LevelsOpenAsTheChoicesLeadAndOkNeedsACompletePath) {
    CChoiceTreeDlg dialog(small_tree(), kKey, "Choose");
    EXPECT_EQ(dialog.windowTitle(), "Choose");
    EXPECT_EQ(Text(&dialog, 1001), "Kind");
    EXPECT_EQ(items(Find<QComboBox>(&dialog, 1000)), QStringList({"A", "B"}));
    EXPECT_FALSE(Find<QComboBox>(&dialog, 1002)->isVisibleTo(&dialog));
    EXPECT_FALSE(Enabled(&dialog, 1));

    pick(dialog, 1000, "B");
    EXPECT_EQ(Text(&dialog, 1003), "Port");
    EXPECT_TRUE(Find<QComboBox>(&dialog, 1002)->isVisibleTo(&dialog));
    EXPECT_FALSE(Enabled(&dialog, 1));
    pick(dialog, 1002, "X");
    EXPECT_EQ(items(Find<QComboBox>(&dialog, 1004)), QStringList({"One", "Two"}));
    pick(dialog, 1004, "Two");
    EXPECT_TRUE(Enabled(&dialog, 1));
    EXPECT_EQ(dialog.GetCurrentPath(), (Path{"b", "x", "2"}));

    pick(dialog, 1000, "A");  // a leaf at level 0 hides everything below
    EXPECT_TRUE(Enabled(&dialog, 1));
    EXPECT_FALSE(Find<QComboBox>(&dialog, 1002)->isVisibleTo(&dialog));
    EXPECT_EQ(dialog.GetCurrentPath(), (Path{"a"}));
}

// Every key click is its own step: "b", then Backspace, then "B" leave three entries in the undo
// log. "b" matches no display text because only "B" is shown.
TEST_F(Chooser, TypingSelectsOnlyOnTheWholeTextAndEachKeyIsAStep) {
    CChoiceTreeDlg dialog(small_tree(), kKey, "Choose");
    dialog.show();
    QLineEdit* edit = Find<QComboBox>(&dialog, 1000)->lineEdit();
    edit->setFocus();
    QTest::keyClicks(edit, "b");  // matching is exact and case-sensitive
    EXPECT_TRUE(dialog.GetCurrentPath().empty());
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, "B");
    EXPECT_EQ(dialog.GetCurrentPath(), (Path{"b"}));
    EXPECT_EQ(dialog.UndoLog().size(), 3u);
    // The text is now "Bx", which matches nothing, so level 0 has no selection.
    QTest::keyClicks(edit, "x");  // no match: the levels below go, OK too
    EXPECT_FALSE(Find<QComboBox>(&dialog, 1002)->isVisibleTo(&dialog));
    EXPECT_FALSE(Enabled(&dialog, 1));
}

// The log starts empty and an undo with nothing logged leaves the path empty. Two picks log two
// entries. Undo moves back one, and an undo on the first entry applies that entry again instead of
// clearing.
TEST_F(Chooser, UndoAndRedoWalkTheSteps) {
    CChoiceTreeDlg dialog(small_tree(), kKey, "Choose");
    dialog.OnUndo();  // nothing to undo
    EXPECT_TRUE(dialog.GetCurrentPath().empty());
    pick(dialog, 1000, "B");
    pick(dialog, 1002, "Y");
    EXPECT_EQ(dialog.GetCurrentPath(), (Path{"b", "y"}));
    dialog.OnUndo();
    EXPECT_EQ(dialog.GetCurrentPath(), (Path{"b"}));
    dialog.OnUndo();  // on the first entry: applied again
    EXPECT_EQ(dialog.GetCurrentPath(), (Path{"b"}));
    dialog.OnRedo();
    EXPECT_EQ(dialog.GetCurrentPath(), (Path{"b", "y"}));
    EXPECT_TRUE(Enabled(&dialog, 1));
    EXPECT_EQ(dialog.UndoLog().size(), 2u);  // undo and redo only move
}

// The text form is the keys in brackets joined by '|'. A paste that is refused still logs a step
// and keeps the current path. The four refused texts are: no brackets, a leading space, and an
// unknown first key.
TEST_F(Chooser, CopyAndPasteTheTextForm) {
    CChoiceTreeDlg dialog(small_tree(), kKey, "Choose");
    dialog.show();
    pick(dialog, 1000, "B");
    pick(dialog, 1002, "X");
    pick(dialog, 1004, "One");
    QLineEdit* edit = Find<QComboBox>(&dialog, 1000)->lineEdit();
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "[b|x|1]");

    CChoiceTreeDlg other(small_tree(), kKey, "Choose");
    other.OnEditPaste();
    EXPECT_EQ(other.GetCurrentPath(), (Path{"b", "x", "1"}));
    EXPECT_TRUE(Enabled(&other, 1));
    EXPECT_EQ(Find<QComboBox>(&other, 1004)->currentText(), "One");

    for (const char* junk : {"b|x", " [b]", "[zz|x]", "garbage\n\t\x01"}) {
        QGuiApplication::clipboard()->setText(junk);
        size_t steps = other.UndoLog().size();
        other.OnEditPaste();
        EXPECT_EQ(other.GetCurrentPath(), (Path{"b", "x", "1"})) << junk;
        EXPECT_EQ(other.UndoLog().size(), steps + 1) << junk;
    }
    // Random text never changes a path into something the tree lacks.
    std::mt19937 random(7);
    // Each text starts with '[' and has up to 11 more characters in the range 1 to 127. Whatever
    // gets through must name only keys that exist in the small tree.
    for (int i = 0; i < 200; ++i) {
        QString text = "[";
        for (int n = static_cast<int>(random() % 12); n > 0; --n)
            text += QChar(static_cast<ushort>(random() % 0x7F + 1));
        QGuiApplication::clipboard()->setText(text);
        other.OnEditPaste();
        for (const std::string& key : other.GetCurrentPath())
            EXPECT_TRUE(key == "a" || key == "b" || key == "x" || key == "y" || key == "1" ||
                        key == "2");
    }
    // Bad pastes raise no message box.
    EXPECT_TRUE(TakeBoxes().empty());
}

// A null clipboard makes both copy and paste show a box, one each, so two in all.
TEST_F(Chooser, AClipboardThatCannotBeOpenedSaysSo) {
    CChoiceTreeDlg dialog(small_tree(), kKey, "Choose");
    dialog.SetClipboardSource([] { return nullptr; });
    dialog.OnEditCopy();
    dialog.OnEditPaste();
    auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, L"Failed to Open Clipboard.");
    EXPECT_EQ(boxes[0].caption, L"");  // the program's name
    EXPECT_EQ(boxes[1].text, L"Failed to Open Clipboard.");
}

// Each accepted path is saved. The next chooser lists the newest first, so the second accept, b/y,
// comes before a.
TEST_F(Chooser, OkSavesThePathAndTheNextChooserOffersItFirst) {
    {
        CChoiceTreeDlg dialog(small_tree(), kKey, "Choose");
        pick(dialog, 1000, "A");
        dialog.accept();
    }
    {
        CChoiceTreeDlg dialog(small_tree(), kKey, "Choose");
        pick(dialog, 1000, "B");
        pick(dialog, 1002, "Y");
        dialog.accept();
    }
    CChoiceTreeDlg dialog(small_tree(), kKey, "Choose");
    EXPECT_EQ(history_items(dialog), QStringList({"b/y", "a"}));
    dialog.OnHistoryItem(0);
    EXPECT_EQ(dialog.GetCurrentPath(), (Path{"b", "y"}));
    EXPECT_TRUE(Enabled(&dialog, 1));
    // Only two entries exist, so index 9 falls back to the last one, the oldest.
    dialog.OnHistoryItem(9);  // past the end: the oldest
    EXPECT_EQ(dialog.GetCurrentPath(), (Path{"a"}));
}

TEST_F(Chooser, CancelGivesTheSentinelAndStoresNothing) {
    ChoiceNodePtr root = small_tree();
    std::vector<std::string> key = kKey;
    // The timer fires only once the modal loop is running. Closing the chooser then counts as
    // cancelling, and nothing may be saved to the history.
    QTimer::singleShot(0, [] { QApplication::activeModalWidget()->close(); });
    EXPECT_EQ(run_protocol_dialog(root, key), cancel_sentinel());
    EXPECT_EQ(cancel_sentinel(), (Path{"cancelled"}));
    EXPECT_TRUE(load_choice_history(kKey).empty());
}

// Start-up with no protocol chosen: the chooser must be the modal window, and after it is closed
// InitInstance returns 0 with no modal window left open.
TEST_F(Chooser, TheProgramEndsWithoutAWindowWhenCancelled) {
    platform::DeviceTreeFixture tree;
    QTimer::singleShot(0, [] {
        QWidget* chooser = QApplication::activeModalWidget();
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(chooser->windowTitle(), "Choose a protocol");
        chooser->close();
    });
    EXPECT_EQ(InitInstance(), 0);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Values are named by increasing numbers, and the highest number is the newest.
TEST(History, NumberedValuesNewestLast) {
    clear_history();
    RegKeyPath key;
    auto values = [&] {
        key.Open(kKey);
        std::map<std::string, std::string> out;
        for (const std::string& name : key.ValueNames())
            out[name] = key.GetString(name);
        key.CloseAll();
        return out;
    };
    using Values = std::map<std::string, std::string>;
    EXPECT_TRUE(save_choice_history({"h4", "pipe\\qnt0"}, kKey));
    EXPECT_EQ(values(), (Values{{"1", "[h4|pipe\\qnt0]"}}));
    EXPECT_TRUE(save_choice_history({"h2", "qnt0"}, kKey));
    // Saving a path that is already stored removes its old value and writes it again under the
    // next number, here 3.
    EXPECT_TRUE(save_choice_history({"h4", "pipe\\qnt0"}, kKey));  // moves to the newest
    EXPECT_EQ(values(), (Values{{"2", "[h2|qnt0]"}, {"3", "[h4|pipe\\qnt0]"}}));
    EXPECT_EQ(load_choice_history(kKey), (ChoiceHistory{{"h2", "qnt0"}, {"h4", "pipe\\qnt0"}}));
    EXPECT_TRUE(save_choice_history({}, kKey));  // "[]" reads back as one empty key
    EXPECT_EQ(load_choice_history(kKey).back(), (Path{""}));

    clear_history();
    key.Open(kKey);
    // With values 1 to 12 present, one more save writes 13 and trims to ten values: 4 to 13 stay
    // and 1 to 3 go.
    for (int i = 1; i <= 12; ++i)
        key.SetString(std::to_string(i), "[k|" + std::to_string(i) + "]");
    key.CloseAll();
    EXPECT_TRUE(save_choice_history({"new"}, kKey));
    Values kept = values();
    EXPECT_EQ(kept.size(), 10u);
    EXPECT_EQ(kept.count("3"), 0u);
    EXPECT_EQ(kept.count("4"), 1u);
    EXPECT_EQ(kept["13"], "[new]");
}

// A QSettings made with only the organisation reads a wider fallback file. Loading must ignore its
// value "7", and the first save numbers from "1" instead of continuing after it.
TEST(History, OnlyTheUsersOwnFileIsRead) {
    clear_history();
    // The organisation-wide file of the same user, which QSettings would also read.
    QSettings wide(QSettings::NativeFormat, QSettings::UserScope, "Veloran");
    wide.beginGroup("TestDialogue");
    wide.setValue("7", "[h4|pipe\\qnt9]");
    wide.endGroup();
    wide.sync();
    EXPECT_TRUE(load_choice_history(kKey).empty());
    EXPECT_TRUE(save_choice_history({"h2", "qnt0"}, kKey));
    RegKeyPath key;
    ASSERT_TRUE(key.Open(kKey));
    EXPECT_EQ(key.ValueNames(), std::vector<std::string>{"1"});
    key.CloseAll();
    wide.remove("TestDialogue");
}

// Value i+1 holds "[k|i]", so "1000" holds "[k|999]" and is the newest. The non-string values
// overwrite "8" and "9", and "7x" and "junk" have names that are not numbers.
TEST(History, GarbageAndFloodsAreHarmless) {
    clear_history();
    {
        QSettings settings("Veloran", "Development Kit");
        settings.beginGroup("TestDialogue");
        for (int i = 0; i < 1000; ++i)
            settings.setValue(QString::number(i + 1), QString("[k|%1]").arg(i));
        settings.setValue("junk", "not a path");
        settings.setValue("99999999999999999999", "[big]");
        settings.setValue("7x", QStringList{"a", "b"});  // not a string value
        settings.setValue("8", 42);
        settings.setValue("9", QByteArray("\x00\xff", 2));
        settings.endGroup();
    }
    ChoiceHistory history = load_choice_history(kKey);
    EXPECT_GE(history.size(), 990u);
    EXPECT_EQ(history.back(), (Path{"k", "999"}));  // a number too big for an int is none
    {
        CChoiceTreeDlg dialog(small_tree(), kKey, "Choose");
        EXPECT_EQ(history_items(dialog).size(), 10);
        EXPECT_EQ(history_items(dialog).first(), "k/999");
        // The menu lists k/999, k/998, k/997, k/996 first, so index 3 is the path k/996. No
        // level-0 key is "k", so nothing is selected.
        dialog.OnHistoryItem(3);  // not in the tree: nothing selected, nothing breaks
        EXPECT_TRUE(dialog.GetCurrentPath().empty());
        pick(dialog, 1000, "A");
        dialog.accept();
    }
    EXPECT_EQ(load_choice_history(kKey).back(), (Path{"a"}));
    // Accepting saves a, which becomes the newest, and the save also trims the flood down to the
    // small size asserted here.
    EXPECT_LE(load_choice_history(kKey).size(), 11u);

    // A history that cannot be opened: empty, and saving writes nothing.
    EXPECT_TRUE(load_choice_history({"Software"}).empty());
    // Keys that are too short, or whose last part holds a '/', cannot be opened: loading gives
    // nothing and saving reports failure.
    EXPECT_FALSE(save_choice_history({"a"}, {"Software", "Veloran"}));
    EXPECT_FALSE(save_choice_history({"a"}, {"Software", "Veloran", "Development Kit", "a/b"}));
}

// The real transport tree, with a pipe server and a pseudo-terminal present.
TEST_F(Chooser, TheTransportTreeLevelByLevel) {
    platform::DeviceTreeFixture tree;
    setenv("PARLET_DEV_ROOT", "/dev", 1);
    // ptsname gives a path such as /dev/pts/3. mid(9) skips "/dev/pts/" and leaves 3, so the port
    // is listed as com10003.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    QString com = QString("com%1").arg(10000 + QString(ptsname(master)).mid(9).toInt());
    // A pipe's server, in another process as it would be.
    runtime_testing::HolderProcess server(NAMED_MUTEX_HOLDER,
                                          device_path(pipe_port_name(2)) + "-exists");
    // The server must answer "locked" before the dialog is built. The later pick of pipe\qnt2
    // asserts that the entry is listed.
    ASSERT_EQ(server.Say("lock 0"), "locked");

    CChoiceTreeDlg dialog(get_transport_root(), protocol_registry_path(), "Choose a protocol");
    EXPECT_EQ(Text(&dialog, 1001), "Transport type");
    EXPECT_EQ(items(Find<QComboBox>(&dialog, 1000)),
              QStringList({"VXSP", "H4", "H4DS", "H5", "USB"}));
    pick(dialog, 1000, "H4");
    EXPECT_EQ(Text(&dialog, 1003), "Serial port");
    EXPECT_TRUE(items(Find<QComboBox>(&dialog, 1002)).contains(com));
    pick(dialog, 1002, com);
    EXPECT_EQ(Text(&dialog, 1005), "Baud rate");
    EXPECT_EQ(items(Find<QComboBox>(&dialog, 1004)).first(), "115200");
    EXPECT_EQ(items(Find<QComboBox>(&dialog, 1004)).last(), "120");
    EXPECT_FALSE(Enabled(&dialog, 1));
    pick(dialog, 1004, "9600");
    EXPECT_TRUE(Enabled(&dialog, 1));
    EXPECT_EQ(dialog.GetCurrentPath(), (Path{"h4", com.toStdString(), "9600"}));
    // Picking the pipe at level 1 completes the path there, and the baud-rate level is hidden.
    pick(dialog, 1002, "pipe\\qnt2");  // a pipe completes the path at level 2
    EXPECT_TRUE(Enabled(&dialog, 1));
    EXPECT_FALSE(Find<QComboBox>(&dialog, 1004)->isVisibleTo(&dialog));
    EXPECT_EQ(dialog.GetCurrentPath(), (Path{"h4", "pipe\\qnt2"}));
    pick(dialog, 1000, "USB");
    EXPECT_EQ(Text(&dialog, 1003), "USB Device");
    EXPECT_FALSE(Enabled(&dialog, 1));
    close(master);
}

}  // namespace
