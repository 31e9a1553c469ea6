/*
 * Builds the programs' registry of transport kinds and the first chooser level over it, and turns
 * a chosen path into a configuration that holds one count. The registry and the root node are
 * function statics, so they are made on the first call and kept for the run. The factory reads
 * path[0] as the kind key and path[1] as the device. Only a kind without over_device that is
 * placed on a serial port, rather than a named pipe, reads path[2] as its baud rate.
 */
#include "transports/choice/transport_choice.h"

#include "runtime/wide.h"
#include "transports/devices/ports.h"
#include "transports/h4/h4_transport_config.h"
#include "transports/h4ds/h4ds_transport_config.h"
#include "transports/h5/h5_transport_config.h"
#include "transports/usb/usb_transport_config.h"
#include "transports/vxsp/vxsp_transport_config.h"

// The one list of the programs' kinds. A new transport adds its folder's
// constant here, and nothing else.
const TransportRegistry& transport_registry() {
    // The second argument is the pipe kind. Over a pipe, a kind that has no over_pipe of its own
    // runs as H4; the tests see H5 and H4DS pipes come out as TRANSPORT_TYPE_H4.
    static const TransportRegistry registry(
        {&kVXSPTransport, &kH4Transport, &kH4DSTransport, &kH5Transport, &kUSBTransport},
        &kH4Transport);
    return registry;
}

TransportTypeNode::TransportTypeNode(const TransportRegistry& registry)
    : ChoiceNode(kTransportTypeTitle), registry_(&registry) {
    // Entries keep the registry's order, and that is the order the chooser lists.
    for (const TransportKind* kind : registry.kinds())
        entries_.push_back({kind->key, kind->display});
}

ChoiceNodePtr TransportTypeNode::find(const std::string& key) const {
    const TransportKind* kind = registry_->find(key);
    return kind ? kind->device_level() : ChoiceNodePtr();
}

ChoiceNodePtr get_transport_root() {
    static TransportTypeNode kinds(transport_registry());
    // Every caller gets this one clone; the tests check that two calls give the same node.
    static const ChoiceNodePtr root = ChoiceNodePtr::clone_of(&kinds);
    return root;
}

TransportConfigResult make_transport_config(const ChoicePath& path) {
    return make_transport_config(transport_registry(), path);
}

TransportConfigResult make_transport_config(const TransportRegistry& registry,
                                            const ChoicePath& path) {
    if (path.empty())
        return {};
    const TransportKind* kind = registry.find(path[0]);
    if (!kind || path.size() < 2)
        return {};
    std::wstring device = widen_string(device_path(path[1]));

    TransportConfig* config = nullptr;
    // A kind with over_device ignores any third element; {"h2","qnt0","ignored"} still makes a USB
    // configuration.
    if (kind->over_device) {
        config = kind->over_device(device.c_str());
    } else if (device.size() > 4 && device[4] == L'p') {  // a named pipe
        const TransportKind* runs_as = kind->over_pipe ? kind : registry.pipe_kind();
        config = runs_as->over_pipe(device.c_str());
    } else {
        if (path.size() < 3)
            return {};
        // A rate of "460800x" gives 460800, and "fast" gives 0; both still make a configuration.
        config = kind->over_com(device.c_str(), leading_number(path[2]));
    }
    if (!config)
        return {};
    // Configurations start at count zero, so this count is the caller's one.
    add_ref(config);
    return {true, config};
}
