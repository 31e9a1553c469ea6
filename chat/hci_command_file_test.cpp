/*
 * Checks the command-file code against UTF-16LE text built in memory and against real files in a
 * temporary folder. The helpers encode wide strings low byte first and pull the names out of
 * parsed entries, and each table-driven test reports the failing case's text or size. The file
 * tests create a missing file, a folder, a FIFO, symbolic links, an unreadable file and files past
 * the read limit at one path. Each test removes what it made before it ends.
 */
#include "chat/hci_command_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Keeps only the low 16 bits of each wchar_t, low byte first, the layout the parser reads.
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

// A line without '#' stops the list even when later lines have one, and an empty text gives no
// entries.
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

// In "x#01#02 03\r" the second '#' clears "01" and the CR ends the hex. A lone byte added after
// "0102" cannot form a unit, so it is dropped rather than read as a digit.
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

// Each byte needs two adjacent hex digits: "012" leaves a lone digit, "1 2" splits a pair, and a
// tab, "0x" and Arabic-Indic digits are all refused.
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
    // 0xFF in the length byte with 255 parameter bytes after the three header bytes is the largest
    // length the byte can state, 258 bytes in all.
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

// The large file holds 100 bytes past the limit and exactly the limit comes back; the FIFO has no
// writer, and the temporary folder itself is refused too.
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

// Each kind of non-file is made at the same path in turn and removed before the next, and no case
// may list entries.
TEST(HciCommandFile, WhatIsNoFileIsNamedForWhatItIs) {
    char dir[] = "/tmp/hci-command-file-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/parlet.hci";
    auto problem = [&] {
        HciCommandFileLoad load = load_hci_command_file(file.c_str());
        EXPECT_TRUE(load.entries.empty());
        return load.ok ? std::string("ok") : load.problem;
    };
    EXPECT_EQ(problem(), file + " does not exist.");
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    EXPECT_EQ(problem(), file + " is a folder, not a file.");
    ASSERT_EQ(rmdir(file.c_str()), 0);
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);  // no writer: reading it would never end
    EXPECT_EQ(problem(), file + " is a FIFO, not a file.");
    ASSERT_EQ(unlink(file.c_str()), 0);
    // The link is followed, so the device it points at is named, not the link.
    ASSERT_EQ(symlink("/dev/zero", file.c_str()), 0);
    EXPECT_EQ(problem(), file + " is a device, not a file.");
    ASSERT_EQ(unlink(file.c_str()), 0);
    // A link whose target is missing reads as a missing file.
    ASSERT_EQ(symlink("nowhere", file.c_str()), 0);
    EXPECT_EQ(problem(), file + " does not exist.");
    ASSERT_EQ(unlink(file.c_str()), 0);
    std::ofstream(file) << "x";
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    if (geteuid() != 0) {  // root reads it all the same
        EXPECT_EQ(problem(), file + " cannot be read: Permission denied.");
    }
    ASSERT_EQ(unlink(file.c_str()), 0);
    rmdir(dir);
}

TEST(HciCommandFile, EntriesPastTheLimitAreCountedNotListed) {
    char dir[] = "/tmp/hci-command-file-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/parlet.hci";
    // Lines of 16 characters, 32 bytes: 32768 of them fill the limit.
    auto line = [](size_t i) {
        wchar_t text[32];
        swprintf(text, 32, L"n%05zu#03 0C 00\n", i);
        return std::wstring(text);
    };
    // The case arithmetic rests on this layout: "n00000#03 0C 00\n" is 1 + 5 + 1 + 8 + 1
    // characters.
    ASSERT_EQ(line(0).size() * 2, 32u);
    // 32768 lines of 32 bytes fill the 1048576-byte limit exactly.
    const size_t whole = kHciCommandFileLimit / 32;
    struct Case {
        const char* what;
        size_t lines;       // entry lines from the start
        std::wstring tail;  // then this
        size_t offset;      // characters before the first line
        size_t listed, dropped;
    } cases[] = {
        {"exactly the limit", whole, L"", 0, whole, 0},
        {"five lines more", whole + 5, L"", 0, whole, 5},
        {"a last line without its end", whole + 5, L"last#01", 0, whole, 6},
        {"a line cut at the limit", whole + 5, L"", 3, whole, 5},
        {"a line without '#' after the limit ends the list", whole + 5, L"plain\nn#01\n", 0, whole,
         5},
    };
    for (const Case& c : cases) {
        // With an offset the first line is "xxx#01\n", 14 bytes, so whole - 1 full lines after it
        // end 18 bytes short of the limit and the next line straddles it; of the whole + 5
        // entries, whole are listed and 5 are dropped.
        std::wstring text(c.offset, L'x');
        if (c.offset)
            text += L"#01\n";
        for (size_t i = c.offset ? 1 : 0; i < c.lines; ++i)
            text += line(i);
        text += c.tail;
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            // Each character is written low byte first, as utf16 does.
            for (wchar_t ch : text)
                out.put(static_cast<char>(ch)).put(static_cast<char>(ch >> 8));
        }
        HciCommandFileLoad load = load_hci_command_file(file.c_str());
        ASSERT_TRUE(load.ok) << c.what;
        EXPECT_EQ(load.entries.size(), c.listed) << c.what;
        EXPECT_EQ(load.dropped, c.dropped) << c.what;
        EXPECT_FALSE(load.dropped_at_least) << c.what;
        if (!load.entries.empty()) {
            EXPECT_EQ(load.entries.back().hex, L"03 0C 00") << c.what;  // never a cut line
        }
    }
    // A file that goes on and on is counted only so far.
    {
        std::wstring text;
        // whole + 2 full lines put two entries past the limit before the unended "long#".
        for (size_t i = 0; i < whole + 2; ++i)
            text += line(i);
        text += L"long#";
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (wchar_t ch : text)
            out.put(static_cast<char>(ch)).put(static_cast<char>(ch >> 8));
    }
    // The zero bytes run on well past the counting limit and form NUL units, which never end a
    // line, so "long#" stays open and the count stops at kHciCommandFileCountLimit with 3 and the
    // at-least flag.
    std::filesystem::resize_file(file, kHciCommandFileCountLimit + 4 * kHciCommandFileLimit);
    HciCommandFileLoad endless = load_hci_command_file(file.c_str());
    EXPECT_EQ(endless.entries.size(), whole);
    EXPECT_EQ(endless.dropped, 3u);
    EXPECT_TRUE(endless.dropped_at_least);
    // A line without '#' before the limit ends the list there: nothing after it counts.
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (wchar_t ch : std::wstring(L"a#01\nplain\n"))
            out.put(static_cast<char>(ch)).put(static_cast<char>(ch >> 8));
        // The zeros push the file past the limit so the cut path runs; "plain\n" is the second of
        // two line ends, so 1 entry against 2 lines returns before any counting.
        out << std::string(kHciCommandFileLimit, '\0');
    }
    HciCommandFileLoad load = load_hci_command_file(file.c_str());
    EXPECT_EQ(load.entries.size(), 1u);
    EXPECT_EQ(load.dropped, 0u);
    unlink(file.c_str());
    rmdir(dir);
}

}  // namespace
