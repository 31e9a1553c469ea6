// The USB transport against BlueZ's emulated controllers, through the driver
// stand-ins of the virtual-controllers tool: a facade over a QNT device and
// one over a BTW device reset, read address and buffer sizes, find each other
// by inquiry, connect, move 1 MB of ACL data each way and disconnect. And a
// device whose tool dies under a transfer shuts down with status 5.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/testing/eventually.h"
#include "tools/testing/btvirt_exchange.h"
#include "tools/testing/virtual_controllers_fixture.h"
#include "transports/choice/transport_choice.h"
#include "transports/config/choice_path.h"
#include "transports/config/transport_config.h"
#include "transports/usb/usb_device_name.h"
#include "transports/usb/usb_transport_config.h"

namespace {

using namespace btvirt_exchange;

class UsbOverBtvirt : public tools_testing::VirtualControllersFixture {
  protected:
    void SetUp() override {
        StartTool("usb-btvirt-test", 0, 0, {"--usb-qnt", "1", "--usb-btw", "1"});
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(tool_.usb_devices, (std::vector<std::string>{"qnt0", "btwusb-0"}));
        // Names as the chooser makes them: wide, behind the device prefix.
        qnt_ = new USBTransportConfig(USBDeviceSpec(L"\\\\.\\qnt0", 0), true);
        btw_ = new USBTransportConfig(USBDeviceSpec(L"\\\\.\\btwusb-0", 0), true);
        add_ref(qnt_);
        add_ref(btw_);
    }
    void TearDown() override {
        reset_ref(qnt_);
        reset_ref(btw_);
        VirtualControllersFixture::TearDown();
    }

    TransportConfig* qnt_ = nullptr;
    TransportConfig* btw_ = nullptr;
};

TEST_F(UsbOverBtvirt, QntSideFindsAndCallsTheBtwSide) {
    Side qnt(qnt_), btw(btw_);
    run_exchange(qnt, btw);
}

TEST_F(UsbOverBtvirt, BtwSideFindsAndCallsTheQntSide) {
    Side qnt(qnt_), btw(btw_);
    run_exchange(btw, qnt);
}

// The user of a device closes it without a word to its controller: the peer
// hears that the link ended.
TEST_F(UsbOverBtvirt, TheBtwSideHearsWhenTheQntSideGoes) {
    peer_hears_the_port_close(std::make_unique<Side>(qnt_), std::make_unique<Side>(btw_), true);
}

TEST_F(UsbOverBtvirt, TheQntSideHearsWhenTheBtwSideGoes) {
    peer_hears_the_port_close(std::make_unique<Side>(qnt_), std::make_unique<Side>(btw_), false);
}

TEST_F(UsbOverBtvirt, TheBtwSideHearsWhenTheQntSideResetsAndGoes) {
    peer_hears_the_port_close(std::make_unique<Side>(qnt_), std::make_unique<Side>(btw_), true,
                              true);
}

std::vector<std::string> usb_level() {
    std::vector<std::string> keys;
    ChoiceNodePtr node = make_usb_device_node();
    for (const ChoiceEntry& e : node)
        keys.push_back(e.key);
    return keys;
}

TEST_F(UsbOverBtvirt, TheChooserListsTheDevicesThatOpen) {
    EXPECT_EQ(usb_level(), (std::vector<std::string>{"qnt0", "btwusb-0"}));
    // A path from the chooser makes a working transport; while it holds the
    // device, the device is not offered.
    TransportConfigResult chosen = make_transport_config(parse_choice_path("[h2|qnt0]"));
    ASSERT_TRUE(chosen.ok);
    Side qnt(chosen.config);
    ASSERT_TRUE(qnt.start());
    EXPECT_EQ(bring_up(qnt).address.size(), 6u);
    EXPECT_EQ(usb_level(), std::vector<std::string>{"btwusb-0"});
}

// Either device: its driver's tool dies under way, and it is reported gone
// (the BTW device once its reads have failed for the readers' forced-end time).
TEST_F(UsbOverBtvirt, DeviceWhoseToolDiesUnderATransferShutsDownWithStatus5) {
    Side qnt(qnt_), btw(btw_);
    for (Side* side : {&qnt, &btw}) {
        ASSERT_TRUE(side->start());
        Controller c = bring_up(*side);
        ASSERT_GT(c.acl_length, 0);
        // A stream of commands keeps requests under way when the tool goes.
        for (int i = 0; i < 200; ++i)
            side->send(0x1009);
    }
    tool_.kill_now();
    for (Side* side : {&qnt, &btw}) {
        SCOPED_TRACE(side == &qnt ? "qnt" : "btw");
        ASSERT_TRUE(runtime_testing::eventually([&] {
            std::lock_guard g(side->handler.mutex);
            return !side->handler.codes.empty();
        }));
        std::lock_guard g(side->handler.mutex);
        EXPECT_EQ(side->handler.codes, std::vector<int>{5});
    }
    // The facades' end closes the devices: every reader has ended by now.
}

}  // namespace
