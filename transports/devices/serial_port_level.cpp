/*
 * Lists the enumerated ports as choices and makes each port's next level on its first find, then
 * keeps it per key. A port whose name starts with "pipe" ends the path; any other port gets a
 * "Baud rate" branch holding only the rates at which a stream on it opened.
 */
#include "transports/devices/serial_port_level.h"

#include "transports/config/choice_path.h"
#include "transports/devices/byte_stream.h"
#include "transports/devices/port_enumeration.h"
#include "transports/devices/ports.h"

SerialPortNode::SerialPortNode(const std::vector<std::string>& ports)
    : ChoiceNode(kSerialPortTitle) {
    // Key and label are both the port name.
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
    // An unlisted key gives an empty pointer and is never cached.
    if (!listed)
        return {};
    auto it = child_cache_.find(key);
    if (it != child_cache_.end())
        return it->second;
    ChoiceNodePtr child = make_port_child(key);
    child_cache_.emplace(key, child);
    return child;
}

ChoiceNodePtr serial_port_level() {
    static ChoiceNodePtr node;
    // Only the first call enumerates ports; later calls share this node and its cache.
    if (!node.is_valid())
        node = ChoiceNodePtr(new SerialPortNode(enumerate_ports()));
    return node;
}

ChoiceNodePtr make_port_child(const std::string& port) {
    if (port.compare(0, 4, "pipe") == 0)
        return terminal_node;
    return make_baud_rate_node(port);
}

ChoiceNodePtr make_baud_rate_node(const std::string& port) {
    auto* node = new BranchNode(kBaudRateTitle);
    // The branch is owned before any return, so a port that is not present still yields an empty
    // branch.
    ChoiceNodePtr held(node);
    std::string path = device_path(port);
    if (!PortHandle(path.c_str(), 0, 0, 0, false, 0).is_present())
        return held;
    for (const char* rate : kBaudRates) {
        // A rate is listed only when a stream is made for it and opens; otherwise it is skipped.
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
