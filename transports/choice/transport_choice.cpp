#include "transports/choice/transport_choice.h"

#include <cstdio>

#include "runtime/wide.h"
#include "transports/devices/byte_stream.h"
#include "transports/devices/port_enumeration.h"
#include "transports/devices/ports.h"
#include "transports/h4/h4_transport_config.h"
#include "transports/h4ds/h4ds_transport_config.h"
#include "transports/h5/h5_transport_config.h"
#include "transports/usb/usb_device_spec.h"
#include "transports/usb/usb_transport_config.h"
#include "transports/vxsp/vxsp_transport_config.h"

namespace {

constexpr int kQntDevices = 128;
constexpr int kBtwDevices = 9;

// Made on the first serial request and kept for the run.
ChoiceNodePtr& shared_serial_node() {
    static ChoiceNodePtr node;
    return node;
}

void add_if_openable(BranchNode* node, const std::string& name) {
    if (USBDeviceSpec(device_path(name).c_str(), 0).device_openable())
        node->add(name, name, terminal_node);
}

}  // namespace

TransportTypeNode::TransportTypeNode()
    : ChoiceNode(kTransportTypeTitle),
      entries_(std::begin(kTransportKinds), std::end(kTransportKinds)) {}

ChoiceNodePtr TransportTypeNode::find(const std::string& key) const {
    if (key == "vxsp" || key == "h4" || key == "h4ds" || key == "h5") {
        ChoiceNodePtr& serial = shared_serial_node();
        if (!serial.is_valid())
            serial = ChoiceNodePtr(new SerialPortNode(enumerate_ports()));
        return serial;
    }
    if (key == "h2")
        return make_usb_device_node();
    return {};
}

SerialPortNode::SerialPortNode(const std::vector<std::string>& ports)
    : ChoiceNode(kSerialPortTitle) {
    for (const auto& port : ports)
        entries_.push_back({port, port});
}

SerialPortNode::~SerialPortNode() {
    child_cache_.clear();
    entries_.clear();
}

ChoiceNode* SerialPortNode::clone() const {
    return new SerialPortNode(enumerate_ports());
}

ChoiceNodePtr SerialPortNode::find(const std::string& key) const {
    bool listed = false;
    for (const auto& entry : entries_)
        if ((listed = entry.key == key))
            break;
    if (!listed)
        return {};
    auto it = child_cache_.find(key);
    if (it != child_cache_.end())
        return it->second;
    ChoiceNodePtr child = make_port_child(key);
    child_cache_.emplace(key, child);
    return child;
}

ChoiceNodePtr get_transport_root() {
    static TransportTypeNode kinds;
    static const ChoiceNodePtr root = ChoiceNodePtr::clone_of(&kinds);
    return root;
}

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

ChoiceNodePtr make_port_child(const std::string& port) {
    if (port.compare(0, 4, "pipe") == 0)
        return terminal_node;
    return make_baud_rate_node(port);
}

ChoiceNodePtr make_baud_rate_node(const std::string& port) {
    auto* node = new BranchNode(kBaudRateTitle);
    ChoiceNodePtr held(node);
    std::string path = device_path(port);
    if (!PortHandle(path.c_str(), 0, 0, 0, false, 0).is_present())
        return held;
    for (const char* rate : kBaudRates) {
        PortHandle handle(path.c_str(), leading_number(rate), 0, 0, false, 0);
        ByteStream* stream = handle.create_port();
        if (!stream)
            continue;
        add_ref(stream);
        if (stream->open())
            node->add(rate, rate, terminal_node);
        release(stream);
    }
    return held;
}

TransportConfigResult make_transport_config(const ChoicePath& path) {
    if (path.empty())
        return {};
    const std::string& kind = path[0];
    int type;
    if (kind == "vxsp")
        type = TRANSPORT_TYPE_VXSP;
    else if (kind == "h4")
        type = TRANSPORT_TYPE_H4;
    else if (kind == "h4ds")
        type = TRANSPORT_TYPE_H4DS;
    else if (kind == "h2")
        type = TRANSPORT_TYPE_USB;
    else if (kind == "h5")
        type = TRANSPORT_TYPE_H5;
    else
        return {};
    if (path.size() < 2)
        return {};
    std::wstring device = widen_string(device_path(path[1]));

    TransportConfig* config = nullptr;
    if (type == TRANSPORT_TYPE_USB) {
        config = new USBTransportConfig(USBDeviceSpec(device.c_str(), 0), true);
    } else if (device.size() > 4 && device[4] == L'p') {
        PortHandle pipe(device.c_str());
        if (type == TRANSPORT_TYPE_VXSP)
            config = new VXSPTransportConfig(pipe, true, true, 16, 0);
        else  // H4DS and H5 over a pipe run as H4
            config = new H4TransportConfig(pipe, true);
    } else {
        if (path.size() < 3)
            return {};
        int baud = leading_number(path[2]);
        if (type == TRANSPORT_TYPE_VXSP)
            config = new VXSPTransportConfig(device.c_str(), baud, true, true, 16, 0);
        else if (type == TRANSPORT_TYPE_H5)
            config = new H5TransportConfig(device.c_str(), baud, true);
        else if (type == TRANSPORT_TYPE_H4DS)
            config = new H4DSTransportConfig(device.c_str(), baud, true, 10);
        else
            config = new H4TransportConfig(device.c_str(), baud, true);
    }
    add_ref(config);
    return {true, config};
}
