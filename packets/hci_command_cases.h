/*
 * A table of command cases plus two helpers. Each case is an opcode with its parameters as
 * integers and the packet bytes those integers must give. hci_case_bytes expands a case's byte
 * text into bytes, and hci_case_array puts the element count in front of the integers to form the
 * encoder's input. Byte texts give the opcode low byte first, then the parameter length, then the
 * parameters with multi-byte fields little-endian: opcode 0x0406 becomes "06 04", and its three
 * parameter bytes "BC 0A 13" give the length 03. ADDR, KEY and NAME only shorten the integer lists
 * and are undefined after the table so they do not leak into files that include this header.
 */
#pragma once
// Known-good command packets for the encoder tests: an HciIntArray (without
// its count, which the tests add) and the bytes it must give. Expected bytes
// are written from the HCI command layouts, not from our command table.
//
// Byte text: hexadecimal bytes separated by blanks; "XX*N" is N bytes XX;
// "ADDR" is the address kAddr in wire order; "KEY" the bytes 10 to 1F.
#include <cstdint>
#include <string>
#include <vector>

// For example {0x0401, 0x9E8B33, 10, 8} must give 01 04 05 33 8B 9E 0A 08: the opcode low byte
// first, a length of 5, the three-byte integer low byte first, then one byte each for 10 and 8.
struct HciCommandCase {
    const char* what;
    std::vector<int32_t> ints;  // opcode, then the parameters
    // Each integer fills the width of its field in the command layout, whatever its value: 0x1F40
    // in Setup Synchronous Connection takes four bytes (40 1F 00 00), while the handle 0x0ABC
    // takes two (BC 0A).
    const char* bytes;          // nullptr: no packet
};

// An address as three integers: LAP, UAP, NAP.
#define ADDR 0x123456, 0x9A, 0x5678
// Sixteen integers, one per key byte, matching the bytes 10 to 1F that the KEY token stands for.
#define KEY \
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F
// Six characters that each become one byte, so the name appears in the bytes as 50 61 72 6C 65 74.
#define NAME 'P', 'a', 'r', 'l', 'e', 't'

