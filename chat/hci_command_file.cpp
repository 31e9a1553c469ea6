#include "chat/hci_command_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_hex(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

int hex_value(wchar_t c) {
    if (c <= L'9')
        return c - L'0';
    return (c | 0x20) - L'a' + 10;
}

}  // namespace

std::vector<HciCommandEntry> parse_hci_command_file(const std::vector<uint8_t>& bytes) {
    std::vector<HciCommandEntry> entries;
    const size_t count = bytes.size() / 2;
    HciCommandEntry line;
    bool has_hash = false;
    bool ended = false;  // a CR ended the name or hex being read
    size_t line_number = 0;
    for (size_t i = 0; i <= count; ++i) {
        const wchar_t c =
            i < count ? static_cast<wchar_t>(bytes[2 * i] | bytes[2 * i + 1] << 8) : 0;
        if (i == count || c == L'\n') {
            if (has_hash) {
                if (entries.size() < line_number)
                    break;  // a line without '#' came before: no more entries
                entries.push_back(line);
            }
            if (i == count || entries.size() <= line_number)
                break;
            ++line_number;
            line = {};
            has_hash = false;
            ended = false;
        } else if (c == L'#') {
            has_hash = true;
            line.hex.clear();
            ended = false;
        } else if (c == L'\r' || c == 0) {
            ended = true;  // the rest of this piece is cut off
        } else if (!ended) {
            (has_hash ? line.hex : line.name) += c;
        }
    }
    return entries;
}

std::optional<std::vector<uint8_t>> read_hci_command_file(const char* path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    while (bytes.size() < kHciCommandFileLimit) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        bytes.insert(
            bytes.end(), buffer,
            buffer + std::min(static_cast<size_t>(n), kHciCommandFileLimit - bytes.size()));
    }
    close(fd);
    return bytes;
}

std::optional<std::vector<uint8_t>> parse_hex_packet(const std::wstring& hex) {
    std::vector<uint8_t> packet;
    packet.reserve(hex.size() / 2);
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < hex.size() && hex[i] == L' ')
            ++i;
    };
    skip_blanks();
    while (i < hex.size()) {
        if (i + 1 >= hex.size() || !is_hex(hex[i]) || !is_hex(hex[i + 1]))
            return std::nullopt;
        packet.push_back(static_cast<uint8_t>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1])));
        i += 2;
        skip_blanks();
    }
    return packet;
}

bool is_hci_command(const std::vector<uint8_t>& packet) {
    constexpr size_t kHeader = 3;  // opcode, parameter length
    return packet.size() >= kHeader && packet[2] == packet.size() - kHeader;
}
