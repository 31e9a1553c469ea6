/*
 * Tests the named mutex's name mapping and its locking across threads, processes and users.
 * Cross-process checks drive a named_mutex_holder child through Holder: they send "lock 0" and
 * read back "locked" or "busy". Each test makes its text unique with the process id and test name,
 * so separate runs never share a mutex. SharedMutexDir points the lock files at a fresh
 * world-writable folder through an environment variable and removes that folder afterwards.
 */
#include "runtime/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "runtime/testing/eventually.h"
#include "runtime/testing/holder_process.h"

namespace {

// A holder process driven through its stdin and stdout.
struct Holder : runtime_testing::HolderProcess {
    explicit Holder(const std::string& text) : HolderProcess(NAMED_MUTEX_HOLDER, text) {}
    // The holder as another user, from a copy that user can run.
    Holder(const std::string& text, const runtime_testing::ProgramCopy& as)
        : HolderProcess(as.path().c_str(), text, static_cast<int>(as.user()), as.library_dir()) {}
};

// For example, unique("kill") in process 4321 gives
// "kill.4321.AnotherProcessIsRefusedUntilTheHolderIsKilled".
std::string unique(const std::string& base) {
    return base + "." + std::to_string(getpid()) + "." +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

}  // namespace

TEST(NamedMutexName, ReplacesTheFiveCharactersAndKeepsCase) {
    EXPECT_EQ(named_mutex_name(std::wstring(L"BTWUSB-3")), L"qnt_mutex_BTWUSB-3");
    // The literal is \\.\pipe\qnt0-exists: the two leading backslashes, the dot and the next
    // backslash give four dashes, and the backslash after pipe gives one more.
    EXPECT_EQ(named_mutex_name(std::wstring(L"\\\\.\\pipe\\qnt0-exists")),
              L"qnt_mutex_----pipe-qnt0-exists");
    EXPECT_EQ(named_mutex_name(std::string("a.b")), named_mutex_name(std::string("a/b")));
    EXPECT_EQ(named_mutex_name(std::string("x\"y*z")), "qnt_mutex_x-y-z");
    // Case is kept, so these two names differ and make two mutexes.
    EXPECT_NE(named_mutex_name(std::string("BTWUSB-0")), named_mutex_name(std::string("btwusb-0")));
}

TEST(NamedMutex, CaseMakesTwoMutexes) {
    std::string t = unique("Case");
    std::string lower = t;
    for (auto& c : lower)
        c = static_cast<char>(tolower(c));
    CNamedMutexLock a(t, true);
    // Holder runs a separate process, so its "locked" shows that the lowercase name is a distinct
    // mutex while this one is held.
    Holder other(lower);
    EXPECT_TRUE(a.IsLocked());
    EXPECT_EQ(other.Say("lock 0"), "locked");
}

TEST(NamedMutex, ReplacedCharactersMakeOneMutex) {
    std::string t = unique("dots");
    CNamedMutexLock a(t + "a.b", true);
    ASSERT_TRUE(a.IsLocked());
    Holder other(t + "a/b");
    // Both . and / map to '-', so the child meets the mutex this process already holds.
    EXPECT_EQ(other.Say("lock 0"), "busy");
}

TEST(NamedMutex, AnotherProcessIsRefusedUntilTheHolderIsKilled) {
    std::string t = unique("kill");
    Holder holder(t);
    ASSERT_EQ(holder.Say("lock 0"), "locked");
    // try_now locks with a zero wait, which fails while the child holds the mutex.
    CNamedMutexLock mine(t, true);
    EXPECT_FALSE(mine.IsLocked());
    EXPECT_FALSE(mine.Lock(0));
    // SIGKILL ends the child without unlocking, which leaves the mutex abandoned.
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
    // A lock on another thread opens the same name but cannot take it while this thread owns it.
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
        // Unlocking a lock that never took the mutex only clears held; the child keeps ownership,
        // as the later try shows.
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
    // The destructor's Unlock released the mutex, so the child can take it now.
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
    // The owning thread ended without unlocking, so keeper's wait ends abandoned, which Lock
    // counts as taken.
    EXPECT_TRUE(keeper.Lock(0));
}

// The lock files of one test in a folder of its own, shared by every user as
// the real one is.
class SharedMutexDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mutex-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // 01777 lets every user create lock files here, and the sticky bit stops users removing
        // one another's files.
        chmod(dir_.c_str(), 01777);
        setenv("PARLET_MUTEX_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PARLET_MUTEX_DIR");
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // For example, file("link") is dir_ + "/qnt_mutex_link", the name that named_mutex_name gives
    // "link", inside this folder.
    std::string file(const std::string& text) { return dir_ + "/qnt_mutex_" + text; }
    std::string dir_;
};