// One case per command we can build.
inline const std::vector<HciCommandCase>& hci_command_cases() {
    // Built once on first call and kept for the program's life. Fixed-size fields are padded with
    // zeros in the byte texts. PIN Code Request Reply has length 0x17 = 23: six address bytes, one
    // PIN length and sixteen PIN bytes, four given and 00*12. Change Local Name has length 0xF8 =
    // 248: six name bytes then 00*242. Write Extended Inquiry Response has length 0xF1 = 241: the
    // byte 01, then 240 bytes made of 07 09, six name bytes and 00*232.
    static const std::vector<HciCommandCase> cases = {
        {"Inquiry", {0x0401, 0x9E8B33, 10, 8}, "01 04 05 33 8B 9E 0A 08"},
        {"Inquiry Cancel", {0x0402}, "02 04 00"},
        {"Periodic Inquiry Mode",
         {0x0403, 0x0800, 0x0600, 0x9E8B33, 5, 3},
         "03 04 09 00 08 00 06 33 8B 9E 05 03"},
        {"Exit Periodic Inquiry Mode", {0x0404}, "04 04 00"},
        {"Create Connection",
         {0x0405, ADDR, 0xCC18, 1, 2, 0x8123, 1},
         "05 04 0D ADDR 18 CC 01 02 23 81 01"},
        {"Disconnect", {0x0406, 0x0ABC, 0x13}, "06 04 03 BC 0A 13"},
        {"Add SCO Connection", {0x0407, 0x0ABC, 0x00A0}, "07 04 04 BC 0A A0 00"},
        {"Create Connection Cancel", {0x0408, ADDR}, "08 04 06 ADDR"},
        {"Accept Connection Request", {0x0409, ADDR, 1}, "09 04 07 ADDR 01"},
        {"Reject Connection Request", {0x040A, ADDR, 0x0F}, "0A 04 07 ADDR 0F"},
        {"Link Key Request Reply", {0x040B, ADDR, KEY}, "0B 04 16 ADDR KEY"},
        {"Link Key Request Negative Reply", {0x040C, ADDR}, "0C 04 06 ADDR"},
        {"PIN Code Request Reply",
         {0x040D, ADDR, 4, '1', '2', '3', '4'},
         "0D 04 17 ADDR 04 31 32 33 34 00*12"},
        {"PIN Code Request Negative Reply", {0x040E, ADDR}, "0E 04 06 ADDR"},
        {"Change Connection Packet Type", {0x040F, 0x0ABC, 0xCC18}, "0F 04 04 BC 0A 18 CC"},
        {"Authentication Requested", {0x0411, 0x0ABC}, "11 04 02 BC 0A"},
        {"Set Connection Encryption", {0x0413, 0x0ABC, 1}, "13 04 03 BC 0A 01"},
        {"Change Connection Link Key", {0x0415, 0x0ABC}, "15 04 02 BC 0A"},
        {"Master Link Key", {0x0417, 1}, "17 04 01 01"},
        {"Remote Name Request", {0x0419, ADDR, 2, 0, 0x8123}, "19 04 0A ADDR 02 00 23 81"},
        {"Remote Name Request Cancel", {0x041A, ADDR}, "1A 04 06 ADDR"},
        {"Read Remote Supported Features", {0x041B, 0x0ABC}, "1B 04 02 BC 0A"},
        {"Read Remote Extended Features", {0x041C, 0x0ABC, 1}, "1C 04 03 BC 0A 01"},
        {"Read Remote Version Information", {0x041D, 0x0ABC}, "1D 04 02 BC 0A"},
        {"Read Clock Offset", {0x041F, 0x0ABC}, "1F 04 02 BC 0A"},
        {"Read LMP Handle", {0x0420, 0x0ABC}, "20 04 02 BC 0A"},
        {"0x0421", {0x0421, 0x1234}, "21 04 02 34 12"},
        {"0x0422", {0x0422, 0x1234, ADDR}, "22 04 08 34 12 ADDR"},
        {"0x0423", {0x0423, 0x1234}, "23 04 02 34 12"},
        {"0x0424", {0x0424, 0x1234}, "24 04 02 34 12"},
        {"0x0425", {0x0425, 0x1234, ADDR}, "25 04 08 34 12 ADDR"},
        {"0x0426", {0x0426, ADDR, 0xABCDEF, 0x01, 0x0203}, "26 04 0C ADDR EF CD AB 01 03 02"},
        {"0x0427", {0x0427, ADDR}, "27 04 06 ADDR"},
        {"Setup Synchronous Connection",
         {0x0428, 0x0ABC, 0x1F40, 0x2EE0, 0x000A, 0x0060, 1, 0x003F},
         "28 04 11 BC 0A 40 1F 00 00 E0 2E 00 00 0A 00 60 00 01 3F 00"},
        {"Accept Synchronous Connection Request",
         {0x0429, ADDR, 0x1F40, 0x2EE0, 0x000A, 0x0060, 2, 0x003F},
         "29 04 15 ADDR 40 1F 00 00 E0 2E 00 00 0A 00 60 00 02 3F 00"},
        {"Reject Synchronous Connection Request", {0x042A, ADDR, 0x0D}, "2A 04 07 ADDR 0D"},
        {"Hold Mode", {0x0801, 0x0ABC, 0x0500, 0x0100}, "01 08 06 BC 0A 00 05 00 01"},
        {"Sniff Mode",
         {0x0803, 0x0ABC, 0x0800, 0x0400, 4, 1},
         "03 08 0A BC 0A 00 08 00 04 04 00 01 00"},
        {"Exit Sniff Mode", {0x0804, 0x0ABC}, "04 08 02 BC 0A"},
        {"Park State", {0x0805, 0x0ABC, 0x1000, 0x0800}, "05 08 06 BC 0A 00 10 00 08"},
        {"Exit Park State", {0x0806, 0x0ABC}, "06 08 02 BC 0A"},
        {"QoS Setup",
         {0x0807, 0x0ABC, 0, 1, 0x11223344, 0x22334455, 0x33445566, 0x44556677},
         "07 08 14 BC 0A 00 01 44 33 22 11 55 44 33 22 66 55 44 33 77 66 55 44"},
        {"Role Discovery", {0x0809, 0x0ABC}, "09 08 02 BC 0A"},
        {"Switch Role", {0x080B, ADDR, 1}, "0B 08 07 ADDR 01"},
        {"Read Link Policy Settings", {0x080C, 0x0ABC}, "0C 08 02 BC 0A"},
        {"Write Link Policy Settings", {0x080D, 0x0ABC, 0x0005}, "0D 08 04 BC 0A 05 00"},
        {"Read Default Link Policy Settings", {0x080E}, "0E 08 00"},
        {"Write Default Link Policy Settings", {0x080F, 0x000F}, "0F 08 02 0F 00"},
        {"Flow Specification",
         {0x0810, 0x0ABC, 0, 1, 2, 0x11223344, 0x22334455, 0x33445566, 0x44556677},
         "10 08 15 BC 0A 00 01 02 44 33 22 11 55 44 33 22 66 55 44 33 77 66 55 44"},
        {"Sniff Subrating",
         {0x0811, 0x0ABC, 0x0010, 0x0020, 0x0030},
         "11 08 08 BC 0A 10 00 20 00 30 00"},
        {"Set Event Mask",
         {0x0C01, 0xFF, 0xFF, 0xFB, 0xFF, 0x07, 0xF8, 0xBF, 0x3D},
         "01 0C 08 FF FF FB FF 07 F8 BF 3D"},
        {"Reset", {0x0C03}, "03 0C 00"},
        {"Set Event Filter",
         {0x0C05, 2, 1, 0x5A020C, 0xFFFFFF, 2},
         "05 0C 09 02 01 0C 02 5A FF FF FF 02"},
        {"Flush", {0x0C08, 0x0ABC}, "08 0C 02 BC 0A"},
        {"Read PIN Type", {0x0C09}, "09 0C 00"},
        {"Write PIN Type", {0x0C0A, 1}, "0A 0C 01 01"},
        {"Create New Unit Key", {0x0C0B}, "0B 0C 00"},
        {"Read Stored Link Key", {0x0C0D, ADDR, 1}, "0D 0C 07 ADDR 01"},
        {"Write Stored Link Key", {0x0C11, 1, ADDR, KEY}, "11 0C 17 01 ADDR KEY"},
        {"Delete Stored Link Key", {0x0C12, ADDR, 0}, "12 0C 07 ADDR 00"},
        {"Change Local Name", {0x0C13, NAME}, "13 0C F8 50 61 72 6C 65 74 00*242"},
        {"Read Local Name", {0x0C14}, "14 0C 00"},
        {"Read Connection Accept Timeout", {0x0C15}, "15 0C 00"},
        {"Write Connection Accept Timeout", {0x0C16, 0x1FA0}, "16 0C 02 A0 1F"},
        {"Read Page Timeout", {0x0C17}, "17 0C 00"},
        {"Write Page Timeout", {0x0C18, 0x2000}, "18 0C 02 00 20"},
        {"Read Scan Enable", {0x0C19}, "19 0C 00"},
        {"Write Scan Enable", {0x0C1A, 3}, "1A 0C 01 03"},
        {"Read Page Scan Activity", {0x0C1B}, "1B 0C 00"},
        {"Write Page Scan Activity", {0x0C1C, 0x0800, 0x0012}, "1C 0C 04 00 08 12 00"},
        {"Read Inquiry Scan Activity", {0x0C1D}, "1D 0C 00"},
        {"Write Inquiry Scan Activity", {0x0C1E, 0x1000, 0x0012}, "1E 0C 04 00 10 12 00"},
        {"Read Authentication Enable", {0x0C1F}, "1F 0C 00"},
        {"Write Authentication Enable", {0x0C20, 1}, "20 0C 01 01"},
        {"Read Encryption Mode", {0x0C21}, "21 0C 00"},
        {"Write Encryption Mode", {0x0C22, 1}, "22 0C 01 01"},
        {"Read Class of Device", {0x0C23}, "23 0C 00"},
        {"Write Class of Device", {0x0C24, 0x5A020C}, "24 0C 03 0C 02 5A"},
        {"Read Voice Setting", {0x0C25}, "25 0C 00"},
        {"Write Voice Setting", {0x0C26, 0x0060}, "26 0C 02 60 00"},
        {"Read Automatic Flush Timeout", {0x0C27, 0x0ABC}, "27 0C 02 BC 0A"},
        {"Write Automatic Flush Timeout", {0x0C28, 0x0ABC, 0x0100}, "28 0C 04 BC 0A 00 01"},
        {"Read Num Broadcast Retransmissions", {0x0C29}, "29 0C 00"},
        {"Write Num Broadcast Retransmissions", {0x0C2A, 5}, "2A 0C 01 05"},
        {"Read Hold Mode Activity", {0x0C2B}, "2B 0C 00"},
        {"Write Hold Mode Activity", {0x0C2C, 7}, "2C 0C 01 07"},
        {"Read Transmit Power Level", {0x0C2D, 0x0ABC, 1}, "2D 0C 03 BC 0A 01"},
        {"Read Synchronous Flow Control Enable", {0x0C2E}, "2E 0C 00"},
        {"Write Synchronous Flow Control Enable", {0x0C2F, 1}, "2F 0C 01 01"},
        {"Set Controller To Host Flow Control", {0x0C31, 1}, "31 0C 01 01"},
        {"Host Buffer Size",
         {0x0C33, 0x0153, 0x40, 0x0008, 0x0004},
         "33 0C 07 53 01 40 08 00 04 00"},
        {"Host Number Of Completed Packets",
         {0x0C35, 2, 0x0ABC, 3, 0x0ABD, 1},
         "35 0C 09 02 BC 0A 03 00 BD 0A 01 00"},
        {"Read Link Supervision Timeout", {0x0C36, 0x0ABC}, "36 0C 02 BC 0A"},
        {"Write Link Supervision Timeout", {0x0C37, 0x0ABC, 0x7D00}, "37 0C 04 BC 0A 00 7D"},
        {"Read Number Of Supported IAC", {0x0C38}, "38 0C 00"},
        {"Read Current IAC LAP", {0x0C39}, "39 0C 00"},
        {"Write Current IAC LAP", {0x0C3A, 2, 0x9E8B33, 0x9E8B00}, "3A 0C 07 02 33 8B 9E 00 8B 9E"},
        {"Read Page Scan Period Mode", {0x0C3B}, "3B 0C 00"},
        {"Write Page Scan Period Mode", {0x0C3C, 2}, "3C 0C 01 02"},
        {"Read Page Scan Mode", {0x0C3D}, "3D 0C 00"},
        {"Write Page Scan Mode", {0x0C3E, 3}, "3E 0C 01 03"},
        {"Set AFH Host Channel Classification",
         {0x0C3F, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0x79},
         "3F 0C 0A F0 F1 F2 F3 F4 F5 F6 F7 F8 79"},
        {"Read Inquiry Scan Type", {0x0C42}, "42 0C 00"},
        {"Write Inquiry Scan Type", {0x0C43, 1}, "43 0C 01 01"},
        {"Read Inquiry Mode", {0x0C44}, "44 0C 00"},
        {"Write Inquiry Mode", {0x0C45, 2}, "45 0C 01 02"},
        {"Read Page Scan Type", {0x0C46}, "46 0C 00"},
        {"Write Page Scan Type", {0x0C47, 1}, "47 0C 01 01"},
        {"Read AFH Channel Assessment Mode", {0x0C48}, "48 0C 00"},
        {"Write AFH Channel Assessment Mode", {0x0C49, 1}, "49 0C 01 01"},
        {"0x0C4A", {0x0C4A}, "4A 0C 00"},
        {"0x0C4B", {0x0C4B, 0x5A}, "4B 0C 01 5A"},
        {"0x0C4C", {0x0C4C}, "4C 0C 00"},
        {"0x0C4D", {0x0C4D, 0xA5}, "4D 0C 01 A5"},
        {"0x0C4E", {0x0C4E}, "4E 0C 00"},
        {"0x0C4F", {0x0C4F, 0x11223344, 0x5566}, "4F 0C 06 44 33 22 11 66 55"},
        {"0x0C50", {0x0C50, 0x7E}, "50 0C 01 7E"},
        {"Read Extended Inquiry Response", {0x0C51}, "51 0C 00"},
        {"Write Extended Inquiry Response",
         {0x0C52, 1, 0x07, 0x09, NAME},
         "52 0C F1 01 07 09 50 61 72 6C 65 74 00*232"},
        {"Read Local Version Information", {0x1001}, "01 10 00"},
        {"Read Local Supported Commands", {0x1002}, "02 10 00"},
        {"Read Local Supported Features", {0x1003}, "03 10 00"},
        {"Read Local Extended Features", {0x1004, 1}, "04 10 01 01"},
        {"Read Buffer Size", {0x1005}, "05 10 00"},
        {"Read Country Code", {0x1007}, "07 10 00"},
        {"Read BD_ADDR", {0x1009}, "09 10 00"},
        {"Read Failed Contact Counter", {0x1401, 0x0ABC}, "01 14 02 BC 0A"},
        {"Reset Failed Contact Counter", {0x1402, 0x0ABC}, "02 14 02 BC 0A"},
        {"Read Link Quality", {0x1403, 0x0ABC}, "03 14 02 BC 0A"},
        {"Read RSSI", {0x1405, 0x0ABC}, "05 14 02 BC 0A"},
        {"Read AFH Channel Map", {0x1406, 0x0ABC}, "06 14 02 BC 0A"},
        {"Read Clock", {0x1407, 0x0ABC, 1}, "07 14 03 BC 0A 01"},
        {"Read Loopback Mode", {0x1801}, "01 18 00"},
        {"Write Loopback Mode", {0x1802, 1}, "02 18 01 01"},
        {"Enable Device Under Test Mode", {0x1803}, "03 18 00"},
        {"Vendor", {0xFC00, 0x41, 0x99}, "00 FC 02 41 99"},
    };
    return cases;
}

