// Until the USB devices exist no USB device opens and none is offered. The
// USB device's file defines these functions and this file goes.
#include "transports/config/ports.h"

USBDevice* USBDeviceSpec::open() const {
    return nullptr;
}

bool USBDeviceSpec::device_openable() const {
    return false;
}
