/*
 * Checks the shared-folder calls against what another local user can plant first in a shared
 * place: folders open to others, links, their own files, FIFOs, folders and second names, each
 * refused with a line naming the path and the reason, with nothing of ours changed or made through
 * them. SharedPlace supplies the scratch folder dir_, a file victim_ of ours, and as_other, which
 * runs a step as the other user. Other tests check how wait bounds from the environment are read,
 * that a free name is made with the exact mode asked, that a lock's holder is named, and that
 * SystemMutex refuses a mutex folder the other user made.
 */
#include "platform/shared_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/named_mutex.h"
#include "platform/testing/child_as_user.h"
#include "platform/testing/shared_place.h"

namespace {

using platform_testing::ChildAsUser;
using platform_testing::content;
using platform_testing::kOtherUser;
using platform_testing::mode_of;
using platform_testing::SharedPlace;

// Each case makes one folder in a way another user could, and says whether it may hold our files
// and which words the refusal must contain. A sticky folder of the other user is still refused for
// its owner, and one of ours open to all is refused for lacking the sticky bit.
TEST_F(SharedPlace, AFolderIsUsableOnlyWhenNoOtherUserCanChangeWhatIsInIt) {
    struct Case {
        const char* name;
        int owner;  // -1: ours
        mode_t mode;
        bool link;
        bool usable;
        const char* why;
    } cases[] = {
        {"ours-private", -1, 0700, false, true, ""},
        {"ours-sticky", -1, 01777, false, true, ""},
        {"ours-open", -1, 0777, false, false, "not sticky"},
        {"theirs-open", kOtherUser, 0777, false, false, "belongs to uid 65534"},
        {"theirs-sticky", kOtherUser, 01777, false, false, "belongs to uid 65534"},
        {"theirs-link", kOtherUser, 0, true, false, "is a link"},
    };
    for (const Case& c : cases) {
        const std::string path = dir_ + "/" + c.name;
        // Our folders are made 0700 and then given their exact mode with chmod, since the mode
        // given to mkdir is cut by the umask.
        if (c.owner == -1) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        } else if (c.link) {
            // The link is refused as a link, whatever it points at.
            const std::string target = dir_ + "/ours";
            as_other([&] { return symlink(target.c_str(), path.c_str()) == 0; });
        } else {
            as_other(
                [&] { return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), c.mode) == 0; });
        }
        std::string error;
        EXPECT_EQ(platform::shared_folder_usable(path, &error), c.usable) << c.name;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
        if (!c.usable) {
            // A refusal names the path it is about, so the user can find it.
            EXPECT_NE(error.find(path), std::string::npos) << error;
        }
    }
}

// Whatever the other user put at the name, nothing of ours is written or
// made reachable through it, and nothing of theirs is used.
TEST_F(SharedPlace, AFileThatIsNotPlainlyOursIsRefusedAndLeftAlone) {
    // Each case plants something at the name as the other user, and gives the words its refusal
    // must contain.
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> plant;  // run as the other user
        const char* why;
    } cases[] = {
        {"link-to-ours",
         [&](const std::string& p) { return symlink(victim_.c_str(), p.c_str()) == 0; },
         "is a link"},
        {"dangling-link",
         [&](const std::string& p) {
             // A link to a name that does not exist yet: creating through it would make a file in
             // our folder, which the check further down looks for.
             return symlink((dir_ + "/ours/new").c_str(), p.c_str()) == 0;
         },
         "is a link"},
        {"theirs",
         [](const std::string& p) {
             // Their file is open to all for writing, so only its owner tells it apart from a file
             // we may use.
             std::ofstream(p) << "theirs\n";
             return chmod(p.c_str(), 0666) == 0;
         },
         "belongs to uid 65534"},
        {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; },
         "is a FIFO, not a plain file"},
        {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0777) == 0; },
         "is a folder, not a plain file"},
    };
    for (const Case& c : cases) {
        const std::string path = dir_ + "/" + c.name;
        as_other([&] { return c.plant(path); });
        // Each access mode is tried with create set, so none of them may open, follow or make
        // anything here.
        for (int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
            std::string error;
            bool created = true;
            int fd = platform::open_owned_file(path, flags, true, 0644, &created, &error);
            EXPECT_LT(fd, 0) << c.name;
            if (fd >= 0)
                close(fd);
            EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
            EXPECT_NE(error.find(path), std::string::npos) << error;
        }
        // Our file, the usual target of a link, keeps its content and its mode.
        EXPECT_EQ(content(victim_), "keep") << c.name;
        EXPECT_EQ(mode_of(victim_), 0600u) << c.name;
        EXPECT_NE(access((dir_ + "/ours/new").c_str(), F_OK), 0) << "made through a link";
        // Their own file is neither written nor given a new mode.
        if (std::string(c.name) == "theirs") {
            EXPECT_EQ(content(path), "theirs");
            EXPECT_EQ(mode_of(path), 0666u) << "their file's mode was changed";
        }
    }
}

