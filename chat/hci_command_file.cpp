/*
 * Turns a UTF-16LE command file into named hex entries, and checks what those entries hold.
 * parse_hci_command_file splits the bytes into name#hex lines and stops at the first line without
 * '#'. parse_hex_packet turns an entry's hex text into bytes, and is_hci_command checks that those
 * bytes frame one command. read_hci_command_file and load_hci_command_file open only regular files
 * and read at most kHciCommandFileLimit bytes. The load then keeps reading the same FILE through
 * EntryCounter, counting the entries it does not list for up to kHciCommandFileCountLimit further
 * bytes.
 */
#include "chat/hci_command_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/files.h"

namespace {

bool is_hex(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// Only called on characters is_hex accepted: OR-ing 0x20 lowers 'A'-'F' to 'a'-'f', so 'B' (0x42)
// becomes 'b' (0x62) and gives 11.
int hex_value(wchar_t c) {
    if (c <= L'9')
        return c - L'0';
    return (c | 0x20) - L'a' + 10;
}

}  // namespace

std::vector<HciCommandEntry> parse_hci_command_file(const std::vector<uint8_t>& bytes) {
    std::vector<HciCommandEntry> entries;
    // Each code unit takes two bytes, so a trailing odd byte is dropped: 13 bytes give 6 units.
    const size_t count = bytes.size() / 2;
    HciCommandEntry line;
    bool has_hash = false;
    bool ended = false;  // a CR ended the name or hex being read
    size_t line_number = 0;
    // The loop runs one step past the last unit so that a last line without a line end is still
    // closed as if a '\n' followed it.
    for (size_t i = 0; i <= count; ++i) {
        const wchar_t c =
            i < count ? static_cast<wchar_t>(bytes[2 * i] | bytes[2 * i + 1] << 8) : 0;
        if (i == count || c == L'\n') {
            if (has_hash) {
                if (entries.size() < line_number)
                    break;  // a line without '#' came before: no more entries
                entries.push_back(line);
            }
            // A line without '#' leaves entries.size() equal to line_number, which ends the list:
            // in "first#01\n\nthird#03" the empty second line stops it at 1 entry.
            if (i == count || entries.size() <= line_number)
                break;
            ++line_number;
            line = {};
            has_hash = false;
            ended = false;
        } else if (c == L'#') {
            has_hash = true;
            line.hex.clear();
            // Clearing ended lets the hex be read after a CR inside the name, so "a\rb#01" gives
            // the name "a" and the hex "01".
            ended = false;
        } else if (c == L'\r' || c == 0) {
            ended = true;  // the rest of this piece is cut off
        } else if (!ended) {
            (has_hash ? line.hex : line.name) += c;
        }
    }
    return entries;
}

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// Up to limit bytes from the file; *more when bytes follow them.
std::vector<uint8_t> read_up_to(FILE* file, size_t limit, bool* more) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    while (bytes.size() < limit) {
        // Each pass reads at most 64 KiB and never past the limit.
        size_t n = std::fread(buffer, 1, std::min(sizeof buffer, limit - bytes.size()), file);
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    *more = false;
    // Only a read that filled the limit can hide more bytes; the byte peeked with fgetc is pushed
    // back so a later fread on the same FILE, as in load_hci_command_file, still gets it.
    if (bytes.size() == limit) {
        const int next = std::fgetc(file);
        *more = next != EOF;
        if (*more)
            std::ungetc(next, file);  // the rest is read on from it
    }
    return bytes;
}

// Counts the entries in text that continues the file after its listed part:
// each line with a '#' is one, up to the first line without.
class EntryCounter {
  public:
    // False once the list has ended.
    bool feed(const uint8_t* bytes, size_t n) {
        for (size_t i = 0; i < n && !ended_; ++i) {
            // A code unit can be split between two feed calls when fread returns an odd count, so
            // its low byte waits in low_ until the high byte comes.
            if (!odd_) {
                low_ = bytes[i];
                odd_ = true;
                continue;
            }
            odd_ = false;
            const wchar_t c = static_cast<wchar_t>(low_ | bytes[i] << 8);
            // CR needs no handling here: only whether a '#' came before the '\n' matters, and an
            // empty line ends the list.
            if (c == L'\n') {
                if (has_hash_)
                    ++count_;
                else
                    ended_ = true;
                has_hash_ = false;
            } else if (c == L'#') {
                has_hash_ = true;
            }
        }
        return !ended_;
    }
    // The count once the file has ended: a last line needs no line end.
    size_t finish() const { return count_ + (!ended_ && has_hash_ ? 1 : 0); }

