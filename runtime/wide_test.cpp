/*
 * Checks the conversions, the cutting done by wide_snprintf, the thin wrappers and opening a file
 * by a wide name.
 */
#include "runtime/wide.h"

#include <gtest/gtest.h>

TEST(Wide, EmptyTextsStayEmpty) {
    EXPECT_EQ(widen_string(""), L"");
    EXPECT_EQ(narrow_string(L""), "");
}

TEST(Wide, AsciiRoundTrips) {
    EXPECT_EQ(narrow_string(widen_string("pipe\\qnt0 COM3")), "pipe\\qnt0 COM3");
}

TEST(Wide, UnconvertibleBytesAreSignExtendedTo16Bits) {
    // The C locale cannot convert bytes above 0x7F.
    std::wstring w = widen_string(std::string("a\x80\xff", 3));
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], L'a');
    EXPECT_EQ(static_cast<uint32_t>(w[1]), 0xFF80u);
    EXPECT_EQ(static_cast<uint32_t>(w[2]), 0xFFFFu);
    // narrow_string's fallback keeps the low bytes, so the original three bytes come back.
    EXPECT_EQ(narrow_string(w), std::string("a\x80\xff", 3));
}

TEST(Wide, SnprintfCutsToTheBuffer) {
    wchar_t buf[8];
    // abcdef-1234 needs 11 characters, so seven are kept with the zero and the call reports -1.
    EXPECT_EQ(wide_snprintf(buf, 8, L"%ls-%d", L"abcdef", 1234), -1);
    EXPECT_EQ(std::wstring(buf), L"abcdef-");
    // 0a fits, so the count of characters written comes back.
    EXPECT_EQ(wide_snprintf(buf, 8, L"%02x", 10), 2);
    EXPECT_EQ(std::wstring(buf), L"0a");
}

TEST(Wide, ThinFunctions) {
    wchar_t buf[16];
    wide_strcpy(buf, L"Hello");
    EXPECT_EQ(std::wstring(buf), L"Hello");
    EXPECT_NE(wide_strstr(buf, L"ll"), nullptr);
    EXPECT_TRUE(wide_isxdigit(L'F'));
    EXPECT_FALSE(wide_isxdigit(L'g'));
    EXPECT_EQ(wide_tolower(L'Q'), L'q');
    EXPECT_EQ(wide_strtol(L"0x1f", nullptr, 16), 31);
}

TEST(Wide, IfopenOfAMissingFileGivesNull) {
    EXPECT_EQ(ifopen(L"/nonexistent/dir/file.txt", L"r"), nullptr);
    // The temporary file is created, written and removed again through the wide-name wrappers.
    std::string path = ::testing::TempDir() + "ifopen.txt";
    FILE* f = ifopen(widen_string(path).c_str(), L"w");
    ASSERT_NE(f, nullptr);
    fputs("x", f);
    fclose(f);
    EXPECT_EQ(wide_remove(widen_string(path).c_str()), 0);
}
