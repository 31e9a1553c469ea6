// The command lines of chat-peer and of Parlet2's scripted mode, run as
// programs: what each refuses and says, and that each ends when it should.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/testing/eventually.h"
#include "runtime/testing/line_process.h"
#include "runtime/testing/run_program.h"

namespace {

using runtime_testing::run_program;

// A private folder for the programs' ports, mutexes and settings.
class CommandLines : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/command-lines.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char* sub : {"dev", "sys", "pipe", "mutex", "usb", "config"})
            std::filesystem::create_directory(dir_ + "/" + sub);
        env_ = {{"PARLET_DEV_ROOT", dir_ + "/dev"},
                {"PARLET_SYS_ROOT", dir_ + "/sys"},
                {"PARLET_PIPE_DIR", dir_ + "/pipe"},
                {"PARLET_MUTEX_DIR", dir_ + "/mutex"},
                {"PARLET_USB_DIR", dir_ + "/usb"},
                {"XDG_CONFIG_HOME", dir_ + "/config"},
                {"XDG_RUNTIME_DIR", dir_ + "/config"},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"PARLET_AUDIO", "none"}};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
    std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(CommandLines, ChatPeerGivesItsUsageOnHelpAndRefusesAnUnknownOptionByName) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string said;  // the start of standard output (status 0) or error
    } cases[] = {
        {{"--help"}, 0, "usage: chat-peer [-v] PORT"},
        {{"-h"}, 0, "usage: chat-peer [-v] PORT"},
        {{"-v"}, 2, "chat-peer: no port given\nusage: chat-peer"},
        {{}, 2, "chat-peer: no port given\nusage: chat-peer"},
        {{"--bogus"}, 2, "chat-peer: unknown option '--bogus'\nusage: chat-peer"},
        {{"-x", "pipe\\qnt0"}, 2, "chat-peer: unknown option '-x'\nusage: chat-peer"},
        {{"-v", "pipe\\qnt0", "com1"}, 2, "chat-peer: a second port 'com1'\nusage: chat-peer"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{CHAT_PEER};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run_program(argv, "", 20000, env_);
        const std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.out << r.err;
        EXPECT_EQ((c.status == 0 ? r.out : r.err).rfind(c.said, 0), 0u) << shown << ":\n"
                                                                        << r.out << r.err;
        EXPECT_EQ(r.out.find("error"), std::string::npos) << shown << ": " << r.out;
    }
}

TEST_F(CommandLines, Parlet2GivesItsUsageOnHelpAndRefusesAnUnknownOptionByName) {
    auto no_display = env_;
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        no_display.emplace_back(name, "");  // empty counts as unset
    struct Case {
        std::vector<std::string> args;
        bool display;
        int status;
        std::string said;  // on standard output (status 0) or error, where the
                           // toolkit may have warned before it
    } cases[] = {
        {{"--help"}, true, 0, "usage: Parlet2 [--script]\n"},
        {{"-h"}, true, 0, "usage: Parlet2 [--script]\n"},
        {{"--script", "--help"}, true, 0, "usage: Parlet2 [--script]\n"},
        {{"--help"}, false, 0, "usage: Parlet2 [--script]\n"},
        {{"--bogus"}, true, 2, "Parlet2: unknown option '--bogus'\nusage: Parlet2 [--script]\n"},
        {{"--script", "-x"}, true, 2, "Parlet2: unknown option '-x'\nusage: Parlet2"},
        {{"extra"}, true, 2, "Parlet2: unexpected argument 'extra'\nusage: Parlet2"},
        // Named before the missing display; the toolkit's own options are not refused.
        {{"--bogus"}, false, 2, "Parlet2: unknown option '--bogus'\nusage: Parlet2 [--script]\n"},
        {{"--script", "extra"}, false, 2, "Parlet2: unexpected argument 'extra'\nusage: Parlet2"},
        {{"-geometry", "400x300+0+0", "--script", "-reverse"},
         false,
         1,
         "Parlet2: no display to open a window on"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{PARLET2};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run_program(argv, "", 20000, c.display ? env_ : no_display);
        const std::string shown = c.args.back() + (c.display ? "" : " without a display");
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.out << r.err;
        EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.said), std::string::npos)
            << shown << ":\n"
            << r.out << r.err;
        if (c.status == 0)
            EXPECT_EQ(r.out.rfind(c.said, 0), 0u) << shown << ":\n" << r.out;
    }
}

// Standing in for a script that ends: the chooser is up when the input ends.
TEST_F(CommandLines, Parlet2ScriptEndsWhenItsInputEnds) {
    const auto r = run_program({PARLET2, "--script"}, "window\n", 30000, env_);
    EXPECT_FALSE(r.timed_out) << "still running after its input ended:\n" << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("window ", 0), 0u) << r.out;
}

// The main window open on a port of the test's own, a pseudo-terminal that
// nothing answers on: the end of the input closes it and ends the program.
TEST_F(CommandLines, Parlet2ScriptEndsWhenItsInputEndsWithTheMainWindowOpen) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const std::string path = "[h4|com" +
                             std::to_string(10000 + std::stoi(slave.substr(slave.rfind('/') + 1))) +
                             "|115200]";
    runtime_testing::LineProcess parlet2;
    runtime_testing::LineProcess::Options options;
    options.env = env_;
    // The terminal is under the real /dev, and the chooser lists it from /sys.
    std::erase_if(options.env, [](const auto& e) {
        return e.first == "PARLET_DEV_ROOT" || e.first == "PARLET_SYS_ROOT";
    });
    ASSERT_TRUE(parlet2.start({PARLET2, "--script"}, options));
    auto ask = [&](const std::string& command) {
        parlet2.say(command);
        return parlet2.expect([](const std::string& l) { return l.rfind("box ", 0) != 0; },
                              runtime_testing::kHangBoundMs);
    };
    ASSERT_EQ(ask("window"), "window Choose a protocol");
    ASSERT_EQ(ask("clipboard " + path), "ok");
    ASSERT_EQ(ask("key ctrl+v"), "ok");
    ASSERT_EQ(ask("click 1"), "ok");
    ASSERT_TRUE(
        runtime_testing::eventually([&] { return ask("window") == "window Parlet " + path; }));
    parlet2.stop("", 20000);  // closes its input; killed if it has not ended by then
    EXPECT_EQ(parlet2.wait_exit(0), 0) << "still running after its input ended";
    close(master);
}

TEST_F(CommandLines, Parlet2ScriptListsItsCommandsAndQuits) {
    runtime_testing::LineProcess parlet2;
    runtime_testing::LineProcess::Options options;
    options.env = env_;
    ASSERT_TRUE(parlet2.start({PARLET2, "--script"}, options));
    parlet2.say("help");
    for (const char* command :
         {"  window ", "  where ", "  click ID", "  get ID", "  close ", "  help ", "  quit "})
        EXPECT_NE(parlet2.expect_prefix(command, runtime_testing::kHangBoundMs), "") << command;
    EXPECT_EQ(parlet2.count("error"), 0u);
    // The input stays open: quit alone ends the program.
    parlet2.say("quit");
    EXPECT_EQ(parlet2.expect_prefix("bye", runtime_testing::kHangBoundMs), "bye");
    EXPECT_EQ(parlet2.wait_exit(runtime_testing::kHangBoundMs), 0);
}

}  // namespace
