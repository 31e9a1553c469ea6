#pragma once
// The name of a USB device and what it takes to open it. A value object; the
// device it opens is counted and owned by whoever holds it.
#include "transports/devices/ports.h"

class USBDevice;

class USBDeviceSpec : public DeviceName {
  public:
    USBDeviceSpec(const char* path, int option);
    USBDeviceSpec(const wchar_t* path, int option);
    USBDeviceSpec(const char* narrow_path, const wchar_t* wide_path, int option);

    // A new device for the path (count 0), or null when the path names none.
    // Defined with the USB devices.
    USBDevice* open() const;
    // A trial open of the path, for reading and writing, closed at once; a
    // device another process holds is not openable. Defined with the USB devices.
    bool device_openable() const;

    // A device handle the caller already opened, or 0.
    int option;
};
