/*
 * Built without a version block, so the default constructors find a null weak symbol and every
 * getter, narrow or wide, returns empty.
 */
#include <gtest/gtest.h>

#include "runtime/version_info.h"

TEST(VersionInfoWithoutBlock, EveryGetterIsEmpty) {
    CVersionInfo<> wide;
    EXPECT_FALSE(wide.valid);
    EXPECT_EQ(wide.block_size, 0u);
    EXPECT_EQ(wide.block, nullptr);
    EXPECT_EQ(wide.GetProductName(), L"");
    EXPECT_EQ(wide.GetFileVersion(), L"");
    CVersionInfo<char> narrow;
    EXPECT_FALSE(narrow.valid);
    EXPECT_EQ(narrow.GetSpecialBuild(), "");
    EXPECT_EQ(narrow.GetLegalCopyright(), "");
}
