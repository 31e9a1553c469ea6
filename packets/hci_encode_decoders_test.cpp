// Encodes every command we can build, writes the packets to a btsnoop file
// and has two decoders that we did not write read them back: BlueZ's btmon
// and Wireshark's tshark. Their view of each packet is compared with what
// the HciIntArray said.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "packets/hci_command_cases.h"
#include "packets/hci_encode.h"

namespace {

namespace fs = std::filesystem;

// One field that a decoder should find: `size` bytes at packet offset `pos`.
struct Slot {
    uint16_t pos;
    uint16_t size;
    HciParamKind kind;
    uint32_t value;              // numbers
    std::vector<uint8_t> bytes;  // addresses and byte strings, wire order
};

struct Sample {
    std::string what;
    std::vector<int32_t> array;
    std::vector<uint8_t> packet;
    std::vector<Slot> slots;
};

uint32_t masked(int32_t v, uint16_t width) {
    const auto u = static_cast<uint32_t>(v);
    return width >= 4 ? u : u & ((1u << (8 * width)) - 1);
}

std::vector<uint8_t> addr_bytes(const int32_t* p) {
    const auto lap = static_cast<uint32_t>(p[0]);
    return {static_cast<uint8_t>(lap),       static_cast<uint8_t>(lap >> 8),
            static_cast<uint8_t>(lap >> 16), static_cast<uint8_t>(p[1]),
            static_cast<uint8_t>(p[2]),      static_cast<uint8_t>(p[2] >> 8)};
}

// Where the array's integers must land, by the command layouts. Fixed-shape
// commands walk their table row; the others are written out in the cases.
std::vector<Slot> fixed_slots(const HciCommandLayout& row, const std::vector<int32_t>& array,
                              const std::vector<uint8_t>& packet) {
    std::vector<Slot> slots;
    size_t at = 2;
    for (int i = 0; i < row.param_count; ++i) {
        const HciParam& p = row.params[i];
        const uint16_t pos = row.param_pos(i);
        const uint16_t width = hci_param_width(p.kind);
        switch (p.kind) {
            case HciParamKind::U8:
            case HciParamKind::U16:
            case HciParamKind::U24:
            case HciParamKind::U32:
                slots.push_back({pos, width, p.kind, masked(array[at], width), {}});
                ++at;
                break;
            case HciParamKind::BdAddr:
                slots.push_back({pos, 6, p.kind, 0, addr_bytes(&array[at])});
                at += 3;
                break;
            default: {
                // Byte strings as the packet holds them; the known-good table
                // has already checked them against the array.
                const uint16_t n = p.kind == HciParamKind::Payload
                                       ? static_cast<uint16_t>(packet.size() - pos)
                                       : width;
                slots.push_back(
                    {pos, n, p.kind, 0,
                     std::vector<uint8_t>(packet.begin() + pos, packet.begin() + pos + n)});
                at = array.size();
                break;
            }
        }
    }
    return slots;
}

Slot num(uint16_t pos, uint16_t size, uint32_t value) {
    const HciParamKind k[] = {HciParamKind::U8, HciParamKind::U8, HciParamKind::U16,
                              HciParamKind::U24, HciParamKind::U32};
    return {pos, size, k[size], value, {}};
}

Slot address(uint16_t pos, uint32_t lap, uint8_t uap, uint16_t nap) {
    const int32_t p[3] = {static_cast<int32_t>(lap), uap, nap};
    return {pos, 6, HciParamKind::BdAddr, 0, addr_bytes(p)};
}

Slot key(uint16_t pos) {
    std::vector<uint8_t> k;
    for (uint8_t b = 0x10; b < 0x20; ++b)
        k.push_back(b);
    return {pos, 16, HciParamKind::LinkKey, 0, k};
}

#define ADDR 0x123456, 0x9A, 0x5678
#define KEY \
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F

std::vector<Sample> samples() {
    std::vector<Sample> out;
    auto add = [&](const std::string& what, const std::vector<int32_t>& ints,
                   std::vector<Slot> slots) {
        Sample s{what, hci_case_array(ints), {}, std::move(slots)};
        auto cmd = hci_encode_command(s.array.data());
        if (!cmd) {
            ADD_FAILURE() << what << ": no packet";
            return;
        }
        s.packet.assign(cmd->data(), cmd->data() + cmd->size());
        const HciCommandLayout& row = *hci_command_layout(cmd->opcode());
        if (s.slots.empty() && row.shape == HciCommandShape::Fixed)
            s.slots = fixed_slots(row, s.array, s.packet);
        if (s.slots.empty() && row.shape == HciCommandShape::Vendor)
            s.slots = fixed_slots(row, s.array, s.packet);
        out.push_back(std::move(s));
    };
    for (const HciCommandCase& c : hci_command_cases()) {
        switch (hci_command_layout(static_cast<uint16_t>(c.ints[0]))->shape) {
            case HciCommandShape::Fixed:
            case HciCommandShape::Vendor:
                add(c.what, c.ints, {});
                break;
            default:
                break;  // below, with their layouts written out
        }
    }
    add("Set Event Filter: clear", {0x0C05, 0}, {num(3, 1, 0)});
    add("Set Event Filter: inquiry, any", {0x0C05, 1, 0}, {num(3, 1, 1), num(4, 1, 0)});
    add("Set Event Filter: inquiry, class", {0x0C05, 1, 1, 0x5A020C, 0xFFFF00},
        {num(3, 1, 1), num(4, 1, 1), num(5, 3, 0x5A020C), num(8, 3, 0xFFFF00)});
    add("Set Event Filter: inquiry, address", {0x0C05, 1, 2, ADDR},
        {num(3, 1, 1), num(4, 1, 2), address(5, 0x123456, 0x9A, 0x5678)});
    add("Set Event Filter: connection, any", {0x0C05, 2, 0, 2},
        {num(3, 1, 2), num(4, 1, 0), num(5, 1, 2)});
    add("Set Event Filter: connection, class", {0x0C05, 2, 1, 0x5A020C, 0xFFFF00, 3},
        {num(3, 1, 2), num(4, 1, 1), num(5, 3, 0x5A020C), num(8, 3, 0xFFFF00), num(11, 1, 3)});
    add("Set Event Filter: connection, address", {0x0C05, 2, 2, ADDR, 1},
        {num(3, 1, 2), num(4, 1, 2), address(5, 0x123456, 0x9A, 0x5678), num(11, 1, 1)});
    add("Write Stored Link Key", {0x0C11, 2, ADDR, KEY, 0x111111, 0x22, 0x3333, KEY},
        {num(3, 1, 2), address(4, 0x123456, 0x9A, 0x5678), key(10),
         address(26, 0x111111, 0x22, 0x3333), key(32)});
    add("Host Number Of Completed Packets", {0x0C35, 2, 0x0ABC, 3, 0x0ABD, 1},
        {num(3, 1, 2), num(4, 2, 0x0ABC), num(6, 2, 3), num(8, 2, 0x0ABD), num(10, 2, 1)});
    add("Write Current IAC LAP", {0x0C3A, 2, 0x9E8B33, 0x9E8B00},
        {num(3, 1, 2), num(4, 3, 0x9E8B33), num(7, 3, 0x9E8B00)});
    return out;
}

#undef ADDR
#undef KEY

void put_be32(std::ofstream& f, uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    f.write(b, 4);
}

// btsnoop version 1 with H4 framing: each record is the packet type byte
// (1, command) and the command.
void write_btsnoop(const fs::path& file, const std::vector<Sample>& samples) {
    std::ofstream f(file, std::ios::binary);
    f.write("btsnoop\0", 8);
    put_be32(f, 1);
    put_be32(f, 1002);
    for (const Sample& s : samples) {
        const auto n = static_cast<uint32_t>(s.packet.size() + 1);
        put_be32(f, n);
        put_be32(f, n);
        put_be32(f, 2);  // sent, command
        put_be32(f, 0);
        put_be32(f, 0x00E03AB4);  // 2000-01-01 in microseconds since year 0
        put_be32(f, 0x4A676000);
        f.put(1);
        f.write(reinterpret_cast<const char*>(s.packet.data()),
                static_cast<std::streamsize>(s.packet.size()));
    }
}

bool have(const char* tool) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string hex_bytes(const std::vector<uint8_t>& v, const char* sep) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", v[i]);
        if (i)
            s += sep;
        s += b;
    }
    return s;
}

