/*
 * Tests the text parser and the file-pair reader: which spacing and comments are accepted, the
 * reason given for each parse error, and when Serialise returns null versus a result whose image
 * is in error.
 */
#include <gtest/gtest.h>

#include "outside/flash/flash.h"
#include "outside/zorvex/testing/sim_test_support.h"

using simtest::TempDir;
using simtest::write_file;

TEST(FlashImage, ReadsWordsAndSkipsCommentsAndBlankLines) {
    FlashImage image(1024);
    // Leading and trailing blanks, CRLF, a tab separator, short addresses and lower-case hex are
    // all accepted. The empty line and the comment add no words.
    EXPECT_TRUE(image.AddText("// program\n@000000 1234\r\n\n  @1 abcd  \n@00FFFF\t0\n", "a.xpv"));
    EXPECT_FALSE(image.GetError());
    EXPECT_EQ(image.Words(),
              (std::map<uint32_t, uint16_t>{{0, 0x1234}, {1, 0xABCD}, {0xFFFF, 0x0000}}));
}

TEST(FlashImage, GarbledOrTruncatedLinesPutTheImageInError) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"000000 1234\n", "'@' expected"},
        {"@zz 1234\n", "bad address"},
        {"@000010\n", "no word after the address"},
        {"@000010", "no word after the address"},  // cut after the address
        {"@000010 \n", "bad word"},
        {"@000010 12345\n", "bad word"},
        {"@000010 12 34\n", "unexpected text"},
        {"@100000 0001\n", "beyond the image"},
        {"@000001 0001\n@000001 0002\n", "given twice"},
        {"\x7f"
         "ELF\x01\x02\x03",
         "'@' expected"},
    };
    // Each case gets a fresh image because SetError keeps the first reason; a shared image would
    // report the first case's text for every case. The @100000 case is one word past the
    // 0x100000-word limit of 1024 kwords.
    for (const auto& c : cases) {
        FlashImage image(1024);
        EXPECT_FALSE(image.AddText(c.text, "x.xpv")) << c.text;
        EXPECT_TRUE(image.GetError());
        EXPECT_NE(image.ErrorText().find(c.why), std::string::npos)
            << c.text << " -> " << image.ErrorText();
    }
    FlashImage same(1024);
    EXPECT_TRUE(same.AddText("@000001 0001\n@1 1\n", "x.xpv"));  // the same word twice is fine
}

TEST(FlashImageSerial, ReadsThePairOrGivesNull) {
    TempDir dir;
    write_file(dir / "img.xpv", "@000000 0001\n");
    write_file(dir / "img.xdv", "@00FFFF 0002\n");
    FlashImage image(1024);
    // Reads img.xpv and img.xdv, which add one word each, for two in all.
    FlashImageSerial* serial = FlashImageSerial::Serialise(&image, (dir / "img").c_str());
    ASSERT_NE(serial, nullptr);
    DeleteSerial(serial);
    EXPECT_FALSE(image.GetError());
    EXPECT_EQ(image.Words().size(), 2u);

    write_file(dir / "half.xpv", "@000000 0001\n");
    FlashImage missing(1024);
    // A missing .xdv gives null even though the .xpv exists, and the read error becomes the
    // image's text.
    EXPECT_EQ(FlashImageSerial::Serialise(&missing, (dir / "half").c_str()), nullptr);
    EXPECT_EQ(missing.ErrorText(), (dir / "half.xdv") + ": No such file or directory");

    std::filesystem::create_directories(dir / "dir.xpv");  // cannot be read as a file
    write_file(dir / "dir.xdv", "");
    FlashImage unreadable(1024);
    EXPECT_EQ(FlashImageSerial::Serialise(&unreadable, (dir / "dir").c_str()), nullptr);
    EXPECT_EQ(unreadable.ErrorText(), (dir / "dir.xpv") + ": a directory, not a regular file");
}

TEST(FlashImageSerial, EmptyOrGarbledFilesGiveAnImageInError) {
    TempDir dir;
    write_file(dir / "empty.xpv", "");
    write_file(dir / "empty.xdv", "// nothing\n");
    FlashImage empty(1024);
    // Files without words still give a non-null result; the fault shows only in the image's error
    // state.
    FlashImageSerial* serial = FlashImageSerial::Serialise(&empty, (dir / "empty").c_str());
    ASSERT_NE(serial, nullptr);
    DeleteSerial(serial);
    EXPECT_TRUE(empty.GetError());

    write_file(dir / "bad.xpv", "@000000 0001\n");
    write_file(dir / "bad.xdv", "@0000");
    FlashImage bad(1024);
    serial = FlashImageSerial::Serialise(&bad, (dir / "bad").c_str());
    ASSERT_NE(serial, nullptr);
    DeleteSerial(serial);
    EXPECT_TRUE(bad.GetError());
    EXPECT_NE(bad.ErrorText().find("bad.xdv line 1"), std::string::npos) << bad.ErrorText();
}
