/*
 * The tests drive ChatPeerOutput through a sink that records its lines, and Chat packs UTF-16 text
 * as little-endian pairs, as chat frames carry it. Most tests use a 60000 ms quiet time, so any
 * line they see was printed by a line end, another line, the length cut or the destructor.
 */
#include "chat/chat_peer_output.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "runtime/testing/eventually.h"

using runtime_testing::eventually;

namespace {

// Keeps the lines the output prints.
class Lines {
  public:
    ChatPeerOutput::Sink sink() {
        return [this](const std::string& line) {
            // The flusher thread and the test thread can both call the sink, so the vector is
            // guarded.
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> now() {
        std::lock_guard<std::mutex> lock(mutex_);
        // It returns a copy, so the caller reads it outside the lock.
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Sends the characters as the chat frames carry them: 16 bits each,
// little-endian.
void Chat(ChatPeerOutput& out, const std::u16string& text) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.chat(bytes.data(), bytes.size());
}

using V = std::vector<std::string>;

}  // namespace

TEST(ChatPeerOutput, ChatCharactersBecomeOneLineOfTextOnceTheyPause) {
    Lines lines;
    ChatPeerOutput out(lines.sink(), 20);
    for (char16_t c : std::u16string(u"hello"))
        Chat(out, std::u16string(1, c));
    // With 20 ms of quiet, only the flusher thread prints, so the test waits for it.
    EXPECT_TRUE(eventually([&] { return !lines.now().empty(); }));
    EXPECT_EQ(lines.now(), V{"chat hello"});
}

TEST(ChatPeerOutput, ALineEndOrAnotherLineEndsTheChatLineAtOnce) {
    Lines lines;
    // Long enough that only a line end or another line can have printed.
    ChatPeerOutput out(lines.sink(), 60000);
    Chat(out, u"one\rtwo\nthree");
    // Each line end flushes inside chat(), so the lines are there at once, without waiting;
    // "three" is still pending.
    EXPECT_EQ(lines.now(), (V{"chat one", "chat two"}));
    out.line("links 1");
    EXPECT_EQ(lines.now(), (V{"chat one", "chat two", "chat three", "links 1"}));
    // chat_ is empty at both line ends, so flush_chat returns without printing.
    Chat(out, u"\r\n");  // a line end with nothing before it prints nothing
    EXPECT_EQ(lines.now().size(), 4u);
}

TEST(ChatPeerOutput, UnprintableBytesAndBackslashesAreEscaped) {
    struct Case {
        std::u16string chat;
        std::string line;
    } cases[] = {
        {u"plain text", "chat plain text"},
        {u"a\x01"
         u"b\x7f"
         u"c\xff",
         "chat a\\x01b\\x7fc\\xff"},
        {u"back\\slash", "chat back\\x5cslash"},
        {std::u16string(u"nul\0!", 5), "chat nul\\x00!"},
        {u"\u00e9t\u00e9 \u20ac", "chat \\xe9t\\xe9 \\u20ac"},
    };
    for (const Case& c : cases) {
        Lines lines;
        {
            // The inner scope ends the output, and its destructor prints the pending chat.
            ChatPeerOutput out(lines.sink(), 60000);
            Chat(out, c.chat);
        }  // the end prints what is pending
        EXPECT_EQ(lines.now(), V{c.line}) << c.line;
    }
    Lines lines;
    {
        ChatPeerOutput out(lines.sink(), 60000);
        // line() uses escaped() alone, so the newline becomes \x0a and the backslash is kept.
        out.line("note a\nname\\x");  // other lines keep a backslash as it is
    }
    EXPECT_EQ(lines.now(), V{"note a\\x0aname\\x"});
}

TEST(ChatPeerOutput, HalfACharacterIsShownAsItsByte) {
    Lines lines;
    {
        ChatPeerOutput out(lines.sink(), 60000);
        // The five bytes make "o" and "k" and one byte left over, which is printed as \x01.
        const uint8_t bytes[] = {'o', 0, 'k', 0, 0x01};
        out.chat(bytes, sizeof bytes);
    }
    EXPECT_EQ(lines.now(), V{"chat ok\\x01"});
}

TEST(ChatPeerOutput, AnEndlessChatIsCutIntoLines) {
    Lines lines;
    ChatPeerOutput out(lines.sink(), 60000);
    // 450 characters give two cuts of 200; the last 50 are still pending under the long quiet
    // time, so only two lines show.
    Chat(out, std::u16string(450, u'x'));
    EXPECT_EQ(lines.now(), (V{"chat " + std::string(200, 'x'), "chat " + std::string(200, 'x')}));
}
