/*
 * Checks profile_int against text written to a temporary file that each test makes with mkstemp
 * and removes afterwards; the same path is rewritten for every case.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace platform {
namespace {

class ProfileFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/profile_testXXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path = pattern;
    }
    void TearDown() override { std::remove(path.c_str()); }
    void write(const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // The defaults name the section and key that every case uses, with 500 as the fallback so that
    // a missing key can be told apart from a parsed value.
    int read(const char* section = "Tweaks", const char* key = "fraction of packet size") {
        return profile_int(section, key, 500, path.c_str());
    }
    std::string path;
};

TEST_F(ProfileFile, MissingFileSectionOrKeyGivesTheFallback) {
    EXPECT_EQ(profile_int("Tweaks", "fraction of packet size", 500, "/nonexistent/parlet.ini"),
              500);
    write("[Other]\nfraction of packet size=250\n");
    EXPECT_EQ(read(), 500);
    write("[Tweaks]\nsomething else=250\n");
    EXPECT_EQ(read(), 500);
}

TEST_F(ProfileFile, ValuesAsTheProgramReadsThem) {
    // Covers case and blanks around names, CRLF ends, comments, trailing junk, empty and negative
    // values, overflow, a key in an earlier section, a repeated key (the first one wins) and a
    // header without ']' (fallback).
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"[Tweaks]\nfraction of packet size=250\n", 250},
        {"[tweaks]\r\n  FRACTION OF PACKET SIZE  =  1000  \r\n", 1000},
        {"; comment\n[Tweaks]\nfraction of packet size=0\n", 0},
        {"[Tweaks]\nfraction of packet size=12abc\n", 12},
        {"[Tweaks]\nfraction of packet size=abc\n", 0},
        {"[Tweaks]\nfraction of packet size=\n", 0},
        {"[Tweaks]\nfraction of packet size=-40\n", 0},
        {"[Tweaks]\nfraction of packet size=99999999999\n", INT_MAX},
        {"[A]\nfraction of packet size=1\n[Tweaks]\nfraction of packet size=2\n", 2},
        {"[Tweaks]\nfraction of packet size=3\nfraction of packet size=4\n", 3},
        {"[Tweaks\nfraction of packet size=3\n", 500},
    };
    for (const Case& c : cases) {
        write(c.text);
        // The file text is printed with a failure, so it shows which case failed.
        EXPECT_EQ(read(), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace platform
