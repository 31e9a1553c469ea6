/*
 * Checks that a spec made from a wide or a narrow path keeps that path in the same form, and that
 * a copy keeps its option.
 */
#include "transports/usb/usb_device_name.h"

#include <gtest/gtest.h>

TEST(USBDeviceSpec, KeepsNameAndOption) {
    USBDeviceSpec device(L"\\\\.\\qnt0", 0);
    EXPECT_STREQ(device.wide(), L"\\\\.\\qnt0");
    EXPECT_EQ(device.option, 0);
    USBDeviceSpec copy(USBDeviceSpec("\\\\.\\btwusb-1", 42));
    EXPECT_STREQ(copy.narrow(), "\\\\.\\btwusb-1");
    EXPECT_EQ(copy.option, 42);
}
