#pragma once
// Test support: a fixture that runs the virtual-controllers tool, with the
// mutexes and pipe sockets of the test in a directory of their own. The test
// target defines VIRTUAL_CONTROLLERS (the tool) and PARLET_SOURCE_DIR.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tools/virtual_controllers_process.h"

namespace tools_testing {

class VirtualControllersFixture : public ::testing::Test {
  protected:
    // Makes the directory (under the name prefix) and starts the tool with
    // that many pipes and pseudo-terminals (and `extra` arguments, such as
    // {"--proto", "h5"}). Skips the test when btvirt is not
    // there; a caller's SetUp goes on only while neither IsSkipped() nor
    // HasFatalFailure() holds.
    void StartTool(const std::string& prefix, int pipes, int ptys,
                   const std::vector<std::string>& extra = {}) {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        setenv("PARLET_MUTEX_DIR", (dir_ + "/mutex").c_str(), 1);
        setenv("PARLET_PIPE_DIR", (dir_ + "/pipe").c_str(), 1);
        setenv("PARLET_USB_DIR", (dir_ + "/usb").c_str(), 1);
        if (!ensure_btvirt_installed(PARLET_SOURCE_DIR)) {
            GTEST_SKIP() << "btvirt (Debian package bluez-test-tools) is not installed and could "
                            "not be installed";
        }
        std::string error;
        bool no_btvirt = false;
        if (!tool_.start(VIRTUAL_CONTROLLERS, pipes, 0, ptys, &error, &no_btvirt, extra)) {
            if (no_btvirt)
                GTEST_SKIP() << error;
            FAIL() << error;
        }
    }
    void TearDown() override {
        tool_.stop();
        if (dir_.empty())
            return;
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    VirtualControllersProcess tool_;
    std::string dir_;
};

}  // namespace tools_testing