#undef ADDR
#undef KEY
#undef NAME

// The bytes that a byte text describes.
inline std::vector<uint8_t> hci_case_bytes(const std::string& text) {
    // Tokens are separated by blanks, and each token adds one or more bytes.
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < text.size()) {
        // Runs of blanks are skipped one character at a time.
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // A token ends at the next blank or at the end of the text.
        size_t j = text.find(' ', i);
        if (j == std::string::npos)
            j = text.size();
        const std::string tok = text.substr(i, j - i);
        i = j;
        if (tok == "ADDR") {
            // The LAP 0x123456 low byte first, then the UAP 0x9A, then the NAP 0x5678 low byte
            // first, matching the integers of the ADDR macro.
            out.insert(out.end(), {0x56, 0x34, 0x12, 0x9A, 0x78, 0x56});
        } else if (tok == "KEY") {
            // The loop stops at 0x20, so b never wraps, giving the sixteen bytes 0x10 to 0x1F.
            for (uint8_t b = 0x10; b < 0x20; ++b)
                out.push_back(b);
        } else {
            // Without '*', substr(0, npos) takes the whole token as the byte and the count is 1.
            // With it, "00*12" gives the byte 0x00 twelve times, the count being decimal.
            const size_t star = tok.find('*');
            // A byte part that is not hexadecimal makes std::stoul throw.
            const auto byte = static_cast<uint8_t>(std::stoul(tok.substr(0, star), nullptr, 16));
            const size_t n = star == std::string::npos ? 1 : std::stoul(tok.substr(star + 1));
            out.insert(out.end(), n, byte);
        }
    }
    return out;
}

// The array with its count in front.
inline std::vector<int32_t> hci_case_array(const std::vector<int32_t>& ints) {
    std::vector<int32_t> a;
    a.reserve(ints.size() + 1);
    // The count includes itself: the four integers of Inquiry give the five-element array {5,
    // 0x0401, 0x9E8B33, 10, 8}.
    a.push_back(static_cast<int32_t>(ints.size() + 1));
    a.insert(a.end(), ints.begin(), ints.end());
    return a;
}
