#include "transports/devices/trace.h"

void TraceHook::set_observer(TraceObserver* o) {
    CriticalSectionGuard guard(lock);
    observer = o;
}

void TraceHook::tx(const uint8_t* data, int length) {
    CriticalSectionGuard guard(lock);
    if (observer)
        observer->tx(data, length);
}

void TraceHook::rx(const uint8_t* data, int length) {
    CriticalSectionGuard guard(lock);
    if (observer)
        observer->rx(data, length);
}
