#pragma once
// Shows every byte written to or read from a device to one observer.
#include <atomic>
#include <cstdint>

#include "runtime/critical_section.h"

class TraceObserver {
  public:
    virtual void tx(const uint8_t* data, int length) = 0;
    virtual void rx(const uint8_t* data, int length) = 0;

  protected:
    ~TraceObserver() = default;
};

class TraceHook {
  public:
    // The hook never owns the observer.
    void set_observer(TraceObserver* observer);
    void tx(const uint8_t* data, int length);
    void rx(const uint8_t* data, int length);

  private:
    CriticalSectionHolder lock;
    TraceObserver* observer = nullptr;
    // Set with the observer: a transfer with nobody watching takes no lock.
    std::atomic<bool> watched{false};
};
