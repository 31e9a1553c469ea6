/*
 * Turns HCI events and sent commands into the text lines the window shows. Names come from the
 * window's own short event table, a table of seven debug commands, or the codec's command names.
 * Parameters come from hci_decode_event and are printed as hex words. command_complete_lines
 * handles two answers itself: Read_Buffer_Size becomes readable lines, while Read_BD_ADDR fills
 * the caller's address string and adds no line.
 */
#include "chat/hci_display.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "packets/hci_command_table.h"
#include "packets/hci_decode.h"
#include "packets/hci_pdu.h"
#include "packets/hci_types.h"
#include "runtime/wide.h"

namespace {

constexpr uint16_t kReadBufferSize = 0x1005;
constexpr uint16_t kReadBdAddr = 0x1009;

struct EventName {
    uint8_t code;
    const char* name;
};

// The window's own short names; the codec's names are longer.
constexpr EventName kEventNames[] = {
    {0x01, "Inquiry Complete"},
    {0x02, "Inquiry Result"},
    {0x03, "Conn Complete"},
    {0x04, "Conn Request"},
    {0x05, "Disconnect Complete"},
    {0x06, "Auth Complete"},
    {0x07, "Remote Name Req Complete"},
    {0x08, "Encryption Change"},
    {0x09, "Change Conn Link Key Complete"},
    {0x0A, "Master Link Key Complete"},
    {0x0B, "Read Rem Supp Features Complete"},
    {0x0C, "Read Remote Ver Info Complete"},
    {0x0D, "Qos Setup Complete"},
    {0x0E, "Command Complete"},
    {0x0F, "Command Status"},
    {0x10, "Hardware Error"},
    {0x11, "Flush Occurred"},
    {0x12, "Role Change"},
    {0x14, "Mode Change"},
    {0x15, "Return Link Keys"},
    {0x16, "Pin Code Req"},
    {0x17, "Link Key Req"},
    {0x18, "Link Key Notification"},
    {0x19, "Loopback Command"},
    {0x1A, "Data Buffer Overflow"},
    {0x1B, "Max Slots Change"},
    {0x1C, "Read Clock Offset Complete"},
    {0x1D, "Conn Packet Type Changed"},
    {0x1E, "Qos Violation"},
    {0x1F, "Page Scan Mode Change"},
    {0x20, "Page Scan Rep Mode Change"},
    {0x39, "Hci Max Event Opcode"},
};

// The chip's debug commands, opcodes 0x0001 to 0x0007; the codec builds none.
constexpr const char* kDebugCommands[] = {
    "hci_debug_stats", "hci_debug_stats_acl", "hci_debug_stats_sco", "hci_debug_mem",
    "hci_debug_rand",  "hci_debug_key",       "hci_debug_sres",
};

// The event's decoded words: [0] the count, [1] the code, then the parameters;
// empty when the decoder refuses it.
std::vector<int> decode(const HciEventPdu& event) {
    // The decoder is offered at least 5 words, or one per event byte, with that room stated in
    // word 0; a negative return leaves the vector empty.
    std::vector<int> words(std::max<size_t>(5, event.size()));
    words[0] = static_cast<int>(words.size());
    int status = 0;
    int n = hci_decode_event(event, words.data(), &status);
    words.resize(static_cast<size_t>(std::max(n, 0)));
    return words;
}

void append_words(std::string& line, const std::vector<int>& words, size_t from) {
    char word[16];
    line += "Parameters: ";
    for (size_t i = from; i < words.size(); ++i) {
        // Each word is printed as at least four lowercase hex digits between spaces; the cast to
        // uint32_t keeps a negative word to 8 digits, which fits the 16-byte buffer.
        std::snprintf(word, sizeof word, " %04lx ",
                      static_cast<unsigned long>(static_cast<uint32_t>(words[i])));
        line += word;
    }
}

}  // namespace

// Linear search; an unknown code gives the empty string, not null.
const char* hci_event_display_name(int code) {
    for (const auto& row : kEventNames)
        if (row.code == code)
            return row.name;
    return "";
}

