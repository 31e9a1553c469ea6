/*
 * Tests the two-way mapping between Linux terminal names and COM numbers, and the turning of COM
 * and pipe names into device and socket paths under roots the environment can move. It also checks
 * which per-user socket folders are accepted. Each test sets PARLET_DEV_ROOT, PARLET_PIPE_DIR or
 * XDG_RUNTIME_DIR for its cases and unsets them before it ends, so the next test starts from the
 * defaults. The folder test builds each case inside a fresh mkdtemp folder and removes the folder
 * at the end.
 */
#include "platform/device_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/testing/other_user.h"

namespace platform {
namespace {

// One terminal name with the COM number it must map to, and the number that must map back to it.
struct TtyCase {
    const char* tty;
    int number;
};

TEST(DeviceNames, EachKindOfTerminalHasItsOwnBlockOfNumbers) {
    // The blocks are ttyS n to n+1 (1..999), ttyUSB n to 1000+n, ttyACM n to 2000+n and pts/n to
    // 10000+n. For example, ttyUSB12 gives 1000+12 = 1012.
    const TtyCase cases[] = {
        {"ttyS0", 1},       {"ttyS3", 4},        {"ttyS998", 999},  {"ttyUSB0", 1000},
        {"ttyUSB12", 1012}, {"ttyUSB999", 1999}, {"ttyACM0", 2000}, {"ttyACM7", 2007},
        {"pts/0", 10000},   {"pts/4095", 14095},
    };
    // Each pair is checked in both directions, so the mapping must round-trip exactly.
    for (const auto& c : cases) {
        EXPECT_EQ(com_number_of_tty(c.tty), c.number) << c.tty;
        EXPECT_EQ(tty_of_com_number(c.number), c.tty) << c.number;
    }
}

TEST(DeviceNames, TerminalsOutsideTheBlocksHaveNoNumber) {
    // These are refused: a number past the end of its block (ttyS999 would need 1000, which is
    // ttyUSB0), a leading zero, a sign, trailing letters, a missing number, an unknown kind, and a
    // pts number too large for an int.
    for (const char* tty :
         {"ttyS999", "ttyUSB1000", "ttyACM1000", "tty0", "console", "ptmx", "ttyS", "ttyS01",
          "ttyS-1", "ttyUSB1a", "pts/", "pts/x", "ttyAMA0", "pts/9999999999"}) {
        EXPECT_EQ(com_number_of_tty(tty), 0) << tty;
    }
    // Zero, negative numbers and numbers in the gaps between blocks (3000, 9999) have no terminal.
    for (int number : {0, -1, 3000, 9999})
        EXPECT_EQ(tty_of_com_number(number), "") << number;
}

TEST(DeviceNames, ComNamesInAnyCaseWithOrWithoutThePrefix) {
    EXPECT_EQ(com_number_of_name("com3"), 3);
    EXPECT_EQ(com_number_of_name("COM3"), 3);
    EXPECT_EQ(com_number_of_name("\\\\.\\Com1000"), 1000);
    for (const char* name : {"com", "com0", "com03", "com3x", "xcom3", "\\\\.\\pipe\\qnt0",
                             "\\\\.com3", "com1234567890", "qnt0"}) {
        EXPECT_EQ(com_number_of_name(name), 0) << name;
    }
}

TEST(DeviceNames, SerialNamesOpenTerminalsUnderTheDeviceRoot) {
    setenv("PARLET_DEV_ROOT", "/tmp/devroot", 1);
    // COM1 maps to ttyS0 and COM10007 to pts/7, each under the root taken from PARLET_DEV_ROOT.
    EXPECT_EQ(serial_device_file("\\\\.\\com1"), "/tmp/devroot/ttyS0");
    EXPECT_EQ(serial_device_file("\\\\.\\com1001"), "/tmp/devroot/ttyUSB1");
    EXPECT_EQ(serial_device_file("\\\\.\\com2002"), "/tmp/devroot/ttyACM2");
    EXPECT_EQ(serial_device_file("\\\\.\\COM10007"), "/tmp/devroot/pts/7");
    // Numbers with no terminal and names that are not COM names give no file at all.
    EXPECT_EQ(serial_device_file("\\\\.\\com5000"), "");
    EXPECT_EQ(serial_device_file("\\\\.\\pipe\\qnt0"), "");
    unsetenv("PARLET_DEV_ROOT");
    // With the variable unset, the root falls back to /dev.
    EXPECT_EQ(dev_root(), "/dev");
    EXPECT_EQ(serial_device_file("com1"), "/dev/ttyS0");
}

TEST(DeviceNames, PipesAreSocketsInThePipeDirectory) {
    setenv("PARLET_PIPE_DIR", "/tmp/pipes", 1);
    EXPECT_EQ(pipe_socket_file("\\\\.\\pipe\\qnt0"), "/tmp/pipes/qnt0");
    EXPECT_EQ(pipe_socket_file("\\\\.\\PIPE\\QNT12"), "/tmp/pipes/qnt12");
    EXPECT_EQ(pipe_socket_file("pipe\\qnt3"), "/tmp/pipes/qnt3");
    // Nothing in a pipe name can leave the directory.
    EXPECT_EQ(pipe_socket_file("\\\\.\\pipe\\..\\..\\etc\\passwd"), "/tmp/pipes/..-..-etc-passwd");
    // A forward slash becomes a dash, just as backslashes do above.
    EXPECT_EQ(pipe_socket_file("\\\\.\\pipe\\a/b"), "/tmp/pipes/a-b");
    // An empty name, the names . and .., a COM name, and pipe without its backslash all give no
    // file.
    for (const char* name :
         {"\\\\.\\pipe\\", "\\\\.\\pipe\\..", "\\\\.\\pipe\\.", "\\\\.\\com3", "\\\\.\\pipeqnt0"}) {
        EXPECT_EQ(pipe_socket_file(name), "") << name;
    }
    // A 200-character pipe name is refused outright.
    EXPECT_EQ(pipe_socket_file("\\\\.\\pipe\\" + std::string(200, 'x')), "");
    unsetenv("PARLET_PIPE_DIR");
    // By default in the user's own folder.
    setenv("XDG_RUNTIME_DIR", "/run/user/5", 1);
    // Without PARLET_PIPE_DIR, sockets go under XDG_RUNTIME_DIR in parlet/pipe.
    EXPECT_EQ(pipe_socket_file("\\\\.\\pipe\\qnt0"), "/run/user/5/parlet/pipe/qnt0");
    unsetenv("XDG_RUNTIME_DIR");
    // Without either variable, the folder is keyed by the effective uid under /tmp.
    EXPECT_EQ(pipe_socket_file("\\\\.\\pipe\\qnt0"),
              "/tmp/parlet-" + std::to_string(geteuid()) + "/pipe/qnt0");
}

// The user folder as another local user may have prepared it.
TEST(DeviceNames, TheSocketFolderIsRefusedUnlessOnlyThisUserCanEnterIt) {
    char tmpl[] = "/tmp/socket-dir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    unsetenv("PARLET_PIPE_DIR");
    const std::string root = base + "/parlet";
    // The case fields are: the case's name for failure output, what to build at the folder's
    // place, whether the folder must be accepted, and a fragment the error text must contain.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool usable;
        const char* says;
    } cases[] = {
        {"missing", [] {}, true, ""},
        {"made 0700 before", [&] { mkdir(root.c_str(), 0700); }, true, ""},
        {"open to all", [&] { mkdir(root.c_str(), 0700), chmod(root.c_str(), 01777); }, false,
         "mode 1777"},
        {"group may enter", [&] { mkdir(root.c_str(), 0700), chmod(root.c_str(), 0750); }, false,
         "mode 0750"},
        {"a link",
         [&] {
             mkdir((base + "/elsewhere").c_str(), 0700);
             (void)!symlink((base + "/elsewhere").c_str(), root.c_str());
         },
         false, "is a link"},
        {"a file", [&] { close(creat(root.c_str(), 0600)); }, false, "not a folder"},
        // Only root can give a folder away; as anyone else the case proves nothing.
        {"another owner",
         [&] {
             mkdir(root.c_str(), 0700), (void)!chown(root.c_str(), platform_testing::kOtherUser,
                                                     platform_testing::kOtherUser);
         },
         geteuid() != 0, "belongs to uid 65534"},
    };
    for (const Case& c : cases) {
        // Before each case, both the folder and the link target are removed, so every prepare step
        // starts from nothing. The base comes from mkdtemp and holds no quote, so the single
        // quotes keep the command intact.
        std::string cmd = "rm -rf '" + root + "' '" + base + "/elsewhere'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        c.prepare();
        std::string error;
        EXPECT_EQ(prepare_pipe_directory(&error), c.usable) << c.what;
        if (!c.usable) {
            EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
        }
        // An accepted folder, whether made by the call or found at 0700, must end up mode 0700.
        // lstat is used so that a link does not pass in the folder's place.
        if (c.usable) {
            struct stat st {};
            ASSERT_EQ(lstat(pipe_directory().c_str(), &st), 0) << c.what;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
        }
    }
    // A folder the variable names is the caller's choice, but still no link.
    setenv("PARLET_PIPE_DIR", (base + "/chosen").c_str(), 1);
    std::string error;
    // The chosen folder does not exist yet; the call must create it.
    EXPECT_TRUE(prepare_pipe_directory(&error)) << error;
    (void)!symlink((base + "/chosen").c_str(), (base + "/link").c_str());
    setenv("PARLET_PIPE_DIR", (base + "/link").c_str(), 1);
    // A link to that same folder is refused, even though the folder itself was accepted.
    EXPECT_FALSE(prepare_pipe_directory(&error));
    unsetenv("PARLET_PIPE_DIR");
    unsetenv("XDG_RUNTIME_DIR");
    std::string cmd = "rm -rf '" + base + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace platform