std::string addr_text(const std::vector<uint8_t>& b, bool upper) {
    char s[18];
    std::snprintf(s, sizeof s,
                  upper ? "%02X:%02X:%02X:%02X:%02X:%02X" : "%02x:%02x:%02x:%02x:%02x:%02x", b[5],
                  b[4], b[3], b[2], b[1], b[0]);
    return s;
}

// What a decoder said about one packet, and where it differs from us.
struct Report {
    std::map<size_t, std::vector<std::string>> notes;  // by sample index
    void note(size_t i, const std::string& text) { notes[i].push_back(text); }
};

// ---- btmon ----

struct BtmonPacket {
    std::string name;
    uint16_t opcode = 0;
    unsigned plen = 0;
    std::string body;
};

std::vector<BtmonPacket> parse_btmon(const std::string& text) {
    std::vector<BtmonPacket> out;
    static const std::regex head(
        R"(^< HCI Command: (.*?) \(0x([0-9a-f]{2})\|0x([0-9a-f]{4})\) plen (\d+))");
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, head)) {
            BtmonPacket p;
            p.name = m[1];
            p.opcode = static_cast<uint16_t>((std::stoul(m[2], nullptr, 16) << 10) |
                                             std::stoul(m[3], nullptr, 16));
            p.plen = static_cast<unsigned>(std::stoul(m[4]));
            out.push_back(p);
        } else if (!out.empty() && !line.empty() && line[0] == ' ') {
            out.back().body += line + "\n";
        }
    }
    return out;
}