const char* hci_command_display_name(int opcode) {
    // Opcodes 1 to 7 take the debug names before the codec is asked; a value outside 16 bits gives
    // null.
    if (opcode >= 1 && opcode <= 7)
        return kDebugCommands[opcode - 1];
    if (opcode < 0 || opcode > 0xFFFF)
        return nullptr;
    return hci_command_name(static_cast<uint16_t>(opcode));
}

void load_hci_command_name(int opcode, std::wstring& text) {
    // With no name found, text is left as it was.
    if (const char* name = hci_command_display_name(opcode))
        text = widen_cstring(name);
}

std::string hci_event_line(int code, const HciEventPdu& event) {
    char head[96];
    std::snprintf(head, sizeof head, "HCI Event: %s  Event Code: %02x  ",
                  hci_event_display_name(code), event.event_code());
    std::string line = head;
    // Parameters are added only when the event has bytes past its code and length, printed from
    // decoded word 2 on.
    if (event.size() > 2)
        append_words(line, decode(event), 2);
    return line;
}

std::string sent_command_line(const int32_t* words, int words_held) {
    std::string line = "Send HCI Command: ";
    // Fewer than two words hold no opcode, so only the prefix is returned.
    if (!words || words_held < 2)
        return line;
    const char* name = hci_command_display_name(words[1]);
    line += name ? name : "";
    line += "   ";
    // Only the low 16 bits of word 0 count, capped at words_held: a word 0 of 0x10005 with 300
    // words held prints 5 words, count and opcode included.
    int count = std::min(static_cast<int>(words[0] & 0xFFFF), words_held);
    char word[16];
    for (int i = 0; i < count; ++i) {
        std::snprintf(word, sizeof word, " 0x%x ", static_cast<unsigned>(words[i]));
        line += word;
    }
    return line;
}

std::vector<std::string> command_complete_lines(int opcode, const HciEventPdu& event,
                                                std::string* address) {
    char text[160];
    // The status is byte 5, after the event code, length, command credit and the two opcode bytes.
    const uint8_t status = event.get_u8(5);
    if (opcode == kReadBufferSize) {
        std::snprintf(text, sizeof text, "hci_read_buffer_size: Status: %d", status);
        std::vector<std::string> lines{text};
        if (status == 0) {
            // Low byte first: bytes 0x00 0x04 at offset 6 give 1024.
            auto u16 = [&](uint32_t at) { return event.get_u8(at) | event.get_u8(at + 1) << 8; };
            std::snprintf(text, sizeof text, "ACL Packet Length: %03d   Total Packets: %03d",
                          u16(6), u16(9));
            lines.emplace_back(text);
            // The SCO length is the single byte at 8, between the ACL length at 6 and the ACL
            // total at 9, and the SCO total follows at 11.
            std::snprintf(text, sizeof text, "SCO Packet Length: %03d   Total Packets: %03d",
                          event.get_u8(8), u16(11));
            lines.emplace_back(text);
        }
        return lines;
    }
    if (opcode == kReadBdAddr) {
        // Bytes 6 to 11 hold the address, so 12 bytes are needed; a failed status leaves *address
        // as it was.
        if (status == 0 && event.size() >= 12) {
            uint8_t bytes[6];
            event.copy_out(bytes, 6, 6);
            char formatted[BdAddr::kFormatSize];
            BdAddr::from_bytes(bytes).format(formatted);
            *address = formatted;
        }
        return {};
    }
    const char* name = hci_command_display_name(opcode);
    std::snprintf(text, sizeof text,
                  "HCI Command Complete: %s  Event Code: %02x  NoHCICmdPkts: %02x  OpCode: %04x  ",
                  name ? name : "", event.event_code(), event.get_u8(2),
                  event.get_u8(3) | event.get_u8(4) << 8);
    std::string line = text;
    std::vector<int> words = decode(event);
    // Decoded words 0 to 3 are not printed; the listed parameters start at word 4.
    if (words.size() > 4)
        append_words(line, words, 4);
    return {line};
}
