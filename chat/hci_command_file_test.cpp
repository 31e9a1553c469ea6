#include "chat/hci_command_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> utf16(const std::wstring& text) {
    std::vector<uint8_t> bytes;
    for (wchar_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

std::vector<std::wstring> names(const std::vector<HciCommandEntry>& entries) {
    std::vector<std::wstring> out;
    for (const auto& e : entries)
        out.push_back(e.name);
    return out;
}

using Names = std::vector<std::wstring>;
using Bytes = std::vector<uint8_t>;

TEST(HciCommandFile, Lines) {
    struct Case {
        const wchar_t* text;
        Names names;
    } cases[] = {
        {L"first#01 02\nsecond#0A0b\nthird#", {L"first", L"second", L"third"}},
        {L"first#01\r\nsecond#02\r\n", {L"first", L"second"}},
        {L"first#01\n\nthird#03", {L"first"}},  // an empty line ends the list
        {L"first#01\nnohash\nthird#03", {L"first"}},
        {L"nohash\nsecond#02", {}},
        {L"", {}},
        {L"a\rb#01", {L"a"}},                 // a CR ends the name
        {L"\xFEFFname#01", {L"\xFEFFname"}},  // a byte-order mark is part of the name
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(parse_hci_command_file(utf16(c.text))), c.names) << c.text;
}

TEST(HciCommandFile, TheLastHashOfALineCountsAndAnOddByteIsDropped) {
    auto entries = parse_hci_command_file(utf16(L"x#01#02 03\r"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, L"x");
    EXPECT_EQ(entries[0].hex, L"02 03");
    Bytes odd = utf16(L"y#0102");
    odd.push_back('5');
    entries = parse_hci_command_file(odd);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].hex, L"0102");
}

TEST(HciCommandFile, HexPackets) {
    struct Case {
        const wchar_t* hex;
        bool good;
        Bytes bytes;
    } cases[] = {
        {L"01 02", true, {1, 2}},
        {L"0A0b", true, {0x0A, 0x0B}},
        {L"", true, {}},
        {L"   01   02   ", true, {1, 2}},
        {L"01 03 0c 00", true, {0x01, 0x03, 0x0C, 0x00}},
        {L"012", false, {}},
        {L"01\t02", false, {}},
        {L"0x01", false, {}},
        {L"1 2", false, {}},
        {L"zz", false, {}},
        {L"01 \x0660\x0661", false, {}},  // other digits are not hexadecimal
    };
    for (const auto& c : cases) {
        auto packet = parse_hex_packet(c.hex);
        EXPECT_EQ(packet.has_value(), c.good) << c.hex;
        if (packet) {
            EXPECT_EQ(*packet, c.bytes) << c.hex;
        }
    }
}

TEST(HciCommandFile, OnlyWholeCommandsAreCommands) {
    Bytes longest(3 + 255, 0);  // the longest there is
    longest[1] = 0xFC;
    longest[2] = 0xFF;
    struct Case {
        Bytes packet;
        bool command;
    } cases[] = {
        {{0x03, 0x0C, 0x00}, true},
        {{0x01, 0x04, 0x05, 0x33, 0x8B, 0x9E, 0x08, 0x00}, true},
        {{}, false},
        {{0x01}, false},
        {{0x03, 0x0C}, false},
        {{0x01, 0x10, 0x05}, false},              // claims 5, none follow
        {{0x09, 0x10, 0x00, 0xAA, 0xBB}, false},  // bytes behind the parameters
        {Bytes(300, 0xFF), false},                // longer than any command
        {longest, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_hci_command(c.packet), c.command) << c.packet.size();
}

TEST(HciCommandFile, ReadingIsBoundedAndRefusesWhatIsNoFile) {
    char dir[] = "/tmp/hci-command-file-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/parlet.hci";
    EXPECT_FALSE(read_hci_command_file(file.c_str()).has_value());
    {
        std::ofstream out(file, std::ios::binary);
        std::string big(kHciCommandFileLimit + 100, 'a');
        out << big;
    }
    auto bytes = read_hci_command_file(file.c_str());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), kHciCommandFileLimit);
    unlink(file.c_str());
    // A pipe would never end.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    EXPECT_FALSE(read_hci_command_file(file.c_str()).has_value());
    unlink(file.c_str());
    EXPECT_FALSE(read_hci_command_file(dir).has_value());
    rmdir(dir);
}

}  // namespace
