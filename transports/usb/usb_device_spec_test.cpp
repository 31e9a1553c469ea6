/*
 * Checks the same through usb_device_spec.h: a wide or narrow path is kept as given, and a copy
 * keeps option 42.
 */
#include "transports/usb/usb_device_spec.h"

#include <gtest/gtest.h>

TEST(USBDeviceSpec, KeepsNameAndOption) {
    USBDeviceSpec spec(L"\\\\.\\qnt0", 0);
    EXPECT_STREQ(spec.wide(), L"\\\\.\\qnt0");
    EXPECT_EQ(spec.option, 0);
    USBDeviceSpec copy(USBDeviceSpec("\\\\.\\btwusb-1", 42));
    EXPECT_STREQ(copy.narrow(), "\\\\.\\btwusb-1");
    EXPECT_EQ(copy.option, 42);
}
