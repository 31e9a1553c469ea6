/*
 * Creates USB transport configs and the choice tree of USB devices. A device name joins the tree
 * only if a spec built from its path is openable, and 128 qnt names and 9 btwusb names are probed
 * on each call.
 */
#include "transports/usb/usb_transport_config.h"

#include <cstdio>
#include <string>

USBTransportConfig::USBTransportConfig(const USBDeviceSpec& spec, bool tunnel)
    : TransportConfig(tunnel), spec_(spec) {}

TransportConfig* USBTransportConfig::clone() const {
    // Comparing tunnel() with 1 gives back the bool the constructor takes, so a clone keeps both
    // spec and tunnel setting.
    return new USBTransportConfig(spec_, tunnel() == 1);
}

namespace {

constexpr int kQntDevices = 128;
constexpr int kBtwDevices = 9;

void add_if_openable(BranchNode* node, const std::string& name) {
    if (USBDeviceSpec(device_path(name).c_str(), 0).device_openable())
        node->add(name, name, terminal_node);
}

TransportConfig* over_device(const wchar_t* device_path) {
    // Configs made straight from a device path always use the tunnel.
    return new USBTransportConfig(USBDeviceSpec(device_path, 0), true);
}

}  // namespace

const TransportKind kUSBTransport = {"h2",        "USB",   make_usb_device_node,
                                     over_device, nullptr, nullptr};

ChoiceNodePtr make_usb_device_node() {
    auto* node = new BranchNode(kUsbDeviceTitle);
    ChoiceNodePtr held(node);
    char name[32];
    for (int i = 0; i < kQntDevices; ++i) {
        std::snprintf(name, sizeof name, "qnt%d", i);
        add_if_openable(node, name);
    }
    for (int i = 0; i < kBtwDevices; ++i) {
        std::snprintf(name, sizeof name, "btwusb-%d", i);
        add_if_openable(node, name);
    }
    return held;
}
