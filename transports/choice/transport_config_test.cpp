/*
 * Tests the configuration classes directly, apart from the chooser. They check type ids, counts
 * that start at zero, and deletion by the last holder. They also check the tunnel flag, each
 * kind's serial settings, wide against narrow names, VXSP's record defaults and H5's link
 * defaults. Finally they check what clone shares with its original and what it copies.
 */
#include "transports/config/transport_config.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <string>

#include "transports/devices/serial_transport_config.h"
#include "transports/h4/h4_transport_config.h"
#include "transports/h4ds/h4ds_transport_config.h"
#include "transports/h5/h5_transport_config.h"
#include "transports/usb/usb_device_name.h"
#include "transports/usb/usb_transport_config.h"
#include "transports/vxsp/vxsp_transport_config.h"

namespace {

const wchar_t kCom3[] = L"\\\\.\\com3";
const wchar_t kPipe0[] = L"\\\\.\\pipe\\qnt0";

// Holds one count the way the program's handles do.
struct Held {
    // The constructor adds a count and the destructor releases it. Since a configuration starts at
    // zero, the last Held to go deletes it.
    explicit Held(TransportConfig* c) : config(c) { add_ref(config); }
    ~Held() { release(config); }
    TransportConfig* config;
};

const SerialPortDescriptor& serial_of(const PortHandle& port) {
    // A reference dynamic_cast throws std::bad_cast when the descriptor is not serial, so the test
    // fails instead of reading the wrong type.
    return dynamic_cast<const SerialPortDescriptor&>(*port.descriptor());
}

void expect_wide_name(const TransportConfig& config, const wchar_t* path) {
    EXPECT_TRUE(config.name_is_wide());
    ASSERT_NE(config.wide_name(), nullptr);
    EXPECT_STREQ(config.wide_name(), path);
    const wchar_t* wide_out = nullptr;
    // The pointer form both returns the name and writes it out.
    EXPECT_EQ(config.wide_name(&wide_out), config.wide_name());
    EXPECT_EQ(wide_out, config.wide_name());
    EXPECT_EQ(config.narrow_name(), nullptr);
    // Starting non-null shows that narrow_name writes null into it.
    const char* narrow_out = "unchanged";
    EXPECT_EQ(config.narrow_name(&narrow_out), nullptr);
    EXPECT_EQ(narrow_out, nullptr);
}

void expect_serial(const PortHandle& port, int baud, int parity, int stop_bits, bool rts_cts) {
    const SerialPortDescriptor& d = serial_of(port);
    EXPECT_EQ(d.baud, baud);
    EXPECT_EQ(d.parity, parity);
    EXPECT_EQ(d.stop_bits, stop_bits);
    // rts_cts is stored as 0 or 1, and rts_cts_flow_control reports the same thing as a bool.
    EXPECT_EQ(d.rts_cts, rts_cts ? 1 : 0);
    EXPECT_EQ(d.rts_cts_flow_control(), rts_cts);
    EXPECT_EQ(d.read_interval_ms, 1);
}

void expect_default_record(const vxsp_config& r, uint8_t crc) {
    EXPECT_EQ(r.retransmit_timeout, 250u);
    EXPECT_EQ(r.retransmit_limit, 20u);
    EXPECT_EQ(r.link_resend_period, 300u);
    EXPECT_EQ(r.link_established_period, 250u);
    EXPECT_EQ(r.conf_count, 2u);
    EXPECT_EQ(r.window_size, 4u);
    EXPECT_EQ(r.use_crc, crc);
    EXPECT_EQ(r.use_link_establishment, 1u);
}

}  // namespace

TEST(TransportConfig, TypeIds) {
    USBTransportConfig usb(USBDeviceSpec(L"\\\\.\\qnt0", 0), true);
    H4TransportConfig h4(kCom3, 115200, true);
    H4DSTransportConfig h4ds(kCom3, 115200, true, 10);
    VXSPTransportConfig vxsp(kCom3, 115200, true, true, 16, 0);
    H5TransportConfig h5(kCom3, 115200, true);
    EXPECT_EQ(vxsp.type_id(), 1);
    EXPECT_EQ(usb.type_id(), 2);
    EXPECT_EQ(h4.type_id(), 3);
    EXPECT_EQ(h5.type_id(), 6);
    EXPECT_EQ(h4ds.type_id(), 7);
}

TEST(TransportConfig, CountsStartAtZeroAndTheLastHolderDeletes) {
    auto* config = new H4TransportConfig(kCom3, 9600, true);
    // A fresh configuration has no holders.
    EXPECT_EQ(config->refcount, 0);
    {
        Held a(config);
        Held b(config);
        EXPECT_EQ(config->refcount, 2);
    }  // the second release deletes; the sanitizers catch a leak or a double delete
}