// A bound that is not a whole number from 0 to the most is the most, and
// the user hears so once, with the variable and its value.
TEST(WaitBound, ABoundThatCannotBeUsedIsSaidOnceAndTheMostIsUsed) {
    // Each case uses its own variable, because a bad value is said only once per variable in a
    // process and an earlier case would silence a later one.
    struct Case {
        const char* variable;  // one per case: each is said once a process
        const char* value;     // nullptr: unset
        int ms;
        bool said;
    } cases[] = {
        {"PARLET_MODULE_LOCK_WAIT_MS", "abc", 60000, true},
        {"PARLET_TEST_WAIT_NEGATIVE_MS", "-5", 60000, true},
        {"PARLET_TEST_WAIT_TRAILING_MS", "200ms", 60000, true},
        {"PARLET_TEST_WAIT_LONG_MS", "99999999999999999999", 60000, true},
        {"PARLET_TEST_WAIT_ABOVE_MS", "60001", 60000, true},
        {"PARLET_TEST_WAIT_GOOD_MS", "250", 250, false},
        {"PARLET_TEST_WAIT_ZERO_MS", "0", 0, false},
        {"PARLET_TEST_WAIT_EMPTY_MS", "", 60000, false},
        {"PARLET_TEST_WAIT_UNSET_MS", nullptr, 60000, false},
    };
    // Each value is read twice while stderr is captured, so a second report of the same bad value
    // would show as a second line.
    for (const Case& c : cases) {
        if (c.value)
            setenv(c.variable, c.value, 1);
        else
            unsetenv(c.variable);
        testing::internal::CaptureStderr();
        EXPECT_EQ(platform::wait_bound_ms(c.variable, 60000), c.ms) << c.variable;
        EXPECT_EQ(platform::wait_bound_ms(c.variable, 60000), c.ms) << c.variable;
        const std::string said = testing::internal::GetCapturedStderr();
        // Unset again so that no later case or test sees the value.
        unsetenv(c.variable);
        // The exact line expected for a bad value: the variable, its value as given, the bound in
        // milliseconds and the wait in seconds.
        const std::string line = std::string(c.variable) + "=" + (c.value ? c.value : "") +
                                 " is not a whole number of milliseconds from 0 to 60000; "
                                 "waiting up to 60 s\n";
        EXPECT_EQ(said, c.said ? line : "") << c.variable;
    }
}

// A hard link gives our file a second name in the shared folder; opening by either name is
// refused, since a name another user made could lead to it in the same way.
TEST_F(SharedPlace, AFileWithASecondNameIsRefused) {
    const std::string path = dir_ + "/second-name";
    ASSERT_EQ(link(victim_.c_str(), path.c_str()), 0);
    std::string error;
    EXPECT_LT(platform::open_owned_file(path, O_WRONLY, true, 0644, nullptr, &error), 0);
    EXPECT_NE(error.find("2 names"), std::string::npos) << error;
}

