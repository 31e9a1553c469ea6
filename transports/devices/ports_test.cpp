/*
 * Checks three things. DeviceName keeps the form it was given and owns separate copies. PortHandle
 * builds serial or pipe descriptors carrying their settings. Copies of a handle share one
 * descriptor whose count follows them.
 */
#include "transports/devices/ports.h"

#include <gtest/gtest.h>

TEST(DeviceName, KeepsTheFormItWasGiven) {
    DeviceName narrow("\\\\.\\com3");
    EXPECT_STREQ(narrow.narrow(), "\\\\.\\com3");
    EXPECT_EQ(narrow.wide(), nullptr);
    EXPECT_FALSE(narrow.is_wide());
    DeviceName wide(L"\\\\.\\com3");
    EXPECT_STREQ(wide.wide(), L"\\\\.\\com3");
    EXPECT_EQ(wide.narrow(), nullptr);
    EXPECT_TRUE(wide.is_wide());
    // A null narrow name leaves both forms null, and wide_text then returns an empty string.
    DeviceName none(static_cast<const char*>(nullptr));
    EXPECT_EQ(none.narrow(), nullptr);
    EXPECT_EQ(none.wide(), nullptr);
    EXPECT_EQ(none.wide_text(), L"");
}

TEST(DeviceName, OutParametersGetTheSameText) {
    DeviceName name(L"x");
    const wchar_t* wide = nullptr;
    // The out parameter starts non-null to show that the call overwrites it with null.
    const char* narrow = "unchanged";
    EXPECT_EQ(name.wide(&wide), name.wide());
    EXPECT_EQ(wide, name.wide());
    EXPECT_EQ(name.narrow(&narrow), nullptr);
    EXPECT_EQ(narrow, nullptr);
}

TEST(DeviceName, CopiesOwnBothForms) {
    DeviceName both("n", L"w");
    DeviceName copy(both);
    EXPECT_STREQ(copy.narrow(), "n");
    EXPECT_STREQ(copy.wide(), L"w");
    // The pointers differ, so the copy owns its own buffers rather than sharing the original's.
    EXPECT_NE(copy.narrow(), both.narrow());
    EXPECT_NE(copy.wide(), both.wide());
    DeviceName assigned("other");
    assigned = both;
    EXPECT_STREQ(assigned.narrow(), "n");
    EXPECT_STREQ(assigned.wide(), L"w");
    EXPECT_EQ(DeviceName("abc").wide_text(), L"abc");
}

TEST(PortHandle, SerialDescriptorCarriesTheSettings) {
    PortHandle port(L"\\\\.\\com3", 115200, 2, 2, true, 1);
    auto* d = dynamic_cast<SerialPortDescriptor*>(port.descriptor());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->baud, 115200);
    EXPECT_EQ(d->parity, 2);
    EXPECT_EQ(d->stop_bits, 2);
    EXPECT_EQ(d->rts_cts, 1);
    EXPECT_EQ(d->read_interval_ms, 1);
    EXPECT_TRUE(d->rts_cts_flow_control());
    EXPECT_TRUE(port.name_is_wide());
    EXPECT_STREQ(port.wide_name(), L"\\\\.\\com3");
    EXPECT_EQ(port.narrow_name(), nullptr);
    // A narrow serial name with rts_cts false reports no flow control.
    EXPECT_FALSE(PortHandle("com1", 9600, 0, 1, false, 0).descriptor()->rts_cts_flow_control());
}

TEST(PortHandle, PipeDescriptorHasNoFlowControl) {
    PortHandle pipe("\\\\.\\pipe\\qnt0");
    ASSERT_NE(dynamic_cast<PipeDescriptor*>(pipe.descriptor()), nullptr);
    EXPECT_FALSE(pipe.descriptor()->rts_cts_flow_control());
    EXPECT_FALSE(pipe.name_is_wide());
    const char* out = nullptr;
    EXPECT_STREQ(pipe.narrow_name(&out), "\\\\.\\pipe\\qnt0");
    EXPECT_EQ(out, pipe.narrow_name());
}

TEST(PortHandle, CopiesShareOneCountedDescriptor) {
    PortHandle a(L"\\\\.\\pipe\\qnt0");
    PortDescriptor* d = a.descriptor();
    EXPECT_EQ(d->refcount, 1);
    {
        PortHandle b(a);
        EXPECT_EQ(b.descriptor(), d);
        EXPECT_EQ(d->refcount, 2);
        // Assigning a to c drops c's own serial descriptor and adds a third count to d.
        // Self-assignment leaves the count at 3, because the count is added before the release.
        PortHandle c("com1", 1, 0, 1, false, 0);
        c = a;
        EXPECT_EQ(d->refcount, 3);
        c = c;
        EXPECT_EQ(d->refcount, 3);
    }
    // Leaving the scope releases b and c, which leaves only a's count.
    EXPECT_EQ(d->refcount, 1);
}

TEST(PortDescriptor, ACopyStartsUncounted) {
    PortHandle port(L"\\\\.\\com3", 9600, 1, 1, false, 5);
    // A copied descriptor starts at count 0 and gets its own copy of the name.
    SerialPortDescriptor copy(*dynamic_cast<SerialPortDescriptor*>(port.descriptor()));
    EXPECT_EQ(copy.refcount, 0);
    EXPECT_STREQ(copy.name.wide(), L"\\\\.\\com3");
    EXPECT_NE(copy.name.wide(), port.wide_name());
    EXPECT_EQ(copy.parity, 1);
    EXPECT_EQ(copy.read_interval_ms, 5);
}

TEST(PortNames, DevicePathAndPipeNames) {
    EXPECT_EQ(device_path("com3"), "\\\\.\\com3");
    EXPECT_EQ(device_path("pipe\\qnt0"), "\\\\.\\pipe\\qnt0");
    EXPECT_EQ(pipe_port_name(0), "pipe\\qnt0");
    EXPECT_EQ(pipe_port_name(127), "pipe\\qnt127");
}
