#pragma once
// The tree the protocol chooser walks (transport kind, then what the kind
// offers: serial port and baud rate, or USB device) and the factory that
// turns a complete path through it into a transport configuration. Both walk
// a registry of kinds (transport_kind.h); the programs' registry is
// transport_registry(). Everything here runs on the user-interface thread.
#include <string>
#include <vector>

#include "transports/config/choice_path.h"
#include "transports/config/choice_tree.h"
#include "transports/config/transport_config_result.h"
#include "transports/config/transport_kind.h"

inline constexpr const char* kTransportTypeTitle = "Transport type";

// The kinds the programs offer, in this order: VXSP, H4, H4DS, H5, USB. Over a
// named pipe H4DS and H5 run as H4.
const TransportRegistry& transport_registry();

// Level 1: one entry per kind of the registry; a kind's key leads to the level
// the kind offers (the serial kinds share one, kept for the run; USB's is
// made again at every request).
class TransportTypeNode : public ChoiceNode {
  public:
    explicit TransportTypeNode(const TransportRegistry& registry);

    ChoiceNode* clone() const override { return new TransportTypeNode(*this); }
    std::vector<ChoiceEntry>::const_iterator begin() const override { return entries_.begin(); }
    std::vector<ChoiceEntry>::const_iterator end() const override { return entries_.end(); }
    ChoiceNodePtr find(const std::string& key) const override;

  private:
    TransportTypeNode(const TransportTypeNode& other) = default;
    const TransportRegistry* registry_;
    std::vector<ChoiceEntry> entries_;
};

ChoiceNodePtr get_transport_root();

// {true, configuration} for a complete path; {false, null} otherwise. A
// device that does not exist still gives a configuration; it fails on open.
TransportConfigResult make_transport_config(const ChoicePath& path);
// The same over another registry (tests and their doubles).
TransportConfigResult make_transport_config(const TransportRegistry& registry,
                                            const ChoicePath& path);
