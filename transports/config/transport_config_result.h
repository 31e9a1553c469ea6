#pragma once
// What the configuration factory gives back: whether a configuration could be
// made, and the configuration itself with one reference held for the receiver.
#include "transports/config/transport_config.h"

struct TransportConfigResult {
    bool ok = false;
    TransportConfig* config = nullptr;  // one reference, or null

    TransportConfigResult() = default;
    TransportConfigResult(bool made, TransportConfig* held) : ok(made), config(held) {}
    ~TransportConfigResult() { reset_ref(config); }
    TransportConfigResult(const TransportConfigResult&) = delete;
    TransportConfigResult& operator=(const TransportConfigResult&) = delete;
    TransportConfigResult(TransportConfigResult&& other) noexcept
        : ok(other.ok), config(other.config) {
        other.config = nullptr;
    }
};