// The printable runs of four or more characters in some bytes.
std::vector<std::string> text_runs(const std::vector<uint8_t>& bytes) {
    std::vector<std::string> runs;
    std::string cur;
    for (size_t i = 0; i <= bytes.size(); ++i) {
        if (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] < 0x7F) {
            cur += static_cast<char>(bytes[i]);
            continue;
        }
        if (cur.size() >= 4)
            runs.push_back(cur);
        cur.clear();
    }
    return runs;
}

// Whether btmon's text for a packet shows a number, in any of the forms it uses.
bool btmon_shows(const std::string& body, const Slot& s) {
    auto has = [&](const std::string& t) { return body.find(t) != std::string::npos; };
    char b[32];
    switch (s.kind) {
        case HciParamKind::BdAddr:
            return has(addr_text(s.bytes, true));
        case HciParamKind::U8:
        case HciParamKind::U16:
        case HciParamKind::U24:
        case HciParamKind::U32: {
            std::snprintf(b, sizeof b, "0x%0*x", 2 * s.size, s.value);
            if (has(b))
                return true;
            std::snprintf(b, sizeof b, ": %u", s.value);
            if (has(std::string(b) + "\n") || has(std::string(b) + " "))
                return true;
            std::snprintf(b, sizeof b, "(0x%02x)", s.value);
            return has(b);
        }
        case HciParamKind::EventMask: {
            // One 64-bit number.
            const std::vector<uint8_t> r(s.bytes.rbegin(), s.bytes.rend());
            return has("0x" + hex_bytes(r, ""));
        }
        default: {
            // Other byte strings: one hex run, or their text where btmon
            // shows names and PIN codes as text.
            if (has(hex_bytes(s.bytes, "")) || has(hex_bytes(s.bytes, " ")))
                return true;
            const std::vector<std::string> runs = text_runs(s.bytes);
            if (runs.empty())
                return false;
            for (const std::string& t : runs)
                if (!has(t))
                    return false;
            return true;
        }
    }
}

void compare_btmon(const std::vector<Sample>& samples, const std::vector<BtmonPacket>& packets,
                   Report& r) {
    ASSERT_EQ(packets.size(), samples.size()) << "btmon shows every packet";
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        const BtmonPacket& p = packets[i];
        const uint16_t opcode = static_cast<uint16_t>(s.packet[0] | s.packet[1] << 8);
        EXPECT_EQ(p.opcode, opcode) << s.what;
        EXPECT_EQ(p.plen, s.packet.size() - 3) << s.what;
        if (p.name == "Unknown") {
            r.note(i, "btmon: unknown command");
            continue;
        }
        if (p.body.find("invalid packet size") != std::string::npos) {
            r.note(i, "btmon: invalid packet size");
            continue;
        }
        for (const Slot& slot : s.slots)
            if (!btmon_shows(p.body, slot)) {
                char b[64];
                std::snprintf(b, sizeof b, "btmon: does not show the %u-byte value at %u",
                              slot.size, slot.pos);
                r.note(i, b);
            }
    }
}

// ---- tshark ----

struct Field {
    std::string name, show, value;
    std::string raw;  // the bytes under the field, for bit fields too
    int pos = 0, size = 0;
    bool bits = false;  // a bit field of the bytes at pos
};

