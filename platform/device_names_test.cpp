#include "platform/device_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace platform {
namespace {

struct TtyCase {
    const char* tty;
    int number;
};

TEST(DeviceNames, EachKindOfTerminalHasItsOwnBlockOfNumbers) {
    const TtyCase cases[] = {
        {"ttyS0", 1},       {"ttyS3", 4},        {"ttyS998", 999},  {"ttyUSB0", 1000},
        {"ttyUSB12", 1012}, {"ttyUSB999", 1999}, {"ttyACM0", 2000}, {"ttyACM7", 2007},
        {"pts/0", 10000},   {"pts/4095", 14095},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(com_number_of_tty(c.tty), c.number) << c.tty;
        EXPECT_EQ(tty_of_com_number(c.number), c.tty) << c.number;
    }
}

TEST(DeviceNames, TerminalsOutsideTheBlocksHaveNoNumber) {
    for (const char* tty :
         {"ttyS999", "ttyUSB1000", "ttyACM1000", "tty0", "console", "ptmx", "ttyS", "ttyS01",
          "ttyS-1", "ttyUSB1a", "pts/", "pts/x", "ttyAMA0", "pts/9999999999"}) {
        EXPECT_EQ(com_number_of_tty(tty), 0) << tty;
    }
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
    EXPECT_EQ(serial_device_file("\\\\.\\com1"), "/tmp/devroot/ttyS0");
    EXPECT_EQ(serial_device_file("\\\\.\\com1001"), "/tmp/devroot/ttyUSB1");
    EXPECT_EQ(serial_device_file("\\\\.\\com2002"), "/tmp/devroot/ttyACM2");
    EXPECT_EQ(serial_device_file("\\\\.\\COM10007"), "/tmp/devroot/pts/7");
    EXPECT_EQ(serial_device_file("\\\\.\\com5000"), "");
    EXPECT_EQ(serial_device_file("\\\\.\\pipe\\qnt0"), "");
    unsetenv("PARLET_DEV_ROOT");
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
    EXPECT_EQ(pipe_socket_file("\\\\.\\pipe\\a/b"), "/tmp/pipes/a-b");
    for (const char* name :
         {"\\\\.\\pipe\\", "\\\\.\\pipe\\..", "\\\\.\\pipe\\.", "\\\\.\\com3", "\\\\.\\pipeqnt0"}) {
        EXPECT_EQ(pipe_socket_file(name), "") << name;
    }
    EXPECT_EQ(pipe_socket_file("\\\\.\\pipe\\" + std::string(200, 'x')), "");
    unsetenv("PARLET_PIPE_DIR");
    EXPECT_EQ(pipe_socket_file("\\\\.\\pipe\\qnt0"), "/tmp/parlet-pipe/qnt0");
}

}  // namespace
}  // namespace platform
