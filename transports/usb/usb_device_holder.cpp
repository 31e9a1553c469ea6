// Test helper: holds a BTW USB device open in a process of its own.
// Usage: usb_device_holder PATH   then on stdin: "open", "close", "quit".
#include <iostream>
#include <string>

#include "transports/usb/btw_usb_device.h"

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    std::string path = argv[1];
    BTWUSBDevice device(USBDeviceSpec(std::wstring(path.begin(), path.end()).c_str(), 0));
    std::string cmd;
    while (std::cin >> cmd) {
        if (cmd == "open") {
            std::cout << (device.open() ? "opened" : "failed") << std::endl;
        } else if (cmd == "close") {
            device.close();
            std::cout << "closed" << std::endl;
        } else if (cmd == "quit") {
            break;
        }
    }
    return 0;
}
