#include "runtime/named_mutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "runtime/testing/holder_process.h"

namespace {

// A holder process driven through its stdin and stdout.
struct Holder : runtime_testing::HolderProcess {
    explicit Holder(const std::string& text) : HolderProcess(NAMED_MUTEX_HOLDER, text) {}
};

std::string unique(const std::string& base) {
    return base + "." + std::to_string(getpid()) + "." +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

}  // namespace

TEST(NamedMutexName, ReplacesTheFiveCharactersAndKeepsCase) {
    EXPECT_EQ(named_mutex_name(std::wstring(L"BTWUSB-3")), L"qnt_mutex_BTWUSB-3");
    EXPECT_EQ(named_mutex_name(std::wstring(L"\\\\.\\pipe\\qnt0-exists")),
              L"qnt_mutex_----pipe-qnt0-exists");
    EXPECT_EQ(named_mutex_name(std::string("a.b")), named_mutex_name(std::string("a/b")));
    EXPECT_EQ(named_mutex_name(std::string("x\"y*z")), "qnt_mutex_x-y-z");
    EXPECT_NE(named_mutex_name(std::string("BTWUSB-0")), named_mutex_name(std::string("btwusb-0")));
}

TEST(NamedMutex, CaseMakesTwoMutexes) {
    std::string t = unique("Case");
    std::string lower = t;
    for (auto& c : lower) c = static_cast<char>(tolower(c));
    CNamedMutexLock a(t, true);
    Holder other(lower);
    EXPECT_TRUE(a.IsLocked());
    EXPECT_EQ(other.Say("lock 0"), "locked");
}

TEST(NamedMutex, ReplacedCharactersMakeOneMutex) {
    std::string t = unique("dots");
    CNamedMutexLock a(t + "a.b", true);
    ASSERT_TRUE(a.IsLocked());
    Holder other(t + "a/b");
    EXPECT_EQ(other.Say("lock 0"), "busy");
}

TEST(NamedMutex, AnotherProcessIsRefusedUntilTheHolderIsKilled) {
    std::string t = unique("kill");
    Holder holder(t);
    ASSERT_EQ(holder.Say("lock 0"), "locked");
    CNamedMutexLock mine(t, true);
    EXPECT_FALSE(mine.IsLocked());
    EXPECT_FALSE(mine.Lock(0));
    holder.Kill();
    EXPECT_TRUE(mine.Lock(0));  // abandoned counts as taken
    EXPECT_TRUE(mine.IsLocked());
}

TEST(NamedMutex, TimedLockSucceedsWhenTheHolderLetsGo) {
    std::string t = unique("timed");
    Holder holder(t);
    ASSERT_EQ(holder.Say("lock 0"), "locked");
    CNamedMutexLock mine(t, false);
    std::thread release([&] {
        platform::sleep_milliseconds(100);
        holder.Say("unlock");
    });
    EXPECT_TRUE(mine.Lock(5000));
    release.join();
}

TEST(NamedMutex, RecursiveInItsThreadAndExclusiveToOtherThreads) {
    std::string t = unique("recursive");
    CNamedMutexLock a(t, true);
    ASSERT_TRUE(a.IsLocked());
    EXPECT_TRUE(a.Lock(0));  // the same thread takes it again
    bool other_got = true;
    std::thread other([&] {
        CNamedMutexLock b(t, false);
        other_got = b.Lock(0);
    });
    other.join();
    EXPECT_FALSE(other_got);
    a.Unlock();  // one release of two takes: still held
    Holder p(t);
    EXPECT_EQ(p.Say("lock 0"), "busy");
    a.Unlock();
    EXPECT_EQ(p.Say("lock 0"), "locked");
}

TEST(NamedMutex, UnlockWhenNotHeldChangesNothing) {
    std::string t = unique("unlock");
    Holder holder(t);
    ASSERT_EQ(holder.Say("lock 0"), "locked");
    {
        CNamedMutexLock mine(t, false);
        mine.Unlock();
        EXPECT_FALSE(mine.IsLocked());
    }
    CNamedMutexLock again(t, true);
    EXPECT_FALSE(again.IsLocked());
}

TEST(NamedMutex, DestroyingAHoldingLockReleasesIt) {
    std::string t = unique("destroy");
    Holder other(t);
    {
        CNamedMutexLock mine(t, true);
        ASSERT_TRUE(mine.IsLocked());
        EXPECT_EQ(other.Say("lock 0"), "busy");
    }
    EXPECT_EQ(other.Say("lock 0"), "locked");
}

TEST(NamedMutex, ThreadEndingWhileHoldingAbandonsIt) {
    std::string t = unique("thread-end");
    CNamedMutexLock keeper(t, false);  // keeps the mutex open in this process
    std::unique_ptr<CNamedMutexLock> outlives_thread;
    std::thread owner([&] {
        outlives_thread = std::make_unique<CNamedMutexLock>(t, true);
        EXPECT_TRUE(outlives_thread->IsLocked());
    });
    owner.join();  // the thread ended still owning the mutex
    EXPECT_TRUE(keeper.Lock(0));
}
