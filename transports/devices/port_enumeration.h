#pragma once
// The ports the protocol chooser offers: pipes with a server and no client,
// then the COM ports whose devices are present.
#include <string>
#include <vector>

namespace platform {
class DeviceWalk;
}

// Reduces a lower-cased friendly name to the COM port name it holds ("com"
// and the digits after it), in place; false and unchanged when it holds none.
bool extract_com_name(std::wstring& text);

// The short names of the pipes and COM ports present, sorted byte-wise when
// the device walk ended cleanly.
std::vector<std::string> enumerate_ports();
// The same over the given device walk; null stands for a walk that could not
// be made.
std::vector<std::string> enumerate_ports(platform::DeviceWalk* walk);
