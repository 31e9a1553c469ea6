#pragma once
// Test support: the USB device sockets and the named mutexes of a test in a
// directory of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace usb_testing {

class UsbDirs : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/usb-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("PARLET_USB_DIR", (dir_ + "/usb").c_str(), 1);
        setenv("PARLET_MUTEX_DIR", (dir_ + "/mutex").c_str(), 1);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_;
};

}  // namespace usb_testing
