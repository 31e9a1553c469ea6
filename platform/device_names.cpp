#include "platform/device_names.h"

#include <sys/un.h>

#include <cctype>
#include <cstdlib>

namespace platform {

namespace {

std::string setting(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return (value && *value) ? value : fallback;
}

// One row per kind of terminal: its name before the index, the COM number of
// index 0, and how many indices its block holds (0: open-ended).
struct TtyKind {
    const char* prefix;
    int first;
    int count;
};
constexpr TtyKind kKinds[] = {
    {"ttyS", 1, 999},
    {"ttyUSB", 1000, 1000},
    {"ttyACM", 2000, 1000},
    {"pts/", 10000, 0},
};
constexpr int kMaxDigits = 9;  // keeps every number inside an int

// The value of a run of decimal digits without a leading zero (a lone "0" is
// allowed when zero_ok); -1 when the text is not such a run.
int parse_index(const std::string& text, bool zero_ok) {
    if (text.empty() || text.size() > kMaxDigits)
        return -1;
    if (text[0] == '0' && (text.size() > 1 || !zero_ok))
        return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool starts_with_nocase(const std::string& text, size_t at, const char* word) {
    for (size_t i = 0; word[i]; ++i) {
        if (at + i >= text.size())
            return false;
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i])
            return false;
    }
    return true;
}

constexpr char kDevicePrefix[] = "\\\\.\\";

size_t skip_device_prefix(const std::string& name) {
    return name.compare(0, 4, kDevicePrefix) == 0 ? 4 : 0;
}

}  // namespace

std::string sys_root() {
    return setting("PARLET_SYS_ROOT", "/sys");
}
std::string dev_root() {
    return setting("PARLET_DEV_ROOT", "/dev");
}
std::string pipe_directory() {
    return setting("PARLET_PIPE_DIR", "/tmp/parlet-pipe");
}

int com_number_of_tty(const std::string& tty) {
    for (const TtyKind& kind : kKinds) {
        std::string prefix = kind.prefix;
        if (tty.compare(0, prefix.size(), prefix) != 0)
            continue;
        int index = parse_index(tty.substr(prefix.size()), true);
        if (index < 0)
            return 0;
        if (kind.count ? index >= kind.count : index > 0x7fffffff - kind.first)
            return 0;
        return kind.first + index;
    }
    return 0;
}

std::string tty_of_com_number(int number) {
    for (const TtyKind& kind : kKinds) {
        if (number < kind.first)
            continue;
        if (kind.count && number >= kind.first + kind.count)
            continue;
        return kind.prefix + std::to_string(number - kind.first);
    }
    return {};
}

int com_number_of_name(const std::string& name) {
    size_t at = skip_device_prefix(name);
    if (!starts_with_nocase(name, at, "com"))
        return 0;
    int number = parse_index(name.substr(at + 3), false);
    return number > 0 ? number : 0;
}

std::string serial_device_file(const std::string& name) {
    std::string tty = tty_of_com_number(com_number_of_name(name));
    return tty.empty() ? std::string() : dev_root() + "/" + tty;
}

std::string socket_file_in(const std::string& directory, const std::string& name, size_t from) {
    std::string file;
    for (size_t i = from; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '\0')
            return {};
        // Device names ignore case; a separator must not leave the directory.
        file += (c == '/' || c == '\\') ? '-' : static_cast<char>(std::tolower(c));
    }
    if (file.empty() || file == "." || file == "..")
        return {};
    std::string path = directory + "/" + file;
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return {};
    return path;
}

std::string pipe_socket_file(const std::string& name) {
    size_t at = skip_device_prefix(name);
    if (!starts_with_nocase(name, at, "pipe\\"))
        return {};
    return socket_file_in(pipe_directory(), name, at + 5);
}

}  // namespace platform
