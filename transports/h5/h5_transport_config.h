#pragma once
// H5's configuration and its entry in the transport registry. The link
// parameters are counted and shared by a configuration and its clones; none
// changes after construction. create_transport is defined with the adapter
// (h5_transport.cpp).
#include "runtime/ref_counted.h"
#include "transports/config/transport_kind.h"
#include "transports/devices/ports.h"

// The H5 link: port and timing, shared between an H5 configuration and its clones.
class H5LinkParams : public RefCounted {
  public:
    H5LinkParams(const PortHandle& port, bool integrity);
    ~H5LinkParams() override = default;

    PortHandle port;
    uint8_t integrity;
    uint32_t retransmit_period = 250;  // ms
    uint32_t sync_period = 250;        // ms
    uint32_t config_period = 250;      // ms
    uint8_t window_size = 4;           // the stack clamps it to 1..7
    uint8_t passive_start = 0;         // 1: no SYNC before the peer's
    uint32_t wakeup_period = 50;       // ms
};

// 8 data bits, even parity, one stop bit, no flow control; always tunnels.
class H5TransportConfig : public TransportConfig {
  public:
    H5TransportConfig(const wchar_t* port_path, int baud, bool integrity);
    // Over any port, a named pipe included (tests and tools).
    H5TransportConfig(const PortHandle& port, bool integrity);
    ~H5TransportConfig() override;

    int type_id() const override { return TRANSPORT_TYPE_H5; }
    TransportConfig* clone() const override;
    Transport* create_transport(TransportSinks* sinks) override;
    bool name_is_wide() const override { return params_->port.name_is_wide(); }
    const char* narrow_name() const override { return params_->port.narrow_name(); }
    const wchar_t* wide_name() const override { return params_->port.wide_name(); }
    const wchar_t* wide_name(const wchar_t** out) const override {
        return params_->port.wide_name(out);
    }
    const char* narrow_name(const char** out) const override {
        return params_->port.narrow_name(out);
    }

    uint8_t integrity() const { return params_->integrity; }
    uint32_t retransmit_period() const { return params_->retransmit_period; }
    uint32_t sync_period() const { return params_->sync_period; }
    uint32_t config_period() const { return params_->config_period; }
    uint8_t window_size() const { return params_->window_size; }
    uint32_t wakeup_period() const { return params_->wakeup_period; }
    uint8_t passive_start() const { return params_->passive_start; }
    H5LinkParams* link_params() const { return params_; }

  private:
    explicit H5TransportConfig(H5LinkParams* params);
    H5LinkParams* params_;  // one count held
};

// The kind in choice paths and the chooser (transport_kind.h).
extern const TransportKind kH5Transport;