// Another user may put anything at a lock file's name before we come.
TEST_F(SharedMutexDir, ALockFileThatIsNoPlainFileIsRefusedAndLeftAlone) {
    const std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "keep"; }
    ASSERT_EQ(symlink(victim.c_str(), file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(file("fifo").c_str(), 0666), 0);
    ASSERT_EQ(mkdir(file("folder").c_str(), 0777), 0);
    for (const char* text : {"link", "fifo", "folder"}) {
        std::atomic<bool> returned{false};
        bool locked = true;
        // Each try runs on its own thread, so an open that blocks on the FIFO cannot hang the
        // test.
        std::thread taker([&] {
            CNamedMutexLock lock(std::string(text), true);
            // Locked counts as true if either the constructor's try or a second Lock(0) succeeds.
            locked = lock.IsLocked() || lock.Lock(0);
            returned = true;
        });
        // The test opens the FIFO itself only after the hang bound passes without a return.
        if (!runtime_testing::eventually([&] { return returned.load(); })) {
            // Frees an open that waits for a writer, so the thread can end.
            int fd = open(file("fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
        }
        taker.join();
        EXPECT_TRUE(returned) << text << ": the open waited";
        EXPECT_FALSE(locked) << text;
    }
    std::ifstream in(victim);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep") << "the link was followed";
}

TEST_F(SharedMutexDir, ALockFileOfAnotherUserIsShared) {
    const std::string text = "theirs";
    { std::ofstream(file(text)) << ""; }
    chmod(file(text).c_str(), 0666);
    // Only root may give the file away; otherwise the file stays this user's, and sharing is still
    // checked.
    if (geteuid() == 0) {
        ASSERT_EQ(
            chown(file(text).c_str(), runtime_testing::kOtherUser, runtime_testing::kOtherUser), 0);
    }
    CNamedMutexLock mine(text, true);
    EXPECT_TRUE(mine.IsLocked());
}

// What another local user can and cannot do to a mutex.
TEST_F(SharedMutexDir, AnotherUserSharesTheMutexButCannotTakeOneHeld) {
    runtime_testing::ProgramCopy holder(NAMED_MUTEX_HOLDER, runtime_testing::kOtherUser);
    // Skips where no copy that the other user can run could be arranged.
    if (!holder.ok())
        GTEST_SKIP() << holder.why_not();
    const std::string text = "both";
    {
        CNamedMutexLock mine(text, true);
        ASSERT_TRUE(mine.IsLocked());
        Holder other(text, holder);
        EXPECT_EQ(other.Say("lock 0"), "busy");
        // The child answers "unlocked" whatever happened, so only the next try shows whether
        // anything changed.
        EXPECT_EQ(other.Say("unlock"), "unlocked") << "a release by another user";
        EXPECT_EQ(other.Say("lock 0"), "busy") << "the release of a non-owner changed nothing";
        mine.Unlock();
        EXPECT_EQ(other.Say("lock 0"), "locked");
        // The other user's process now owns the mutex, so this process's zero wait fails.
        EXPECT_FALSE(mine.Lock(0)) << "held by the other user";
        // Quit lets the child leave its loop, so its lock's destructor unlocks before the child
        // exits.
        other.Quit();
    }
    CNamedMutexLock again(text, true);
    EXPECT_TRUE(again.IsLocked());
}