TEST(TransportConfig, TunnelIsStoredAsZeroOrOne) {
    EXPECT_EQ(H4TransportConfig(kCom3, 9600, true).tunnel(), 1u);
    EXPECT_EQ(H4TransportConfig(kCom3, 9600, false).tunnel(), 0u);
    EXPECT_EQ(USBTransportConfig(USBDeviceSpec("x", 0), false).tunnel(), 0u);
    // VXSP's third argument sets CRC and its fourth sets the tunnel, so true, false gives tunnel
    // 0.
    EXPECT_EQ(VXSPTransportConfig(kCom3, 9600, true, false, 16, 0).tunnel(), 0u);
}

TEST(TransportConfig, SerialSettingsOfEachKind) {
    H4TransportConfig h4(kCom3, 115200, true);
    expect_serial(h4.port(), 115200, 0, 1, true);
    H4DSTransportConfig h4ds(kCom3, 57600, true, 10);
    expect_serial(h4ds.port(), 57600, 0, 1, true);
    EXPECT_EQ(h4ds.burst_ms(), 10);
    VXSPTransportConfig vxsp(kCom3, 921600, true, true, 16, 0);
    // VXSP and H5 ports use parity 2 without RTS/CTS, while the H4 kinds use parity 0 with it.
    expect_serial(vxsp.port(), 921600, 2, 1, false);
    H5TransportConfig h5(kCom3, 460800, true);
    expect_serial(h5.link_params()->port, 460800, 2, 1, false);
}

TEST(TransportConfig, WideNamesAnswerNullInNarrowForm) {
    USBTransportConfig usb(USBDeviceSpec(L"\\\\.\\qnt0", 0), true);
    expect_wide_name(usb, L"\\\\.\\qnt0");
    expect_wide_name(H4TransportConfig(kCom3, 1, true), kCom3);
    expect_wide_name(H4DSTransportConfig(kCom3, 1, true, 10), kCom3);
    expect_wide_name(VXSPTransportConfig(kCom3, 1, true, true, 16, 0), kCom3);
    expect_wide_name(H5TransportConfig(kCom3, 1, true), kCom3);
    // A port handle made from a wide pipe path keeps the name wide.
    expect_wide_name(H4TransportConfig(PortHandle(kPipe0), true), kPipe0);
}

TEST(TransportConfig, NarrowNamesAnswerNullInWideForm) {
    USBTransportConfig usb(USBDeviceSpec("\\\\.\\btwusb-0", 0), true);
    EXPECT_FALSE(usb.name_is_wide());
    EXPECT_STREQ(usb.narrow_name(), "\\\\.\\btwusb-0");
    EXPECT_EQ(usb.wide_name(), nullptr);
    // A port handle made from a narrow path keeps the name narrow, and the wide form answers null.
    H4TransportConfig h4(PortHandle("\\\\.\\pipe\\qnt1"), true);
    EXPECT_FALSE(h4.name_is_wide());
    const char* out = nullptr;
    EXPECT_STREQ(h4.narrow_name(&out), "\\\\.\\pipe\\qnt1");
    EXPECT_EQ(out, h4.narrow_name());
    EXPECT_EQ(h4.wide_name(), nullptr);
}

TEST(TransportConfig, VxspRecordIsTheDefaultWithCrcFromTheConstructor) {
    // The shared default record has CRC on. Each configuration copies it and sets its own CRC, and
    // the last check shows that off's false did not reach the default.
    expect_default_record(*vxsp_default_config(), 1);
    VXSPTransportConfig on(kCom3, 115200, true, true, 16, 0);
    expect_default_record(on.record(), 1);
    VXSPTransportConfig off(PortHandle(kPipe0), false, true, 16, 0);
    expect_default_record(off.record(), 0);
    EXPECT_EQ(off.use_crc(), 0u);
    EXPECT_EQ(off.retransmit_timeout(), 250u);
    EXPECT_EQ(off.retransmit_limit(), 20u);
    EXPECT_EQ(off.link_resend_period(), 300u);
    EXPECT_EQ(off.link_established_period(), 250u);
    EXPECT_EQ(off.conf_count(), 2u);
    EXPECT_EQ(off.window_size(), 4u);
    EXPECT_EQ(off.use_link_establishment(), 1u);
    EXPECT_EQ(off.channel_limit(), 16);
    EXPECT_EQ(off.channel_floor(), 0);
    EXPECT_EQ(vxsp_default_config()->use_crc, 1u);  // the default is not touched
}

