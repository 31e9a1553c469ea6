// Where ./run.sh's two Parlet2 windows open on a real X display (Xvfb), with
// a window manager (openbox) and without: each chooser where its -geometry
// says, and each main window where its chooser stood, side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "chat/ui/testing/parlet2_session.h"
#include "tools/testing/virtual_controllers_fixture.h"

namespace {

using namespace parlet2_session;

// A child process started with a few environment variables of its own and
// its output thrown away; ended with SIGTERM.
class Child {
  public:
    ~Child() { stop(); }
    // keep_fd: a descriptor the child keeps, as number 9.
    bool start(const std::vector<std::string>& argv, const std::string& display = {},
               int keep_fd = -1) {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (keep_fd >= 0)
                dup2(keep_fd, 9);
            if (!display.empty())
                setenv("DISPLAY", display.c_str(), 1);
            execvp(args[0], args.data());
            _exit(127);
        }
        return pid_ > 0;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// Xvfb on a display number it picks itself; the name (":N") once it is ready.
std::string start_xvfb(Child* server) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    const bool started = server->start(
        {"Xvfb", "-displayfd", "9", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {},
        fds[1]);
    close(fds[1]);
    std::string number;
    while (started) {
        pollfd p{fds[0], POLLIN, 0};
        char c;
        if (poll(&p, 1, 20000) != 1 || read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    return number.empty() ? std::string() : ":" + number;
}

// Whether a window manager has said that it manages the display.
bool window_manager_running(const std::string& display) {
    const std::string command =
        "DISPLAY='" + display + "' xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return false;
    char line[256] = {};
    const bool got = fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    return got && std::string(line).find("window id") != std::string::npos;
}

class Parlet2Placement : public tools_testing::VirtualControllersFixture,
                         public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        StartTool("parlet2-placement", 2, 0);
        if (IsSkipped() || HasFatalFailure())
            return;
        display_ = start_xvfb(&server_);
        if (display_.empty())
            GTEST_SKIP() << "Xvfb (Debian package xvfb) did not start";
        if (GetParam()) {
            ASSERT_TRUE(manager_.start({"openbox", "--sm-disable"}, display_));
            ASSERT_TRUE(eventually([&] { return window_manager_running(display_); }))
                << "openbox (Debian package openbox) did not take the display";
        }
        for (const char* sub : {"/a", "/b", "/config-a", "/config-b"})
            ASSERT_EQ(mkdir((dir_ + sub).c_str(), 0700), 0);
        // As ./run.sh starts them.
        ASSERT_TRUE(
            a_.start(PARLET2, dir_ + "/a", dir_ + "/config-a", display_, {"-geometry", "+20+40"}));
        ASSERT_TRUE(
            b_.start(PARLET2, dir_ + "/b", dir_ + "/config-b", display_, {"-geometry", "+720+40"}));
    }
    void TearDown() override {
        if (!display_.empty()) {
            a_.say("close");
            b_.say("close");
            a_.wait_exit(20000);
            b_.wait_exit(20000);
        }
        manager_.stop();
        server_.stop();
        VirtualControllersFixture::TearDown();
    }
    // Waits for the window to stand at x, y; where it stands otherwise.
    static std::string settles_at(Window& w, int x, int y) {
        const std::string want = "where " + std::to_string(x) + " " + std::to_string(y);
        std::string at;
        eventually([&] { return (at = w.ask("where")) == want; });
        return at;
    }

    Child server_, manager_;
    std::string display_;
    Window a_, b_;
    Report fail_ = [](const std::string& what) { ADD_FAILURE() << what; };
};

TEST_P(Parlet2Placement, ChoosersAndMainWindowsOpenSideBySide) {
    EXPECT_EQ(a_.ask("window"), "window Choose a protocol");
    EXPECT_EQ(b_.ask("window"), "window Choose a protocol");
    EXPECT_EQ(settles_at(a_, 20, 40), "where 20 40");
    EXPECT_EQ(settles_at(b_, 720, 40), "where 720 40");
    ASSERT_TRUE(choose_pipe(a_, tool_.pipe_names[0], true, fail_));
    ASSERT_TRUE(choose_pipe(b_, tool_.pipe_names[1], false, fail_));
    EXPECT_EQ(settles_at(a_, 20, 40), "where 20 40");
    EXPECT_EQ(settles_at(b_, 720, 40), "where 720 40");
}

INSTANTIATE_TEST_SUITE_P(WindowManager, Parlet2Placement, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Openbox" : "None";
                         });

}  // namespace
