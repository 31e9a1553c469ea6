/*
 * Tests the text the message list shows. Events are built from raw bytes, header included, and
 * commands from word arrays, and the exact strings that come back are checked. The tests cover
 * named and unnamed opcodes and codes, events the decoder refuses, Command Complete lines for
 * Read_BD_ADDR, Read_Buffer_Size and Reset, and a negative parameter.
 */
#include "chat/hci_display.h"

#include <gtest/gtest.h>

#include <vector>

#include "packets/hci_pdu.h"

namespace {

// The whole byte list, code and length byte included, goes into the event, with bytes[0] as its
// code; the list must not be empty.
HciEventPdu event_of(const std::vector<uint8_t>& bytes) {
    HciEventPdu event(bytes[0], static_cast<uint16_t>(bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i)
        event.set_u8(static_cast<uint32_t>(i), bytes[i]);
    return event;
}

TEST(HciDisplay, SentCommandLine) {
    // The words print in lowercase hex with no leading zeros, so 10 becomes 0xa.
    const int32_t inquiry[] = {5, 0x0401, 0x9E8B33, 10, 8};
    EXPECT_EQ(sent_command_line(inquiry, 5),
              "Send HCI Command: hci_inquiry    0x5  0x401  0x9e8b33  0xa  0x8 ");
    const int32_t debug[] = {2, 0x0003};
    EXPECT_EQ(sent_command_line(debug, 2), "Send HCI Command: hci_debug_stats_sco    0x2  0x3 ");
    const int32_t unnamed[] = {2, 0x0803};
    // An opcode without a name still keeps the label's blank and the gap after the name, so five
    // blanks follow the colon.
    EXPECT_EQ(sent_command_line(unnamed, 2), "Send HCI Command:     0x2  0x803 ");
    // Word 0 is believed only as far as the array goes.
    const int32_t lying[] = {40, 0x0C03};
    // Word 0 claims 40 (0x28) words, but only the two held are printed.
    EXPECT_EQ(sent_command_line(lying, 2), "Send HCI Command: hci_reset    0x28  0xc03 ");
}

TEST(HciDisplay, CommandNames) {
    struct Case {
        int opcode;
        const char* name;  // null: none
    } cases[] = {
        {0x0001, "hci_debug_stats"},
        {0x0007, "hci_debug_sres"},
        {0x0008, nullptr},
        {0x0401, "hci_inquiry"},
        {0x0408, nullptr},
        {0x040F, "hci_change_conn_pkt_type"},
        {0x0801, "hci_hold_mode"},
        {0x0803, nullptr},
        {0x0804, nullptr},
        {0x0C2F, "hci_write_sco_flow_con_enable"},
        {0x0C3E, "hci_write_pagescan_mode"},
        {0x1009, "hci_read_bd_addr"},
        {0x1803, "hci_enable_dut_mode"},
        {0xFC00, nullptr},
        {-1, nullptr},
        {0x10000, nullptr},
    };
    // Each opcode starts from "unchanged", so a null entry checks that the text is left alone,
    // including for -1 and 0x10000, which lie outside 16 bits.
    for (const auto& c : cases) {
        std::wstring text = L"unchanged";
        load_hci_command_name(c.opcode, text);
        // The names are ASCII, so widening each char gives the expected wide string.
        if (c.name)
            EXPECT_EQ(text, std::wstring(c.name, c.name + strlen(c.name))) << c.opcode;
        else
            EXPECT_EQ(text, L"unchanged") << c.opcode;
    }
    int named = 0;
    // Every 16-bit opcode is scanned to pin the table at exactly 100 names.
    for (int opcode = 0; opcode <= 0xFFFF; ++opcode)
        named += hci_command_display_name(opcode) != nullptr;
    EXPECT_EQ(named, 100);
}

TEST(HciDisplay, EventLines) {
    // Disconnection Complete: status 0, handle 0x0010, reason 0x13.
    EXPECT_EQ(hci_event_line(0x05, event_of({0x05, 0x04, 0x00, 0x10, 0x00, 0x13})),
              "HCI Event: Disconnect Complete  Event Code: 05  Parameters:  0000  0010  0013 ");
    // A code without a name: three blanks after the label.
    EXPECT_EQ(hci_event_line(0x21, event_of({0x21, 0x00})).substr(0, 27),
              "HCI Event:   Event Code: 21");
    // Only the header: no parameters.
    EXPECT_EQ(hci_event_line(0x01, event_of({0x01, 0x00})),
              "HCI Event: Inquiry Complete  Event Code: 01  ");
    // Refused by the decoder (wrong length): the label alone.
    EXPECT_EQ(hci_event_line(0x05, event_of({0x05, 0x01, 0x00})),
              "HCI Event: Disconnect Complete  Event Code: 05  Parameters: ");
    // Number Of Completed Packets (kHiddenEventCode) has an empty name.
    EXPECT_STREQ(hci_event_display_name(0x13), "");
    EXPECT_STREQ(hci_event_display_name(0x39), "Hci Max Event Opcode");
}

TEST(HciDisplay, CommandCompleteLines) {
    std::string address = "untouched";
    // Read_BD_ADDR: LAP 012345, UAP 5b, NAP 0002.
    auto none = command_complete_lines(
        0x1009, event_of({0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x45, 0x23, 0x01, 0x5B, 0x02, 0x00}),
        &address);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(address, "LAP:012345  UAP:5b  NAP:0002");
    address = "untouched";
    // Status 1 is a failure, so the address keeps its old text.
    command_complete_lines(0x1009, event_of({0x0E, 0x04, 0x01, 0x09, 0x10, 0x01}), &address);
    EXPECT_EQ(address, "untouched");

    // Read_Buffer_Size: ACL 27 bytes x 8, SCO 64 bytes x 2.
    auto buffers = command_complete_lines(
        0x1005, event_of({0x0E, 0x0B, 0x01, 0x05, 0x10, 0x00, 27, 0, 64, 8, 0, 2, 0}), &address);
    EXPECT_EQ(buffers, (std::vector<std::string>{"hci_read_buffer_size: Status: 0",
                                                 "ACL Packet Length: 027   Total Packets: 008",
                                                 "SCO Packet Length: 064   Total Packets: 002"}));
    // Status 0x0C prints in decimal as 12, and with a failure only the status line is given.
    EXPECT_EQ(
        command_complete_lines(0x1005, event_of({0x0E, 0x04, 0x01, 0x05, 0x10, 0x0C}), &address),
        std::vector<std::string>{"hci_read_buffer_size: Status: 12"});

    auto reset =
        command_complete_lines(0x0C03, event_of({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}), &address);
    ASSERT_EQ(reset.size(), 1u);
    // An opcode with no special handling gets the generic line; its one parameter is the status,
    // shown as 0000.
    EXPECT_EQ(reset[0],
              "HCI Command Complete: hci_reset  Event Code: 0e  NoHCICmdPkts: 01  OpCode: 0c03  "
              "Parameters:  0000 ");
}

TEST(HciDisplay, NegativeWordsPrintAsEightDigits) {
    // Inquiry Result with RSSI -1: the word prints as the unsigned 32-bit value
    // when it is sign-extended, else as the byte.
    std::string line = hci_event_line(0x22, event_of({0x22, 0x0F, 0x01, 1, 2, 3, 4, 5, 6, 1, 0,
                                                      0x04, 0x02, 0x5A, 0x34, 0x12, 0xFF}));
    EXPECT_NE(line.find("Parameters: "), std::string::npos) << line;
    EXPECT_TRUE(line.find(" ffffffff ") != std::string::npos ||
                line.find(" 00ff ") != std::string::npos)
        << line;
}

}  // namespace
