/*
 * Exercises CVersionInfo on the test program's own block and on blocks made with
 * make_version_block or VersionBlockWriter, and calls version_query_value directly. The blocks
 * vary the translation, the keys present, the size of the Translation value and their bytes,
 * covering found texts, empty results and reads of cut or corrupted data.
 */
#include "runtime/version_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/version_block.h"
#include "runtime/wide.h"

namespace {

std::vector<unsigned char> sample_block(uint16_t language = 0x0409, uint16_t code_page = 0x04B0) {
    return make_version_block(
        {"Sample Product", "1.2.3", "Nightly", "Copyright (C) Sample", language, code_page});
}

std::string query_text(const std::vector<unsigned char>& b, const char* path) {
    const void* v = nullptr;
    unsigned n = 0;
    if (!version_query_value(b.data(), b.size(), path, &v, &n) || n == 0)
        return "<none>";
    return std::string(static_cast<const char*>(v), n - 1);
}

}  // namespace

TEST(VersionInfo, ReadsTheProgramsOwnBlock) {
    CVersionInfo<> wide;
    EXPECT_TRUE(wide.valid);
    EXPECT_EQ(wide.translation, 0x04B00409u);
    // These values come from the version block that the build generates for this test program.
    EXPECT_EQ(wide.GetProductName(), L"Version \\ \"test\"");
    EXPECT_EQ(wide.GetFileVersion(), widen_cstring(PARLET_PROJECT_VERSION));
    EXPECT_EQ(wide.GetSpecialBuild(), L"Test build");
    EXPECT_EQ(wide.GetLegalCopyright(), L"");  // present but empty

    CVersionInfo<char> narrow;
    EXPECT_TRUE(narrow.valid);
    EXPECT_EQ(narrow.GetProductName(), "Version \\ \"test\"");
    EXPECT_EQ(narrow.GetSpecialBuild(), "Test build");
    // The narrow type has no GetFileVersion, so the key is read through GetString.
    EXPECT_EQ(narrow.GetString("FileVersion"), PARLET_PROJECT_VERSION);
}

TEST(VersionInfo, QueryPathUsesLanguageThenCodePageInUpperCaseHex) {
    auto b = sample_block();
    EXPECT_EQ(query_text(b, "\\StringFileInfo\\040904B0\\ProductName"), "Sample Product");
    EXPECT_EQ(query_text(b, "\\StringFileInfo\\040904B0\\FileVersion"), "1.2.3");
    // The path must put the language first; the reversed order finds nothing.
    EXPECT_EQ(query_text(b, "\\StringFileInfo\\04B00409\\ProductName"), "<none>");

    auto other = sample_block(0x0C0A, 0x04E4);
    CVersionInfo<char> info(other.data(), other.size());
    // Language 0x0C0A sits in the low half and code page 0x04E4 in the high half; GetString turns
    // this into 0C0A04E4.
    EXPECT_EQ(info.translation, 0x04E40C0Au);
    EXPECT_EQ(info.GetProductName(), "Sample Product");
    EXPECT_EQ(query_text(other, "\\StringFileInfo\\0C0A04E4\\SpecialBuild"), "Nightly");
}

TEST(VersionInfo, MissingAndEmptyKeysGiveEmptyStrings) {
    VersionBlockWriter w;
    w.open("VS_VERSION_INFO");
    w.open("StringFileInfo");
    w.open("040904B0");
    w.add_text("ProductName", "Only this");
    w.add_text("SpecialBuild", "");
    w.close();
    w.close();
    w.open("VarFileInfo");
    const unsigned char t[4] = {0x09, 0x04, 0xB0, 0x04};
    w.open("Translation", VersionBlockWriter::binary, t, 4);
    auto b = w.take();

    CVersionInfo<> info(b.data(), b.size());
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.GetProductName(), L"Only this");
    // An empty SpecialBuild has value_length 1, so it reads as empty; the other keys are missing
    // altogether.
    EXPECT_EQ(info.GetSpecialBuild(), L"");
    EXPECT_EQ(info.GetLegalCopyright(), L"");
    EXPECT_EQ(info.GetFileVersion(), L"");
    EXPECT_EQ(info.GetString("NoSuchKey"), L"");
}

TEST(VersionInfo, ShortTranslationListMakesItInvalid) {
    for (unsigned size : {0u, 2u, 3u}) {
        VersionBlockWriter w;
        w.open("VS_VERSION_INFO");
        w.open("StringFileInfo");
        w.open("040904B0");
        w.add_text("ProductName", "Hidden");
        w.close();
        w.close();
        w.open("VarFileInfo");
        const unsigned char t[4] = {0x09, 0x04, 0xB0, 0x04};
        // A Translation value of 0, 2 or 3 bytes cannot hold one pair, so Read marks the block
        // invalid and GetString answers empty even though ProductName exists.
        w.open("Translation", VersionBlockWriter::binary, t, size);
        auto b = w.take();
        CVersionInfo<char> info(b.data(), b.size());
        EXPECT_FALSE(info.valid) << size;
        EXPECT_EQ(info.GetProductName(), "") << size;
    }
}

TEST(VersionInfo, NoTranslationListMakesItInvalid) {
    VersionBlockWriter w;
    w.open("VS_VERSION_INFO");
    w.open("StringFileInfo");
    w.open("040904B0");
    w.add_text("ProductName", "Hidden");
    // take closes the three open nodes, so the block is well formed but has no VarFileInfo.
    auto b = w.take();
    CVersionInfo<> info(b.data(), b.size());
    EXPECT_FALSE(info.valid);
    EXPECT_EQ(info.GetProductName(), L"");
}

TEST(VersionInfo, TruncatedOrCorruptBlocksNeverReadOutside) {
    auto good = sample_block();
    for (size_t n = 0; n <= good.size(); ++n) {
        // An exact-size copy, so a read past the end is caught by the sanitizer.
        std::vector<unsigned char> cut(good.begin(), good.begin() + static_cast<long>(n));
        // An empty prefix is passed as null, which Read refuses at once.
        CVersionInfo<char> info(cut.empty() ? nullptr : cut.data(), cut.size());
        std::string name = info.GetProductName();
        // Each prefix must give either no name or the whole one.
        EXPECT_TRUE(name.empty() || name == "Sample Product");
    }
    for (size_t i = 0; i < good.size(); ++i) {
        // Each byte is flipped in its lowest bit, its highest bit and all bits, and both getters
        // run on every result.
        for (unsigned char flip : {0x01, 0x80, 0xFF}) {
            auto bad = good;
            bad[i] ^= flip;
            CVersionInfo<> info(bad.data(), bad.size());
            (void)info.GetProductName();
            (void)info.GetLegalCopyright();
        }
    }
}