// With umask 077 the asked mode 0644 would become 0600 if the umask were applied.
TEST_F(SharedPlace, AFreeNameIsMadeWithTheModeAskedWhateverTheUmask) {
    const std::string path = dir_ + "/made";
    const mode_t old = umask(077);
    std::string error;
    bool created = false;
    int fd = platform::open_owned_file(path, O_RDONLY, true, 0644, &created, &error);
    // The umask is put back before any assertion, since a failing ASSERT returns at once and would
    // leave it changed for later tests.
    umask(old);
    ASSERT_GE(fd, 0) << error;
    EXPECT_TRUE(created);
    close(fd);
    EXPECT_EQ(mode_of(path), 0644u);
    // Ours already: opened as it is, its mode left alone.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    fd = platform::open_owned_file(path, O_RDWR, true, 0644, &created, &error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_FALSE(created);
    close(fd);
    EXPECT_EQ(mode_of(path), 0600u);
}

// A child running as the other user holds a lock on a file of ours, and the holder must be named
// by pid and uid.
TEST_F(SharedPlace, TheHolderOfALockIsNamed) {
    const std::string path = dir_ + "/held";
    { std::ofstream(path) << ""; }
    // 0644 lets the other user's child open the file in order to lock it.
    chmod(path.c_str(), 0644);
    ChildAsUser holder;
    ASSERT_TRUE(holder.start(kOtherUser, platform_testing::holds_lock(path)));
    std::string error;
    int fd = platform::open_owned_file(path, O_RDONLY, false, 0, nullptr, &error);
    ASSERT_GE(fd, 0) << error;
    // A 50 ms try fails while the child holds the lock, and lock_holder reports the child.
    EXPECT_FALSE(platform::lock_file_within(fd, LOCK_SH, 50));
    EXPECT_EQ(platform::lock_holder(fd),
              "pid " + std::to_string(holder.pid()) + " of uid " + std::to_string(kOtherUser));
    holder.release();
    // Once the child lets go, the shared lock is taken well within 5 s.
    EXPECT_TRUE(platform::lock_file_within(fd, LOCK_SH, 5000));
    close(fd);
}

// The mutex folder made first by the other user: open to all without the
// sticky bit, or a link to a folder of theirs. They could remove our lock
// file while we hold it, so that a second taker gets the mutex too.
TEST_F(SharedPlace, AMutexFolderAnotherUserMadeIsRefused) {
    // A sticky folder of the other user's, used as the target of the link case.
    const std::string theirs = dir_ + "/their-folder";
    as_other([&] { return mkdir(theirs.c_str(), 0700) == 0 && chmod(theirs.c_str(), 01777) == 0; });
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> plant;
    } cases[] = {
        {"open",
         [](const std::string& p) {
             return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0777) == 0;
         }},
        {"link", [&](const std::string& p) { return symlink(theirs.c_str(), p.c_str()) == 0; }},
    };
    for (const Case& c : cases) {
        const std::string folder = dir_ + "/mutex-" + c.name;
        as_other([&] { return c.plant(folder); });
        // PARLET_MUTEX_DIR points SystemMutex at the planted folder; the mutex must then be
        // invalid, and a lock must fail rather than wait or succeed.
        setenv("PARLET_MUTEX_DIR", folder.c_str(), 1);
        {
            platform::SystemMutex mutex("held-by-us");
            EXPECT_FALSE(mutex.valid()) << c.name;
            EXPECT_EQ(mutex.lock(0), platform::WaitResult::failed) << c.name;
        }
        unsetenv("PARLET_MUTEX_DIR");
    }
    // Nothing was made in their folder.
    EXPECT_NE(access((theirs + "/held-by-us").c_str(), F_OK), 0);
}

// The folder does not exist beforehand: SystemMutex makes it, it is ours, and it ends up sticky
// and open to all (01777), so it is used and locks at once.
TEST_F(SharedPlace, AMutexFolderOfOursOrRootsThatIsStickyIsUsed) {
    const std::string folder = dir_ + "/mutex";
    setenv("PARLET_MUTEX_DIR", folder.c_str(), 1);
    {
        platform::SystemMutex mutex("ours");
        EXPECT_TRUE(mutex.valid());
        EXPECT_EQ(mutex.lock(0), platform::WaitResult::signaled);
        EXPECT_TRUE(mutex.unlock());
    }
    unsetenv("PARLET_MUTEX_DIR");
    EXPECT_EQ(mode_of(folder), 01777u);
}

}  // namespace
