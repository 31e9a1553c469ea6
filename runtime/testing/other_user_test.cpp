// A program in a folder only its owner may enter, as a clone in a home folder
// or under mktemp -d is, run as the other user from its copy.
#include "runtime/testing/other_user.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "runtime/testing/holder_process.h"

namespace {

namespace fs = std::filesystem;
using runtime_testing::kOtherUser;

// A folder only its owner may enter holds a copy of the holder program; the test checks the other
// user cannot reach it. It then has ProgramCopy place a copy that user can run and locks a named
// mutex through it as that user.
TEST(OtherUser, AProgramInAPrivateFolderRunsAsTheOtherUserFromItsCopy) {
    if (const std::string why = runtime_testing::cannot_become(kOtherUser); !why.empty())
        GTEST_SKIP() << why;
    char tmpl[] = "/tmp/other-user-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string mine = tmpl;
    // Mode 0700: only the owner may enter, the case under test.
    ASSERT_EQ(chmod(mine.c_str(), 0700), 0);
    const std::string program = mine + "/holder";
    fs::copy_file(NAMED_MUTEX_HOLDER, program);
    // Mutexes in a folder both users may write.
    char shared[] = "/tmp/other-user-mutex.XXXXXX";
    ASSERT_NE(mkdtemp(shared), nullptr);
    const std::string mutexes = shared;
    // 01777: every user may write here, while the sticky bit keeps each from deleting another's
    // files.
    ASSERT_EQ(chmod(mutexes.c_str(), 01777), 0);
    bool switched = false;
    // The call returns the listed paths the user cannot reach, so getting the program back shows
    // the folder shut them out; switched shows the check really ran as that user.
    EXPECT_EQ(runtime_testing::unreachable_as(kOtherUser, {program}, &switched),
              std::vector<std::string>{program})
        << "the private folder let the other user in";
    ASSERT_TRUE(switched);
    std::string copied;
    {
        runtime_testing::ProgramCopy copy(program, kOtherUser);
        ASSERT_TRUE(copy.ok()) << copy.why_not();
        copied = copy.path();
        // rfind(mine, 0) returns 0 only when mine is a prefix, that is, when the copy lies under
        // the private folder.
        EXPECT_NE(copied.rfind(mine, 0), 0u) << "the copy is inside the private folder";
        EXPECT_TRUE(runtime_testing::unreachable_as(kOtherUser, {copied}, &switched).empty());
        // Set before the holder starts so that its process reads it, and unset afterwards.
        setenv("PARLET_MUTEX_DIR", mutexes.c_str(), 1);
        runtime_testing::HolderProcess other(copy.path().c_str(), "other-user-test",
                                             static_cast<int>(kOtherUser), copy.library_dir());
        EXPECT_EQ(other.Say("lock 0"), "locked");
        other.Quit();
        unsetenv("PARLET_MUTEX_DIR");
    }
    // Leaving the block destroys copy; its folder must be gone by now.
    EXPECT_FALSE(fs::exists(fs::path(copied).parent_path())) << "the copy stayed";
    fs::remove_all(mine);
    fs::remove_all(mutexes);
}

// Without root, ProgramCopy fails and its reason names root.
TEST(OtherUser, NoSecondUserWithoutRootIsAReasonToSkip) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root can become another user";
    runtime_testing::ProgramCopy copy(NAMED_MUTEX_HOLDER, kOtherUser);
    EXPECT_FALSE(copy.ok());
    EXPECT_NE(copy.why_not().find("needs root"), std::string::npos) << copy.why_not();
}

}  // namespace