struct TsharkPacket {
    std::vector<Field> fields;
};

std::string attr(const std::string& line, const char* name) {
    const std::string key = std::string(" ") + name + "=\"";
    const size_t a = line.find(key);
    if (a == std::string::npos)
        return {};
    const size_t b = line.find('"', a + key.size());
    return line.substr(a + key.size(), b - a - key.size());
}

std::vector<TsharkPacket> parse_pdml(const std::string& text) {
    std::vector<TsharkPacket> out;
    std::istringstream in(text);
    std::string line;
    bool in_cmd = false;
    while (std::getline(in, line)) {
        if (line.find("<packet>") != std::string::npos)
            out.emplace_back();
        if (line.find("<proto name=\"bthci_cmd\"") != std::string::npos)
            in_cmd = true;
        if (in_cmd && line.find("</proto>") != std::string::npos &&
            line.find("<field") == std::string::npos)
            in_cmd = false;
        if (!in_cmd || out.empty() || line.find("<field") == std::string::npos)
            continue;
        Field f;
        f.name = attr(line, "name");
        f.show = attr(line, "show");
        f.value = attr(line, "value");
        f.raw = attr(line, "unmaskedvalue");
        f.bits = !f.raw.empty();
        if (!f.bits)
            f.raw = f.value;
        const std::string pos = attr(line, "pos"), size = attr(line, "size");
        f.pos = pos.empty() ? -1 : std::stoi(pos);
        f.size = size.empty() ? -1 : std::stoi(size);
        out.back().fields.push_back(f);
    }
    return out;
}

bool parse_number(const std::string& text, uint32_t& v) {
    if (text.empty())
        return false;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text.c_str(), &end, 0);
    if (*end)
        return false;
    v = static_cast<uint32_t>(n);
    return true;
}

// Whether tshark has a field exactly over the slot that holds its value.
// Byte strings may also be covered by consecutive smaller fields, and a
// field that tshark shows without a value counts by its bounds.
bool tshark_agrees(const TsharkPacket& p, const Slot& s, std::string& seen) {
    const int pos = s.pos + 1;  // after the H4 packet type
    const bool is_bytes = s.kind != HciParamKind::BdAddr && s.kind != HciParamKind::U8 &&
                          s.kind != HciParamKind::U16 && s.kind != HciParamKind::U24 &&
                          s.kind != HciParamKind::U32;
    for (const Field& f : p.fields) {
        if (f.pos != pos)
            continue;
        if (f.size != s.size) {
            seen += " " + f.name + "[" + std::to_string(f.size) + "]";
            continue;
        }
        uint32_t v;
        if (s.kind == HciParamKind::BdAddr) {
            if (f.show.rfind(addr_text(s.bytes, false), 0) == 0)
                return true;
        } else if (!is_bytes) {
            if (parse_number(f.show, v) && v == s.value)
                return true;
            if (f.bits)
                return true;  // a bit field over the same bytes
        } else if (f.value == hex_bytes(s.bytes, "") || f.value.empty()) {
            return true;
        }
        seen += " " + f.name + "=" + f.show;
    }
    if (!is_bytes)
        return false;
    std::string joined;
    int at = pos;
    while (at < pos + s.size) {
        const Field* next = nullptr;
        for (const Field& f : p.fields)
            if (f.pos == at && f.size > 0 && f.size <= pos + s.size - at &&
                static_cast<int>(f.raw.size()) == 2 * f.size) {
                next = &f;
                break;
            }
        if (!next)
            return false;
        joined += next->raw;
        at += next->size;
    }
    return joined == hex_bytes(s.bytes, "");
}

