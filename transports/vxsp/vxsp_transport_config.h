#pragma once
// VXSP's configuration and its entry in the transport registry. The
// configuration never changes after construction; each clone holds its own
// copy of the link record. create_transport is defined with the adapter
// (vxsp_transport.cpp).
#include <memory>

#include "transports/config/transport_kind.h"
#include "transports/devices/ports.h"
#include "transports/vxsp/vxsp_config.h"

// 8 data bits, even parity, one stop bit, no flow control. Channels strictly
// between the floor and the limit travel natively.
class VXSPTransportConfig : public TransportConfig {
  public:
    VXSPTransportConfig(const PortHandle& port, bool crc, bool tunnel, int channel_limit,
                        int channel_floor);
    VXSPTransportConfig(const wchar_t* port_path, int baud, bool crc, bool tunnel,
                        int channel_limit, int channel_floor);

    int type_id() const override { return TRANSPORT_TYPE_VXSP; }
    TransportConfig* clone() const override;
    Transport* create_transport(TransportSinks* sinks) override;
    bool name_is_wide() const override { return port_.name_is_wide(); }
    const char* narrow_name() const override { return port_.narrow_name(); }
    const wchar_t* wide_name() const override { return port_.wide_name(); }
    const wchar_t* wide_name(const wchar_t** out) const override { return port_.wide_name(out); }
    const char* narrow_name(const char** out) const override { return port_.narrow_name(out); }

    int channel_floor() const { return channel_floor_; }
    int channel_limit() const { return channel_limit_; }
    uint32_t retransmit_timeout() const { return record_->retransmit_timeout; }
    uint32_t retransmit_limit() const { return record_->retransmit_limit; }
    uint32_t link_resend_period() const { return record_->link_resend_period; }
    uint32_t link_established_period() const { return record_->link_established_period; }
    uint16_t conf_count() const { return record_->conf_count; }
    uint8_t window_size() const { return record_->window_size; }
    uint8_t use_crc() const { return record_->use_crc; }
    uint8_t use_link_establishment() const { return record_->use_link_establishment; }

    const vxsp_config& record() const { return *record_; }
    const PortHandle& port() const { return port_; }

  private:
    VXSPTransportConfig(const VXSPTransportConfig& other);

    int channel_floor_;
    int channel_limit_;
    std::unique_ptr<vxsp_config> record_;
    PortHandle port_;
};

// The kind in choice paths and the chooser (transport_kind.h).
extern const TransportKind kVXSPTransport;
