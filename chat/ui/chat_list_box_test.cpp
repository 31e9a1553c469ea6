#include "chat/ui/chat_list_box.h"

#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <vector>

namespace {

QStringList lines(std::initializer_list<const char*> texts) {
    QStringList out;
    for (const char* t : texts)
        out << t;
    return out;
}

TEST(ChatListBox, PiecesContinueTheOpenLine) {
    struct Case {
        std::vector<const char*> pieces;
        QStringList lines;
        bool open;
    } cases[] = {
        {{"ab\ncd"}, lines({"ab", "cd"}), true},
        {{"ab\ncd", "ef\n"}, lines({"ab", "cdef"}), false},
        {{"ab\n", "\n"}, lines({"ab", ""}), false},       // a line end on a closed line adds one
        {{"ab", "\n"}, lines({"ab"}), false},             // on an open line it only closes it
        {{"a\r\nb"}, lines({"a", "", "b"}), true},        // CR and LF each end a line
        {{"\xe9t\xe9"}, lines({"\u00e9t\u00e9"}), true},  // each byte one character
        {{""}, lines({}), false},
    };
    for (const auto& c : cases) {
        CChatListBox list;
        for (const char* piece : c.pieces)
            list.AppendText(piece);
        EXPECT_EQ(list.Lines(), c.lines) << c.pieces[0];
        EXPECT_EQ(list.LastLineOpen(), c.open) << c.pieces[0];
    }
    CChatListBox list;
    list.AppendText(static_cast<const char*>(nullptr));
    EXPECT_EQ(list.count(), 0);
}

TEST(ChatListBox, KeepsTheNewestTwoHundredLines) {
    CChatListBox list;
    for (int i = 1; i <= 201; ++i)
        list.AppendText(std::to_string(i) + "\n");
    ASSERT_EQ(list.count(), 200);
    EXPECT_EQ(list.Lines().first(), "2");
    EXPECT_EQ(list.Lines().last(), "201");
}

TEST(ChatListBox, Backspace) {
    CChatListBox list;
    list.Backspace();  // nothing on an empty list
    list.AppendText("x\ny");
    list.Backspace();  // the open one-character line empties and closes
    EXPECT_EQ(list.Lines(), lines({"x", ""}));
    EXPECT_FALSE(list.LastLineOpen());
    list.AppendText("z");  // a new line after the empty one
    EXPECT_EQ(list.Lines(), lines({"x", "", "z"}));

    CChatListBox other;
    other.AppendText("ab\ncd\n");
    other.Backspace();  // right after a line end: the line goes, the one before reopens
    EXPECT_EQ(other.Lines(), lines({"ab"}));
    EXPECT_TRUE(other.LastLineOpen());
    other.AppendText("c");
    EXPECT_EQ(other.Lines(), lines({"abc"}));
}

TEST(ChatListBox, TypingEchoesBeforeTheOwnerHearsAndPostsEveryKey) {
    CChatListBox list;
    std::vector<unsigned> posted;
    QStringList seen_when_posted;
    int enters = 0;
    list.Attach(
        [&](unsigned c) {
            posted.push_back(c);
            seen_when_posted = list.Lines();
        },
        [&] { ++enters; });
    list.OnChar('a');  // typing off: nothing
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(list.count(), 0);

    list.EnableTyping(true);
    QTest::keyClicks(&list, "hi");
    EXPECT_EQ(seen_when_posted, lines({"hi"}));
    QTest::keyClick(&list, Qt::Key_Backspace);
    QTest::keyClick(&list, Qt::Key_Return);
    list.OnChar(0x141);  // above 255: echoed as its low byte, posted whole
    EXPECT_EQ(posted, (std::vector<unsigned>{'h', 'i', 8, 0x141}));
    EXPECT_EQ(enters, 1);
    EXPECT_EQ(list.Lines(), lines({"hA"}));
}

}  // namespace
