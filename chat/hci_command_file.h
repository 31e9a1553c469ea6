#pragma once
// The command file of the HCI commands dialog: UTF-16LE text, one
// "name#hex bytes" line per packet. Plain C++, so it is tested and fuzzed
// without a window.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kHciCommandFileName = "parlet.hci";
// More than this is not read: a command file is a few lines, and a device or
// an endless file named like one must not fill the memory.
inline constexpr size_t kHciCommandFileLimit = 1 << 20;

struct HciCommandEntry {
    std::wstring name;
    std::wstring hex;  // the text after the line's last '#'
};

// The listed entries: the lines from the first on, up to the first line
// without '#'. A CR ends the name or hex text it stands in.
std::vector<HciCommandEntry> parse_hci_command_file(const std::vector<uint8_t>& bytes);

// The file's bytes, at most kHciCommandFileLimit of them; nullopt when it
// cannot be opened or is no regular file (a pipe would never end).
std::optional<std::vector<uint8_t>> read_hci_command_file(const char* path);

// The command file as the dialog lists it.
struct HciCommandFileLoad {
    bool ok = false;
    // When not ok, the message that says why, naming the file as given:
    // missing, a folder, a FIFO, a device, or the system's reason.
    std::string problem;
    // The entries whose lines lie wholly in the first kHciCommandFileLimit
    // bytes.
    std::vector<HciCommandEntry> entries;
    // The entries after those, which are not listed; the count stops after
    // kHciCommandFileCountLimit bytes, and then there may be more.
    size_t dropped = 0;
    bool dropped_at_least = false;
};
inline constexpr size_t kHciCommandFileCountLimit = 64 * kHciCommandFileLimit;
HciCommandFileLoad load_hci_command_file(const char* path);

// Pairs of hexadecimal digits with blanks before, between and after them;
// nullopt for anything else.
std::optional<std::vector<uint8_t>> parse_hex_packet(const std::wstring& hex);

// True when the bytes are one HCI command as the controller frames it: a
// two-byte opcode, a length byte, and exactly that many parameter bytes. Any
// other packet would leave the controller's framing out of step.
bool is_hci_command(const std::vector<uint8_t>& packet);