  private:
    size_t count_ = 0;
    bool has_hash_ = false;
    bool ended_ = false;
    bool odd_ = false;
    uint8_t low_ = 0;
};

}  // namespace

std::optional<std::vector<uint8_t>> read_hci_command_file(const char* path) {
    FILE* opened = nullptr;
    uint64_t size = 0;
    // Anything but a regular file that opens for reading gives nullopt.
    if (platform::open_regular_file(path, &opened, &size) != platform::OpenForReading::opened)
        return std::nullopt;
    File file(opened, std::fclose);
    bool more = false;
    return read_up_to(file.get(), kHciCommandFileLimit, &more);
}

HciCommandFileLoad load_hci_command_file(const char* path) {
    HciCommandFileLoad load;
    FILE* opened = nullptr;
    uint64_t size = 0;
    platform::OpenFailure failure;
    switch (platform::open_regular_file(path, &opened, &size, &failure)) {
        case platform::OpenForReading::opened:
            break;
        case platform::OpenForReading::not_regular:
            load.problem = std::string(path) + " is " + failure.kind + ", not a file.";
            return load;
        case platform::OpenForReading::cannot_open:
            load.problem = failure.error == ENOENT ? std::string(path) + " does not exist."
                                                   : std::string(path) + " cannot be read: " +
                                                         platform::error_text(failure.error) + ".";
            return load;
    }
    File file(opened, std::fclose);
    // ok is set before reading, so an empty file still loads, with no entries.
    load.ok = true;
    bool more = false;
    std::vector<uint8_t> bytes = read_up_to(file.get(), kHciCommandFileLimit, &more);
    // With nothing past the limit the whole read is parsed, including a last line without a line
    // end.
    if (!more) {
        load.entries = parse_hci_command_file(bytes);
        return load;
    }
    // The file goes on: only whole lines are listed, and the line cut at the
    // limit is counted with the rest.
    size_t cut = 0;
    size_t lines = 0;
    // Steps over whole code units only, so a 0x0A byte that is the high half of another unit is
    // not taken for a line end; cut ends up just past the last '\n' unit and lines counts every
    // one. With 32-byte lines and the 1048576-byte limit, cut is the limit and rest is empty.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        if (bytes[i] == '\n' && bytes[i + 1] == 0) {
            cut = i + 2;
            ++lines;
        }
    }
    std::vector<uint8_t> rest(bytes.begin() + static_cast<ptrdiff_t>(cut), bytes.end());
    bytes.resize(cut);
    load.entries = parse_hci_command_file(bytes);
    if (load.entries.size() < lines)  // a line without '#' ended the list
        return load;
    EntryCounter counter;
    // The part of the line cut at the limit is fed first, so a '#' in it counts together with the
    // bytes read on from the file.
    bool going = counter.feed(rest.data(), rest.size());
    size_t scanned = 0;
    uint8_t buffer[65536];
    while (going) {
        // scanned counts only bytes read after the first limit, so counting stops once 64 times
        // the limit has been scanned beyond it.
        if (scanned >= kHciCommandFileCountLimit) {
            load.dropped_at_least = true;
            break;
        }
        size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        if (n == 0)
            break;
        scanned += n;
        going = counter.feed(buffer, n);
    }
    // finish adds the open last line when it holds a '#': two counted lines followed by an unended
    // "long#" give 3.
    load.dropped = counter.finish();
    return load;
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
    // Only U+0020 counts as a blank, and digits must come in adjacent pairs, so "1 2" and "012"
    // fail; an empty or all-blank text gives an empty packet.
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
    // Byte 2 is the parameter length and must equal the bytes after the header exactly; since it
    // holds at most 255, no packet over 258 bytes passes.
    return packet.size() >= kHeader && packet[2] == packet.size() - kHeader;
}
