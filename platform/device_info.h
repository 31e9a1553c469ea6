#pragma once
// The devices present with their friendly names: the Linux form of walking the
// system's device-information set. The devices are the terminals of
// <sys root>/class/tty, then the pseudo-terminals of <dev root>/pts. A serial
// terminal gets a friendly name that begins with its COM name and ends with
// its Linux name in brackets:
//   "COM1 Communications Port (ttyS0)"
//   "COM1000 FT232R USB UART (ttyUSB0)"     (the USB product, when it has one)
//   "COM2000 USB Serial Device (ttyACM0)"
//   "COM10003 Pseudo-terminal (pts/3)"
// A ttyS whose UART type is unknown (0) is no port and, like the consoles and
// the other terminals, has no friendly name.
#include <memory>
#include <optional>
#include <string>

namespace platform {

class DeviceWalk {
  public:
    virtual ~DeviceWalk() = default;
    // False when the set of devices could not be made; the walk is then empty.
    virtual bool valid() const = 0;
    // Moves to the next device and gives its friendly name, or nullopt when it
    // has none; false when no device is left.
    virtual bool next(std::optional<std::wstring>* friendly_name) = 0;
    // True when the walk met no error other than running out of devices.
    virtual bool clean() const = 0;
};

std::unique_ptr<DeviceWalk> open_device_walk();

// The friendly name of one terminal, named relative to the device root
// ("ttyUSB0", "pts/3"); nullopt when it has none.
std::optional<std::string> tty_friendly_name(const std::string& tty);

}  // namespace platform
