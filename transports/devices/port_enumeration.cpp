/*
 * Finds the ports to offer: pipe names by probing their mutexes, and serial ports from the
 * friendly names of the device walk. A pipe counts as present when a server holds it and no client
 * does yet, so it is listed only while it can still be joined. Pipe probing stops after
 * kPipeMissLimit absent numbers in a row. The list is sorted only when the device walk ends
 * cleanly.
 */
#include "transports/devices/port_enumeration.h"

#include <algorithm>
#include <cwctype>
#include <optional>

#include "platform/device_info.h"
#include "runtime/named_mutex.h"
#include "runtime/wide.h"
#include "transports/devices/ports.h"

namespace {

constexpr int kPipeNumbers = 128;
constexpr int kPipeMissLimit = 16;
const std::wstring kDevicePrefix = L"\\\\.\\";

bool is_digit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}

// Calls visit with each friendly name until it answers true. False when the
// walk could not be made.
template <class Visit>
bool walk_friendly_names(platform::DeviceWalk* walk, Visit visit) {
    // A null or invalid walk gives false, and visit is never called.
    if (!walk || !walk->valid())
        return false;
    std::optional<std::wstring> name;
    // An empty optional is skipped, and the walk goes on.
    while (walk->next(&name)) {
        if (name && visit(*name))
            break;
    }
    return true;
}

}  // namespace

bool SerialPortDescriptor::is_present() const {
    std::wstring port = name.wide_text();
    if (port.compare(0, 4, kDevicePrefix) == 0)
        port.erase(0, 4);
    for (auto& c : port)
        c = static_cast<wchar_t>(std::towupper(c));

    auto walk = platform::open_device_walk();
    bool found = false;
    bool made = walk_friendly_names(walk.get(), [&](const std::wstring& friendly) {
        found = friendly.find(port) != std::wstring::npos;
        return found;
    });
    return made && found && walk->clean();
}

bool PipeDescriptor::is_present() const {
    // Pipes always exist on this platform, so there is no version test.
    std::wstring path = name.wide_text();
    // Taken in this order, so they are let go in reverse: "-exists", then "-in-use".
    CNamedMutexLock in_use(path + L"-in-use", true);
    CNamedMutexLock exists(path + L"-exists", true);
    // Gaining "-in-use" means no client holds it, and failing to gain "-exists" means a server
    // does. Both locks go when the function returns.
    return !exists.IsLocked() && in_use.IsLocked();
}

// Cuts text down to the first "com" followed by at least one digit, together with all its digits.
// Example: "usb serial (com12)" becomes "com12". The match is case-sensitive, so callers
// lower-case first.
bool extract_com_name(std::wstring& text) {
    for (size_t at = 0; at < text.size(); ++at) {
        if (text.compare(at, 3, L"com") != 0 || at + 3 >= text.size() || !is_digit(text[at + 3])) {
            continue;
        }
        size_t end = at + 3;
        while (end < text.size() && is_digit(text[end]))
            ++end;
        text = text.substr(at, end - at);
        return true;
    }
    return false;
}

std::vector<std::string> enumerate_ports() {
    auto walk = platform::open_device_walk();
    return enumerate_ports(walk.get());
}

std::vector<std::string> enumerate_ports(platform::DeviceWalk* walk) {
    std::vector<std::string> ports;
    int misses = 0;
    // Each pipe found resets misses. Example: with 0 and 20 present, 1 to 16 miss, so the loop
    // stops before 20.
    for (int j = 0; j < kPipeNumbers && misses < kPipeMissLimit; ++j) {
        std::string pipe = pipe_port_name(j);
        if (PipeDescriptor(device_path(pipe).c_str()).is_present()) {
            ports.push_back(pipe);
            misses = 0;
        } else {
            ++misses;
        }
    }

    bool made = walk_friendly_names(walk, [&](const std::wstring& friendly) {
        std::wstring text = friendly;
        for (auto& c : text)
            c = static_cast<wchar_t>(wide_tolower(c));
        if (extract_com_name(text))
            ports.push_back(narrow_string(text));
        // Returning false keeps the walk going over every name.
        return false;
    });
    // If the walk did not finish cleanly, the list comes back unsorted.
    if (made && walk->clean())
        std::sort(ports.begin(), ports.end());
    return ports;
}
