#pragma once
// Carries the chosen transport configuration from the choice step to the
// chat engine, which creates its transport facade through it.
#include "transports/config/transport_config_result.h"

class PduHandler;
class TransportFacade;

// Holds one reference on a configuration.
class TransportConfigPtr {
  public:
    // Takes the pointer; the caller has already added the reference it holds.
    explicit TransportConfigPtr(TransportConfig* config) : config(config) {}
    ~TransportConfigPtr() { reset_ref(config); }
    TransportConfigPtr(const TransportConfigPtr&) = delete;
    TransportConfigPtr& operator=(const TransportConfigPtr&) = delete;

    // A new facade on the configuration, owned by the caller.
    TransportFacade* CreateTransportFacade(PduHandler* handler);

    TransportConfig* config;
};

class TransportConfigHandle {
  public:
    TransportConfigHandle() = default;
    // Null when the result holds no configuration; otherwise one more reference.
    explicit TransportConfigHandle(const TransportConfigResult& result);
    ~TransportConfigHandle();
    TransportConfigHandle(const TransportConfigHandle&) = delete;
    TransportConfigHandle& operator=(const TransportConfigHandle&) = delete;
    TransportConfigHandle(TransportConfigHandle&& other) noexcept : ptr_(other.ptr_) {
        other.ptr_ = nullptr;
    }

    bool IsNull() const { return ptr_ == nullptr; }
    // Null for a null handle. The configuration stays the handle's.
    TransportFacade* CreateTransportFacade(PduHandler* handler);
    // The device name as wide text, also stored in *out; a null handle leaves
    // *out as it was and returns null. The text stays the configuration's.
    const wchar_t* GetDeviceName(const wchar_t** out);
    // The configuration's TRANSPORT_TYPE_ value; -1 for a null handle.
    int TypeId() const;

  private:
    TransportConfigPtr* ptr_ = nullptr;
};
