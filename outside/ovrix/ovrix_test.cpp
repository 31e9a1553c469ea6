// The command-line tool's stand-in, started as OvrixCtrl starts it, against
// an emulated controller.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "outside/zorvex/testing/sim_test_support.h"
#include "programmers/testing/test_process.h"
#include "tools/testing/virtual_controllers_fixture.h"

namespace {

// The test below relies on StartTool leaving exactly one name in tool_.pipe_names.
class Ovrix : public tools_testing::VirtualControllersFixture {
  protected:
    void SetUp() override { StartTool("ovrix-test", 1, 0); }
};

// Puts the tool's lock and pipe folders under dir. The test passes the fixture's dir_.
proctest::Env Dirs(const std::string& dir) {
    return {{"PARLET_MUTEX_DIR", dir + "/mutex"}, {"PARLET_PIPE_DIR", dir + "/pipe"}};
}

}  // namespace

// The empty argument stands where the launcher leaves out -l, and main skips it. -t makes every
// line start with hh:mm:ss.mmm.
TEST_F(Ovrix, PrintsTheControllersAddressAndItsEventsUntilInterrupted) {
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_EQ(tool_.pipe_names.size(), 1u);
    proctest::Process p(OVRIX, {"H4", "115200", tool_.pipe_names[0], "", "-t"}, Dirs(dir_));
    // 30 seconds covers opening the transport, the reset and the address read.
    ASSERT_TRUE(p.WaitForOutput("BD_ADDR ", 30000)) << p.out << p.err;
    ASSERT_TRUE(p.WaitForOutput("\n", 5000));
    // The reset's and the address's Command Completes, each with its time.
    EXPECT_TRUE(std::regex_search(
        p.out, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} Event 0x0E Command Complete: 01 03 0C 00\n)")))
        << p.out;
    // The bytes 09 10 are opcode 0x1009 stored low byte first, and 00 is the status. The six
    // address bytes follow, least significant first.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        p.out, m,
        std::regex(R"(Event 0x0E Command Complete: 01 09 10 00 (..) (..) (..) (..) (..) (..)\n)")))
        << p.out;
    // The captured groups are joined in reverse order, as main prints them. For example, bytes 11
    // 22 33 44 55 66 become 66:55:44:33:22:11.
    const std::string address = m[6].str() + ":" + m[5].str() + ":" + m[4].str() + ":" +
                                m[3].str() + ":" + m[2].str() + ":" + m[1].str();
    EXPECT_TRUE(p.WaitForOutput("BD_ADDR " + address + "\n", 5000)) << p.out;
    EXPECT_NE(address, "00:00:00:00:00:00");
    // SIGINT sets interrupted, and main's 100 ms polling loop then exits with 0.
    p.Signal(SIGINT);
    EXPECT_EQ(p.Finish(10000), 0) << p.err;
}

// Every device, sysfs, pipe, mutex and USB root points into an empty temporary folder.
TEST(OvrixArguments, WhatCannotBeOpenedGivesAClearMessage) {
    simtest::TempDir dir;
    proctest::Env env = {{"PARLET_DEV_ROOT", dir / "dev"},
                         {"PARLET_SYS_ROOT", dir / "sys"},
                         {"PARLET_PIPE_DIR", dir / "pipe"},
                         {"PARLET_MUTEX_DIR", dir / "mutex"},
                         {"PARLET_USB_DIR", dir / "usb"}};
    // code is the expected exit status: 2 when the arguments are rejected, 1 when opening fails.
    // message is looked for as a substring of stderr.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    } cases[] = {
        {{"H4", "115200", "COM1", "-l", "-t"}, 1, "ovrix: cannot open H4 on COM1"},
        {{"USB", "115200", "\\\\.\\QNT0"}, 1, "ovrix: cannot open USB on \\\\.\\QNT0"},
        {{"H4", "115200", "pipe\\qnt7"}, 1, "ovrix: nothing serves pipe\\qnt7, or another client"},
        {{"VXSP", "115200", "PIPE\\qnt7"},
         1,
         "ovrix: nothing serves PIPE\\qnt7, or another client"},
        {{"BT", "115200", "COM1"}, 2, "ovrix: unknown transport 'BT' (VXSP, H4, USB or H5)\n"},
        {{"H4", "115200"}, 2, "usage: ovrix.exe"},
        // What is refused is named before the usage.
        {{"H4", "115200", "COM1", "-x"}, 2, "ovrix: unknown option '-x'\nusage: ovrix.exe"},
        {{"H4", "115200", "COM1", "-l", "--times"},
         2,
         "ovrix: unknown option '--times'\nusage: ovrix.exe"},
        {{"H4", "fast", "COM1"},
         2,
         "ovrix: the baud rate 'fast' is not a positive whole number\nusage: ovrix.exe"},
        {{"H4", "0", "COM1"}, 2, "ovrix: the baud rate '0' is not a positive whole number\n"},
        {{"H4", "-1", "COM1"}, 2, "ovrix: the baud rate '-1' is not a positive whole number\n"},
        {{"H4", "99999999999", "COM1"}, 2, "the baud rate '99999999999' is not a positive"},
        // A rate is a number also where the port uses none.
        {{"H4", "x", "pipe\\qnt7"}, 2, "ovrix: the baud rate 'x' is not a positive"},
        {{"USB", "115200x", "\\\\.\\QNT0"}, 2, "ovrix: the baud rate '115200x' is not"},
        // The launcher's line without a rate: the port stands in its place.
        {{"H4", "COM1", "-l"}, 2, "ovrix: the baud rate 'COM1' is not a positive whole number"},
    };
    for (const auto& c : cases) {
        auto r = proctest::Run(OVRIX, c.args, env);
        EXPECT_EQ(r.code, c.code) << c.args[0] << " " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }

    // A pipe whose mutexes are refused is not said to lack a server.
    ASSERT_EQ(mkdir((dir / "open").c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so chmod sets 0777 explicitly.
    ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);  // not sticky: refused
    env.emplace_back("PARLET_MUTEX_DIR", dir / "open");
    auto r = proctest::Run(OVRIX, {"H4", "115200", "pipe\\qnt7"}, env);
    EXPECT_EQ(r.code, 1);
    // The mutex code reports the folder's mode first, and main's own message follows it.
    EXPECT_NE(r.err.find(dir / "open has mode 0777: others may write in it and it is not sticky"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ovrix: cannot open pipe\\qnt7: its mutex is refused\n"),
              std::string::npos)
        << r.err;
    // main returns at the mutex check, before the check for a pipe server.
    EXPECT_EQ(r.err.find("nothing serves"), std::string::npos) << r.err;
}
