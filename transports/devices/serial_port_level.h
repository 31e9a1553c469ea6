#pragma once
// The chooser's levels below a serial kind: "Serial port", the COM ports and
// named pipes enumerated once per run and shared by every serial kind, then
// "Baud rate" for a COM port, probed on its first request and then kept. A
// named pipe completes the path at the port. All of it runs on the
// user-interface thread; nodes are counted (choice_tree.h).
#include <map>
#include <string>
#include <vector>

#include "transports/config/choice_tree.h"

inline constexpr const char* kSerialPortTitle = "Serial port";
inline constexpr const char* kBaudRateTitle = "Baud rate";

// Offered in this order, the usual rates first.
inline const char* const kBaudRates[] = {
    "115200", "230400", "460800", "921600", "1382400", "57600", "38400", "19200",
    "9600",   "4800",   "2400",   "1200",   "600",     "300",   "120",
};

// The ports enumerated once; each port's next level is made on its first
// request and then kept.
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

// The one "Serial port" level of the run, made on the first request.
ChoiceNodePtr serial_port_level();
// A pipe completes the path; a COM port leads to its baud rates.
ChoiceNodePtr make_port_child(const std::string& port);
// "Baud rate": the rates at which the port opens, none when it is gone.
ChoiceNodePtr make_baud_rate_node(const std::string& port);
