#pragma once
// Test support: a folder like /tmp (everyone may write in it, nobody may
// remove what another made) where the second local user plants what a test
// needs, with a file of ours, "keep", in a folder only we may enter, for the
// test to see that nothing planted reached it. A gtest fixture: skips where
// no second user can be had, removes the folder when the test ends. Used by
// one test thread.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "platform/testing/child_as_user.h"
#include "platform/testing/other_user.h"

namespace platform_testing {

// The first line of the file at path; "" when it cannot be read.
inline std::string content(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// The permission bits of what is at path, not following a link; 0 when
// there is nothing.
inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class SharedPlace : public ::testing::Test {
  protected:
    // The folder is made as /tmp/<prefix>-XXXXXX.
    explicit SharedPlace(std::string prefix = "shared-place") : prefix_(std::move(prefix)) {}

    void SetUp() override {
        if (const std::string why = cannot_become(kOtherUser); !why.empty())
            GTEST_SKIP() << why;
        std::string tmpl = "/tmp/" + prefix_ + "-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
        // A file of ours, where the other user cannot go.
        ASSERT_EQ(mkdir((dir_ + "/ours").c_str(), 0700), 0);
        victim_ = dir_ + "/ours/victim";
        { std::ofstream(victim_) << "keep\n"; }
        chmod(victim_.c_str(), 0600);
    }
    void TearDown() override {
        if (dir_.empty())
            return;
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Runs body as the other user; fails the test when it could not.
    void as_other(const std::function<bool()>& body) {
        ASSERT_TRUE(ChildAsUser::run(kOtherUser, body)) << "the other user could not do it";
    }

    std::string dir_, victim_;

  private:
    std::string prefix_;
};

}  // namespace platform_testing
