#pragma once
// A transport configuration: the fixed description of how the host reaches
// the chip, and the factory of the matching transport. Counted; built once,
// never changed, cloned with a fresh count.
#include <cstdint>

#include "runtime/ref_counted.h"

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
