#include "transports/devices/trace.h"

void TraceHook::set_observer(TraceObserver* o) {
    CriticalSectionGuard guard(lock);
    observer = o;
    watched.store(o != nullptr);
}

void TraceHook::tx(const uint8_t* data, int length) {
    // A transfer that saw an observer still finds out under the lock whether
    // it was taken away meanwhile.
    if (!watched.load())
        return;
    CriticalSectionGuard guard(lock);
    if (observer)
        observer->tx(data, length);
}

void TraceHook::rx(const uint8_t* data, int length) {
    if (!watched.load())
        return;
    CriticalSectionGuard guard(lock);
    if (observer)
        observer->rx(data, length);
}
