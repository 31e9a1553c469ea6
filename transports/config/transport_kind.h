#pragma once
// The registry of transport kinds. Each transport folder defines one
// TransportKind constant beside its configuration: its key in a choice path,
// what the chooser shows, the level the chooser offers next, and how the
// device the path names (and, for a COM port, the rate) becomes its
// configuration. A TransportRegistry lists kinds in the order the chooser
// offers them; the factory and the chooser's first level walk it
// (transports/choice/).
//
// Registration is explicit: the one list of the programs' kinds is written in
// transports/choice/, which names every kind's constant. Objects that register
// themselves from a static initialiser would sit in static libraries whose
// object files nothing else references, and the linker drops those, so a kind
// could vanish from a program without a word. Tests build a registry of their
// own, with their doubles, the same way.
//
// Entries are constant data, initialised before any code runs; registries are
// built and read on the user-interface thread. A maker returns a new
// configuration with a count of 0, or null when it makes none.
#include <string>
#include <vector>

#include "transports/config/choice_tree.h"
#include "transports/config/transport_config.h"

struct TransportKind {
    const char* key;      // a choice path's first element, compared exactly
    const char* display;  // what the chooser shows
    // The chooser's level after the kind: the serial ports or the USB devices.
    ChoiceNodePtr (*device_level)();
    // Set for kinds whose device alone makes the configuration (USB): the
    // path needs no rate and no device is taken for a pipe.
    TransportConfig* (*over_device)(const wchar_t* device_path);
    // Over a named pipe; null: the kind runs as the registry's pipe kind.
    TransportConfig* (*over_pipe)(const wchar_t* pipe_path);
    // Over a COM port at a rate.
    TransportConfig* (*over_com)(const wchar_t* port_path, int baud);
};

class TransportRegistry {
  public:
    // kinds: in the order offered. pipe_kind: what a serial kind without a
    // pipe form runs as when the device is a named pipe; one of kinds.
    TransportRegistry(std::vector<const TransportKind*> kinds, const TransportKind* pipe_kind)
        : kinds_(std::move(kinds)), pipe_kind_(pipe_kind) {}

    const std::vector<const TransportKind*>& kinds() const { return kinds_; }
    const TransportKind* pipe_kind() const { return pipe_kind_; }
    // The kind with exactly this key, or null.
    const TransportKind* find(const std::string& key) const {
        for (const TransportKind* kind : kinds_)
            if (key == kind->key)
                return kind;
        return nullptr;
    }

  private:
    std::vector<const TransportKind*> kinds_;
    const TransportKind* pipe_kind_;
};
