#pragma once
// A transport configuration: the fixed description of how the host reaches
// the chip, and the factory of the matching transport. Counted; built once,
// never changed, cloned with a fresh count.
#include <cstdint>
#include <memory>

#include "runtime/ref_counted.h"
#include "transports/config/ports.h"
#include "transports/config/vxsp_config.h"

class Transport;
struct TransportSinks;

enum TransportTypeId {
    TRANSPORT_TYPE_VXSP = 1,
    TRANSPORT_TYPE_USB = 2,
    TRANSPORT_TYPE_H4 = 3,
    TRANSPORT_TYPE_H5 = 6,
    TRANSPORT_TYPE_H4DS = 7,
};

class TransportConfig : public RefCounted {
  public:
    ~TransportConfig() override = default;

    virtual int type_id() const = 0;
    virtual TransportConfig* clone() const = 0;
    // A new transport for this configuration, owned by the caller. Each class
    // defines it with the transport adapter it builds.
    virtual Transport* create_transport(TransportSinks* sinks) = 0;
    virtual bool name_is_wide() const = 0;
    virtual const char* narrow_name() const = 0;
    virtual const wchar_t* wide_name() const = 0;
    virtual const wchar_t* wide_name(const wchar_t** out) const = 0;
    virtual const char* narrow_name(const char** out) const = 0;

    // 1: channels without a native path go through the vendor-command tunnel.
    uint32_t tunnel() const { return tunnel_; }

  protected:
    explicit TransportConfig(bool tunnel) : tunnel_(tunnel ? 1 : 0) {}

  private:
    uint32_t tunnel_;
};

class USBTransportConfig : public TransportConfig {
  public:
    USBTransportConfig(const USBDeviceSpec& spec, bool tunnel);

    int type_id() const override { return TRANSPORT_TYPE_USB; }
    TransportConfig* clone() const override;
    Transport* create_transport(TransportSinks* sinks) override;
    bool name_is_wide() const override { return spec_.is_wide(); }
    const char* narrow_name() const override { return spec_.narrow(); }
    const wchar_t* wide_name() const override { return spec_.wide(); }
    const wchar_t* wide_name(const wchar_t** out) const override { return spec_.wide(out); }
    const char* narrow_name(const char** out) const override { return spec_.narrow(out); }

    const USBDeviceSpec& spec() const { return spec_; }

  private:
    USBDeviceSpec spec_;
};

// Shares one port descriptor and supplies the name operations from it.
class SerialTransportConfig : public TransportConfig {
  public:
    bool name_is_wide() const override { return port_.name_is_wide(); }
    const char* narrow_name() const override { return port_.narrow_name(); }
    const wchar_t* wide_name() const override { return port_.wide_name(); }
    const wchar_t* wide_name(const wchar_t** out) const override { return port_.wide_name(out); }
    const char* narrow_name(const char** out) const override { return port_.narrow_name(out); }

    const PortHandle& port() const { return port_; }

  protected:
    SerialTransportConfig(const PortHandle& port, bool tunnel)
        : TransportConfig(tunnel), port_(port) {}

  private:
    PortHandle port_;
};

// 8 data bits, no parity, one stop bit, RTS/CTS.
class H4TransportConfig : public SerialTransportConfig {
  public:
    H4TransportConfig(const PortHandle& port, bool tunnel);
    H4TransportConfig(const wchar_t* port_path, int baud, bool tunnel);

    int type_id() const override { return TRANSPORT_TYPE_H4; }
    TransportConfig* clone() const override;
    Transport* create_transport(TransportSinks* sinks) override;
};

// As H4, with the duration of the wake-up burst.
class H4DSTransportConfig : public SerialTransportConfig {
  public:
    H4DSTransportConfig(const wchar_t* port_path, int baud, bool tunnel, int burst_ms);
    // Over any port, a pipe included.
    H4DSTransportConfig(const PortHandle& port, bool tunnel, int burst_ms);

    int type_id() const override { return TRANSPORT_TYPE_H4DS; }
    TransportConfig* clone() const override;
    Transport* create_transport(TransportSinks* sinks) override;

    int burst_ms() const { return burst_ms_; }

  private:
    int burst_ms_;
};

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
