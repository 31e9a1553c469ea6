#pragma once
// The tree the protocol chooser walks (transport kind, then serial port or
// USB device, then baud rate for a COM port) and the factory that turns a
// complete path through it into a transport configuration.
#include <string>
#include <vector>

#include "transports/config/choice_path.h"
#include "transports/config/choice_tree.h"
#include "transports/config/transport_config_result.h"

// The kinds in the order offered; "h2" is USB.
inline const ChoiceEntry kTransportKinds[] = {
    {"vxsp", "VXSP"}, {"h4", "H4"}, {"h4ds", "H4DS"}, {"h5", "H5"}, {"h2", "USB"},
};

inline constexpr const char* kTransportTypeTitle = "Transport type";
inline constexpr const char* kSerialPortTitle = "Serial port";
inline constexpr const char* kUsbDeviceTitle = "USB Device";
inline constexpr const char* kBaudRateTitle = "Baud rate";

// Offered in this order, the usual rates first.
inline const char* const kBaudRates[] = {
    "115200", "230400", "460800", "921600", "1382400", "57600", "38400", "19200",
    "9600",   "4800",   "2400",   "1200",   "600",     "300",   "120",
};

// Level 1: the four serial kinds share one SerialPortNode, kept for the run;
// USB gets a fresh device level at every request.
class TransportTypeNode : public ChoiceNode {
  public:
    TransportTypeNode();

    ChoiceNode* clone() const override { return new TransportTypeNode(*this); }
    std::vector<ChoiceEntry>::const_iterator begin() const override { return entries_.begin(); }
    std::vector<ChoiceEntry>::const_iterator end() const override { return entries_.end(); }
    ChoiceNodePtr find(const std::string& key) const override;

  private:
    TransportTypeNode(const TransportTypeNode& other) = default;
    std::vector<ChoiceEntry> entries_;
};

// Level 2 of the serial kinds: the ports enumerated once; each port's next
// level is made on its first request and then kept.
class SerialPortNode : public ChoiceNode {
  public:
    explicit SerialPortNode(const std::vector<std::string>& ports);
    ~SerialPortNode() override;

    // A fresh enumeration with an empty cache.
    ChoiceNode* clone() const override;
    std::vector<ChoiceEntry>::const_iterator begin() const override { return entries_.begin(); }
    std::vector<ChoiceEntry>::const_iterator end() const override { return entries_.end(); }
    ChoiceNodePtr find(const std::string& key) const override;

  private:
    std::vector<ChoiceEntry> entries_;
    mutable std::map<std::string, ChoiceNodePtr> child_cache_;
};

ChoiceNodePtr get_transport_root();
// "USB Device": the device names that open, "qnt0".."qnt127" then
// "btwusb-0".."btwusb-8".
ChoiceNodePtr make_usb_device_node();
// A pipe completes the path; a COM port leads to its baud rates.
ChoiceNodePtr make_port_child(const std::string& port);
// "Baud rate": the rates at which the port opens, none when it is gone.
ChoiceNodePtr make_baud_rate_node(const std::string& port);

// {true, configuration} for a complete path; {false, null} otherwise. A
// device that does not exist still gives a configuration; it fails on open.
TransportConfigResult make_transport_config(const ChoicePath& path);