void compare_tshark(const std::vector<Sample>& samples, const std::vector<TsharkPacket>& packets,
                    Report& r) {
    ASSERT_EQ(packets.size(), samples.size()) << "tshark shows every packet";
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        const TsharkPacket& p = packets[i];
        const uint16_t opcode = static_cast<uint16_t>(s.packet[0] | s.packet[1] << 8);
        bool unknown = false;
        for (const Field& f : p.fields) {
            uint32_t v;
            if (f.name == "bthci_cmd.opcode") {
                EXPECT_TRUE(parse_number(f.show, v) && v == opcode) << s.what << ": " << f.show;
            }
            if (f.name == "bthci_cmd.param_length") {
                EXPECT_TRUE(parse_number(f.show, v) && v == s.packet.size() - 3) << s.what;
            }
            if (f.name.rfind("bthci_cmd.expert.", 0) == 0 || f.name == "_ws.malformed") {
                r.note(i, "tshark: " + f.name);
                if (f.name == "bthci_cmd.expert.command.unknown_command")
                    unknown = true;
            }
        }
        if (unknown)
            continue;
        for (const Slot& slot : s.slots) {
            std::string seen;
            if (!tshark_agrees(p, slot, seen)) {
                char b[64];
                std::snprintf(b, sizeof b, "tshark: no matching %u-byte field at %u;", slot.size,
                              slot.pos);
                r.note(i, b + (seen.empty() ? std::string(" nothing there") : seen));
            }
        }
    }
}

// Where a decoder and our packets differ, and why. Each entry was settled
// against the Bluetooth Core layouts; anything else fails the test.
const std::map<uint16_t, std::vector<std::string>>& known_differences() {
    // The chip's own commands: no Bluetooth Core opcode, so neither decoder
    // knows their parameters (opcode and length still agree).
    static const std::vector<std::string> chip = {
        "btmon: unknown command", "tshark: bthci_cmd.expert.command.unknown_command"};
    static const std::map<uint16_t, std::vector<std::string>> known = {
        {0x0421, chip},
        {0x0422, chip},
        {0x0423, chip},
        {0x0424, chip},
        {0x0425, chip},
        {0x0426, chip},
        {0x0427, chip},
        {0x0C4A, chip},
        {0x0C4B, chip},
        {0x0C4C, chip},
        {0x0C4D, chip},
        {0x0C4E, chip},
        {0x0C4F, chip},
        {0x0C50, chip},
        // The tunnel's descriptor and payload are ours alone; both decoders
        // show the parameters as plain bytes.
        {0xFC00, {"btmon: does not show", "tshark: no matching"}},
        // btmon names the filter and condition types and dumps the condition
        // as bytes; tshark decodes every condition field as we lay it out.
        {0x0C05, {"btmon: does not show"}},
        // btmon decodes the key count and dumps the entries; tshark decodes
        // each address and key where we put them.
        {0x0C11, {"btmon: does not show"}},
        // btmon decodes the first handle and count only; tshark reads every
        // pair, interleaved as we write them.
        {0x0C35, {"btmon: does not show"}},
        // tshark takes Write Page Scan Mode for a command without
        // parameters. Core 1.1 gives it one byte, Page_Scan_Mode, which is
        // what we send and what btmon decodes.
        {0x0C3E, {"tshark: bthci_cmd.expert.parameter.unexpected"}},
    };
    return known;
}

class TempDir {
  public:
    TempDir() {
        std::string t = (fs::temp_directory_path() / "hci-decoders-XXXXXX").string();
        if (mkdtemp(t.data()))
            path_ = t;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

}  // namespace

TEST(HciEncodeDecoders, BtmonAndTsharkReadWhatTheArraysSaid) {
    const bool btmon = have("btmon"), tshark = have("tshark");
    if (!btmon && !tshark)
        GTEST_SKIP() << "neither btmon nor tshark is installed";
    const std::vector<Sample> all = samples();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path file = dir.path() / "commands.btsnoop";
    write_btsnoop(file, all);

    Report report;
    if (btmon)
        compare_btmon(
            all, parse_btmon(run("timeout 60 btmon --no-pager -r '" + file.string() + "' 2>&1")),
            report);
    if (tshark)
        compare_tshark(
            all,
            parse_pdml(run("timeout 120 tshark -n -r '" + file.string() + "' -T pdml 2>/dev/null")),
            report);

    const auto& known = known_differences();
    for (const auto& [i, notes] : report.notes) {
        const Sample& s = all[i];
        const uint16_t opcode = static_cast<uint16_t>(s.packet[0] | s.packet[1] << 8);
        auto k = known.find(opcode);
        for (const std::string& n : notes) {
            bool expected = false;
            if (k != known.end())
                for (const std::string& prefix : k->second)
                    if (n.rfind(prefix, 0) == 0)
                        expected = true;
            char op[8];
            std::snprintf(op, sizeof op, "%04X", opcode);
            if (expected)
                std::printf("known: %s %s: %s\n", op, s.what.c_str(), n.c_str());
            else
                ADD_FAILURE() << op << " " << s.what << ": " << n;
        }
    }
}