TEST(TransportConfig, H5AlwaysTunnelsAndCarriesTheLinkDefaults) {
    // H5 forces the tunnel to 1, and its third argument sets integrity instead.
    H5TransportConfig h5(kCom3, 115200, false);
    EXPECT_EQ(h5.tunnel(), 1u);
    EXPECT_EQ(h5.integrity(), 0u);
    EXPECT_EQ(H5TransportConfig(kCom3, 115200, true).integrity(), 1u);
    EXPECT_EQ(h5.retransmit_period(), 250u);
    EXPECT_EQ(h5.sync_period(), 250u);
    EXPECT_EQ(h5.config_period(), 250u);
    EXPECT_EQ(h5.window_size(), 4u);
    EXPECT_EQ(h5.wakeup_period(), 50u);
    EXPECT_EQ(h5.passive_start(), 0u);
    // The link parameters are held once, by this configuration.
    EXPECT_EQ(h5.link_params()->refcount, 1);
}

TEST(TransportConfigClone, SerialKindsShareThePort) {
    H4TransportConfig h4(kCom3, 115200, true);
    H4DSTransportConfig h4ds(kCom3, 115200, true, 25);
    for (TransportConfig* original :
         {static_cast<TransportConfig*>(&h4), static_cast<TransportConfig*>(&h4ds)}) {
        auto& serial = static_cast<SerialTransportConfig&>(*original);
        PortDescriptor* port = serial.port().descriptor();
        EXPECT_EQ(port->refcount, 1);
        Held clone(original->clone());
        // The clone starts at zero, and Held adds its one count.
        EXPECT_EQ(clone.config->refcount, 1);  // 0 when made, then ours
        EXPECT_EQ(clone.config->type_id(), original->type_id());
        EXPECT_EQ(clone.config->tunnel(), original->tunnel());
        EXPECT_STREQ(clone.config->wide_name(), original->wide_name());
        // The clone holds the same port descriptor, which raises its count from 1 to 2.
        EXPECT_EQ(static_cast<SerialTransportConfig*>(clone.config)->port().descriptor(), port);
        EXPECT_EQ(port->refcount, 2);
    }
    // The H4DS clone copies the burst time, 25 here.
    Held clone(h4ds.clone());
    EXPECT_EQ(static_cast<H4DSTransportConfig*>(clone.config)->burst_ms(), 25);
}

TEST(TransportConfigClone, VxspSharesThePortAndCopiesTheRecord) {
    VXSPTransportConfig vxsp(kCom3, 115200, false, false, 12, 3);
    Held held(vxsp.clone());
    auto* clone = static_cast<VXSPTransportConfig*>(held.config);
    EXPECT_EQ(clone->type_id(), 1);
    EXPECT_EQ(clone->tunnel(), 0u);
    EXPECT_EQ(clone->channel_limit(), 12);
    EXPECT_EQ(clone->channel_floor(), 3);
    EXPECT_EQ(clone->port().descriptor(), vxsp.port().descriptor());
    // The record is copied to a new address and keeps the values, with CRC 0.
    EXPECT_NE(&clone->record(), &vxsp.record());
    expect_default_record(clone->record(), 0);
    EXPECT_STREQ(clone->wide_name(), kCom3);
}

TEST(TransportConfigClone, H5SharesTheLinkParams) {
    H5TransportConfig h5(kCom3, 115200, true);
    {
        Held held(h5.clone());
        auto* clone = static_cast<H5TransportConfig*>(held.config);
        EXPECT_EQ(clone->link_params(), h5.link_params());
        EXPECT_EQ(h5.link_params()->refcount, 2);
        EXPECT_EQ(clone->tunnel(), 1u);
        EXPECT_EQ(clone->integrity(), 1u);
        EXPECT_STREQ(clone->wide_name(), kCom3);
    }
    // The clone's release drops the shared parameters back to the original's one count.
    EXPECT_EQ(h5.link_params()->refcount, 1);
}

TEST(TransportConfigClone, UsbCopiesTheNameAndOption) {
    USBTransportConfig usb(USBDeviceSpec("\\\\.\\qnt2", L"\\\\.\\qnt2", 7), true);
    Held held(usb.clone());
    auto* clone = static_cast<USBTransportConfig*>(held.config);
    EXPECT_EQ(clone->type_id(), 2);
    EXPECT_EQ(clone->spec().option, 7);
    EXPECT_STREQ(clone->wide_name(), L"\\\\.\\qnt2");
    EXPECT_STREQ(clone->narrow_name(), "\\\\.\\qnt2");
    // The USB clone holds copies of its own of both name strings.
    EXPECT_NE(clone->wide_name(), usb.wide_name());  // its own copies
    EXPECT_NE(clone->narrow_name(), usb.narrow_name());
}
