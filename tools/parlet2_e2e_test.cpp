// Two Parlet2 processes, offscreen, on two pipes of the virtual controllers:
// the chooser, inquiry and connection, chat both ways, a 1 MB file,
// disconnection from either side, closing during a transfer; pictures of both
// windows are saved in the build folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <vector>

#include "chat/ui/testing/parlet2_session.h"
#include "tools/testing/virtual_controllers_fixture.h"

namespace {

using namespace parlet2_session;

std::vector<char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Parlet2EndToEnd : public tools_testing::VirtualControllersFixture {
  protected:
    void SetUp() override {
        StartTool("parlet2-e2e", 2, 0);
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char* sub : {"/a", "/b", "/config-a", "/config-b"})
            ASSERT_EQ(mkdir((dir_ + sub).c_str(), 0700), 0);
        ASSERT_TRUE(a_.start(PARLET2, dir_ + "/a", dir_ + "/config-a"));
        ASSERT_TRUE(b_.start(PARLET2, dir_ + "/b", dir_ + "/config-b"));
        Report fail = [](const std::string& what) { ADD_FAILURE() << what; };
        ASSERT_TRUE(choose_pipe(a_, tool_.pipe_names[0], true, fail));
        ASSERT_TRUE(choose_pipe(b_, tool_.pipe_names[1], false, fail));
        ASSERT_TRUE(connect(a_, b_, fail));
    }
    void TearDown() override {
        a_.say("close");
        b_.say("close");
        EXPECT_EQ(a_.wait_exit(20000), 0);
        EXPECT_EQ(b_.wait_exit(20000), 0);
        VirtualControllersFixture::TearDown();
    }
    Report fail_ = [](const std::string& what) { ADD_FAILURE() << what; };
    Window a_, b_;
};

TEST_F(Parlet2EndToEnd, ChatAFileAndDisconnectionFromTheSlave) {
    EXPECT_TRUE(chat(a_, b_, "hello from a", fail_));
    EXPECT_TRUE(chat(b_, a_, "and back from b", fail_));

    std::vector<char> data(1 << 20);
    std::mt19937 random(5);
    for (char& c : data)
        c = static_cast<char>(random());
    {
        std::ofstream out(dir_ + "/b/big.bin", std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    ASSERT_TRUE(send_file(b_, a_, dir_ + "/b/big.bin", "big.bin", fail_, 180000));
    EXPECT_EQ(read_file(dir_ + "/a/big.bin"), data);

    mkdir(SCREENSHOT_DIR, 0755);
    EXPECT_EQ(a_.ask("shot " SCREENSHOT_DIR "/parlet2-slave.png"),
              "shot " SCREENSHOT_DIR "/parlet2-slave.png");
    EXPECT_EQ(b_.ask("shot " SCREENSHOT_DIR "/parlet2-master.png"),
              "shot " SCREENSHOT_DIR "/parlet2-master.png");
    std::printf("screenshots: %s/parlet2-slave.png %s/parlet2-master.png\n", SCREENSHOT_DIR,
                SCREENSHOT_DIR);

    EXPECT_TRUE(disconnect(a_, b_, fail_));
}

TEST_F(Parlet2EndToEnd, DisconnectionFromTheMasterFreesBoth) {
    EXPECT_TRUE(disconnect(b_, a_, fail_));
}

TEST_F(Parlet2EndToEnd, ClosingDuringATransferEndsBothCleanly) {
    {
        std::ofstream out(dir_ + "/b/big.bin", std::ios::binary);
        out << std::string(1 << 20, 'q');
    }
    b_.ask("file " + dir_ + "/b/big.bin");
    b_.ask("click 1017");
    ASSERT_EQ(b_.ask("click 1013"), "ok");
    ASSERT_TRUE(eventually(
        [&] { return a_.get("1036").rfind("1 ", 0) == 0 && b_.text("1016") != ""; }, 10000));
    // The receiver goes away in the middle; the sender goes on and stays usable.
    a_.ask("close");
    EXPECT_EQ(a_.wait_exit(20000), 0);
    EXPECT_EQ(b_.ask("window").rfind("window Parlet [h4|pipe", 0), 0u);
}

// A window that closes (its program resets the controller and lets the port
// go) and one whose program is killed: the other window hears that the link
// ended, as with real controllers, and offers the roles again.
TEST_F(Parlet2EndToEnd, TheOtherWindowHearsWhenAWindowClosesOrIsKilled) {
    a_.ask("close");
    EXPECT_EQ(a_.wait_exit(20000), 0);
    EXPECT_TRUE(eventually([&] { return b_.text("1044") == "Disconnected:"; }, 10000))
        << b_.text("1044");
    EXPECT_EQ(b_.get("1000").rfind("1 ", 0), 0u) << b_.get("1000");

    // A new window on the same pipe, linked again, then killed.
    Window c;
    ASSERT_TRUE(c.start(PARLET2, dir_ + "/a", dir_ + "/config-a"));
    ASSERT_TRUE(choose_pipe(c, tool_.pipe_names[0], true, fail_));
    ASSERT_TRUE(connect(c, b_, fail_));
    ASSERT_EQ(kill(c.pid(), SIGKILL), 0);
    c.wait_exit(20000);
    EXPECT_TRUE(eventually([&] { return b_.text("1044") == "Disconnected:"; }, 10000))
        << b_.text("1044");
}

}  // namespace
