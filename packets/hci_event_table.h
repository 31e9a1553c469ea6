/*
 * Builds, from one X-macro list, a constexpr table of HciLayout rows, one per known event code,
 * and three lookups over it. Each HCI_EVENT_FIELDS_xx list gives the fixed parameters of one
 * event. Each HCI_EVENT_ENTRY_xx list gives the fields of one repeated entry, with offsets counted
 * from the entry's own first byte. HCI_EVENTS gives, for each code, its view class, display name,
 * size rule (Exact, Entries or AtLeast), base size, entry size and entry list. Expanding it twice
 * yields first the per-code field arrays and then kRows, which refers to them.
 */
#pragma once
// The HCI events this system knows: one row per event code with its length
// rule and its parameters, F(getter, KIND, offset) in wire order. Positions
// count from the event code byte. The event views and the decoder are both
// built from these lists.
#include <iterator>
#include <string_view>

#include "packets/hci_layout.h"

// clang-format off
#define HCI_EVENT_FIELDS_01(F) F(status, U8, 2)
// Byte 2 counts the 14-byte responses that follow from byte 3, so a report of n responses is 3 +
// 14n bytes long; two responses make 31 bytes with length byte 29.
#define HCI_EVENT_FIELDS_02(F) F(num_responses, U8, 2)
// Entry offsets restart at 0 for each response: response i begins at 3 + 14i, so for i = 1 the
// clock_offset at entry offset 12 sits at event bytes 29 and 30.
#define HCI_EVENT_ENTRY_02(F) \
    F(bd_addr, BdAddr, 0) F(page_scan_repetition_mode, U8, 6) F(page_scan_period_mode, U8, 7) \
    F(page_scan_mode, U8, 8) F(class_of_device, U24, 9) F(clock_offset, U16, 12)
// The parameters end at byte 12, giving the row's size of 13: 2 header bytes plus an 11-byte
// parameter block.
#define HCI_EVENT_FIELDS_03(F) \
    F(status, U8, 2) F(connection_handle, U16, 3) F(bd_addr, BdAddr, 5) F(link_type, U8, 11) \
    F(encryption_enabled, U8, 12)
#define HCI_EVENT_FIELDS_04(F) F(bd_addr, BdAddr, 2) F(class_of_device, U24, 8) F(link_type, U8, 11)
#define HCI_EVENT_FIELDS_05(F) F(status, U8, 2) F(connection_handle, U16, 3) F(reason, U8, 5)
#define HCI_EVENT_FIELDS_06(F) F(status, U8, 2) F(connection_handle, U16, 3)
// remote_name starts at 9 and, by the row's Exact size of 257, fills everything to the end; 257 is
// the largest total a one-byte length can describe (255 + 2).
#define HCI_EVENT_FIELDS_07(F) F(status, U8, 2) F(bd_addr, BdAddr, 3) F(remote_name, Name, 9)
#define HCI_EVENT_FIELDS_08(F) \
    F(status, U8, 2) F(connection_handle, U16, 3) F(encryption_enabled, U8, 5)
#define HCI_EVENT_FIELDS_09(F) F(status, U8, 2) F(connection_handle, U16, 3)
#define HCI_EVENT_FIELDS_0A(F) F(status, U8, 2) F(connection_handle, U16, 3) F(key_flag, U8, 5)
#define HCI_EVENT_FIELDS_0B(F) \
    F(status, U8, 2) F(connection_handle, U16, 3) F(lmp_features, Features, 5)
// Offsets advance by each kind's width: 2, 3, 5, 6, 8, ending at 10, the row's size.
#define HCI_EVENT_FIELDS_0C(F) \
    F(status, U8, 2) F(connection_handle, U16, 3) F(version, U8, 5) \
    F(manufacturer_name, U16, 6) F(subversion, U16, 8)
#define HCI_EVENT_FIELDS_0D(F) \
    F(status, U8, 2) F(connection_handle, U16, 3) F(flags, U8, 5) F(service_type, U8, 6) \
    F(token_rate, U32, 7) F(peak_bandwidth, U32, 11) F(latency, U32, 15) \
    F(delay_variation, U32, 19)
// Code 0x0E is skipped between 0x0D and 0x0F, so hci_event_layout(0x0E) finds no row.
#define HCI_EVENT_FIELDS_0F(F) \
    F(status, U8, 2) F(num_hci_command_packets, U8, 3) F(command_opcode, U16, 4)
#define HCI_EVENT_FIELDS_10(F) F(hardware_code, U8, 2)
#define HCI_EVENT_FIELDS_11(F) F(handle, U16, 2)
#define HCI_EVENT_FIELDS_12(F) F(status, U8, 2) F(bd_addr, BdAddr, 3) F(new_role, U8, 9)
#define HCI_EVENT_FIELDS_13(F) F(num_handles, U8, 2)
// Each completed-packets entry is 4 bytes, a 16-bit handle then a 16-bit count, so entry i lies at
// 3 + 4i.
#define HCI_EVENT_ENTRY_13(F) F(connection_handle, U16, 0) F(hc_num_of_completed_packets, U16, 2)
#define HCI_EVENT_FIELDS_14(F) \
    F(status, U8, 2) F(connection_handle, U16, 3) F(current_mode, U8, 5) F(interval, U16, 6)
#define HCI_EVENT_FIELDS_15(F) F(num_keys, U8, 2)
// 22-byte entries: a 6-byte address followed by a 16-byte key.
#define HCI_EVENT_ENTRY_15(F) F(bd_addr, BdAddr, 0) F(link_key, LinkKey, 6)
#define HCI_EVENT_FIELDS_16(F) F(bd_addr, BdAddr, 2)
#define HCI_EVENT_FIELDS_17(F) F(bd_addr, BdAddr, 2)
// The key spans bytes 8 to 23, so key_type at 24 is the last byte of a 25-byte event.
#define HCI_EVENT_FIELDS_18(F) F(bd_addr, BdAddr, 2) F(link_key, LinkKey, 8) F(key_type, U8, 24)
// Rest has no fixed end: it takes every byte from 2 on, and the row's AtLeast rule with size 3
// requires at least one of them.
#define HCI_EVENT_FIELDS_19(F) F(hci_command_packet, Rest, 2)
#define HCI_EVENT_FIELDS_1A(F) F(link_type, U8, 2)
#define HCI_EVENT_FIELDS_1B(F) F(connection_handle, U16, 2) F(lmp_max_slots, U8, 4)
#define HCI_EVENT_FIELDS_1C(F) \
    F(status, U8, 2) F(connection_handle, U16, 3) F(clock_offset, U16, 5)
#define HCI_EVENT_FIELDS_1D(F) \
    F(status, U8, 2) F(connection_handle, U16, 3) F(packet_type, U16, 5)
#define HCI_EVENT_FIELDS_1E(F) F(connection_handle, U16, 2)
#define HCI_EVENT_FIELDS_1F(F) F(bd_addr, BdAddr, 2) F(page_scan_mode, U8, 8)
#define HCI_EVENT_FIELDS_20(F) F(bd_addr, BdAddr, 2) F(page_scan_repetition_mode, U8, 8)
#define HCI_EVENT_FIELDS_21(F) \
    F(status, U8, 2) F(connection_handle, U16, 3) F(flags, U8, 5) F(flow_direction, U8, 6) \
    F(service_type, U8, 7) F(token_rate, U32, 8) F(token_bucket_size, U32, 12) \
    F(peak_bandwidth, U32, 16) F(access_latency, U32, 20)
#define HCI_EVENT_FIELDS_22(F) F(num_responses, U8, 2)
// Same 14-byte entry size as Inquiry Result, but byte 7 is reserved where that layout has the
// period mode, class_of_device moves to 8, and rssi closes the entry at 13.
#define HCI_EVENT_ENTRY_22(F) \
    F(bd_addr, BdAddr, 0) F(page_scan_repetition_mode, U8, 6) F(reserved, U8, 7) \
    F(class_of_device, U24, 8) F(clock_offset, U16, 11) F(rssi, U8, 13)
#define HCI_EVENT_FIELDS_23(F) \
    F(status, U8, 2) F(connection_handle, U16, 3) F(page_number, U8, 5) \
    F(maximum_page_number, U8, 6) F(extended_lmp_features, Features, 7)
// Codes 0x24 to 0x2B have getters named only after their kind and position; for example, u16_at_3
// reads the U16 at byte 3.
#define HCI_EVENT_FIELDS_24(F) F(byte_at_2, U8, 2) F(u16_at_3, U16, 3) F(bd_addr_at_5, BdAddr, 5)
#define HCI_EVENT_FIELDS_25(F) F(byte_at_2, U8, 2) F(u16_at_3, U16, 3) F(bd_addr_at_5, BdAddr, 5)
#define HCI_EVENT_FIELDS_26(F) F(u16_at_2, U16, 2)
#define HCI_EVENT_FIELDS_27(F) F(bd_addr_at_2, BdAddr, 2) F(bd_addr_at_8, BdAddr, 8)
#define HCI_EVENT_FIELDS_28(F) F(u16_at_2, U16, 2)
#define HCI_EVENT_FIELDS_29(F) F(bd_addr_at_2, BdAddr, 2)
#define HCI_EVENT_FIELDS_2A(F) F(byte_at_2, U8, 2) F(bd_addr_at_3, BdAddr, 3)
#define HCI_EVENT_FIELDS_2B(F) F(u32_at_2, U32, 2)
#define HCI_EVENT_FIELDS_2C(F) \
    F(status, U8, 2) F(connection_handle, U16, 3) F(bd_addr, BdAddr, 5) F(link_type, U8, 11) \
    F(transmission_interval, U8, 12) F(retransmission_window, U8, 13) \
    F(rx_packet_length, U16, 14) F(tx_packet_length, U16, 16) F(air_mode, U8, 18)
#define HCI_EVENT_FIELDS_2D(F) \
    F(status, U8, 2) F(connection_handle, U16, 3) F(transmission_interval, U8, 5) \
    F(retransmission_window, U8, 6) F(rx_packet_length, U16, 7) F(tx_packet_length, U16, 9)
#define HCI_EVENT_FIELDS_2E(F) \
    F(status, U8, 2) F(connection_handle, U16, 3) F(maximum_transmit_latency, U16, 5) \
    F(maximum_receive_latency, U16, 7) F(minimum_remote_timeout, U16, 9) \
    F(minimum_local_timeout, U16, 11)
// One response is inline rather than a list of entries: eir_data begins at 17, and under the
// AtLeast rule of 17 it may be empty or run to the end, up to 240 bytes in a 257-byte event.
#define HCI_EVENT_FIELDS_2F(F) \
    F(num_responses, U8, 2) F(bd_addr, BdAddr, 3) F(page_scan_repetition_mode, U8, 9) \
    F(reserved, U8, 10) F(class_of_device, U24, 11) F(clock_offset, U16, 14) F(rssi, U8, 16) \
    F(eir_data, Eir, 17)
#define HCI_EVENT_FIELDS_38(F) \
    F(connection_handle, U16, 2) F(link_supervision_timeout, U16, 4)
// first_byte at 2 is followed by payload, which takes every remaining byte from 3.
#define HCI_EVENT_FIELDS_FF(F) F(first_byte, U8, 2) F(payload, Rest, 3)
#define HCI_EVENT_FIELDS_NONE(F)

// X(code, view class, name, rule, size, entry size, entry fields).
// Command Complete (0E) has its own table of return parameters.
#define HCI_EVENTS(X) \
    X(01, HciInquiryCompleteEventPdu, "Inquiry Complete", Exact, 3, 0, NONE) \
    X(02, HciInquiryResultEventPdu, "Inquiry Result", Entries, 3, 14, 02) \
    X(03, HciConnCompleteEventPdu, "Connection Complete", Exact, 13, 0, NONE) \
    X(04, HciConnRequestEventPdu, "Connection Request", Exact, 12, 0, NONE) \
    X(05, HciDisconnectCompleteEventPdu, "Disconnection Complete", Exact, 6, 0, NONE) \
    X(06, HciAuthCompleteEventPdu, "Authentication Complete", Exact, 5, 0, NONE) \
    X(07, HciRemoteNameReqCompleteEventPdu, "Remote Name Request Complete", Exact, 257, 0, NONE) \
    X(08, HciEncryptionChangeEventPdu, "Encryption Change", Exact, 6, 0, NONE) \
    X(09, HciChangeConnLinkKeyCompleteEventPdu, "Change Connection Link Key Complete", Exact, 5, 0, NONE) \
    X(0A, HciMasterLinkKeyCompleteEventPdu, "Master Link Key Complete", Exact, 6, 0, NONE) \
    X(0B, HciReadRemSuppFeaturesCompleteEventPdu, "Read Remote Supported Features Complete", Exact, 13, 0, NONE) \
    X(0C, HciReadRemoteVerInfoCompleteEventPdu, "Read Remote Version Information Complete", Exact, 10, 0, NONE) \
    X(0D, HciQosSetupCompleteEventPdu, "QoS Setup Complete", Exact, 23, 0, NONE) \
    X(0F, HciCommandStatusEventPdu, "Command Status", Exact, 6, 0, NONE) \
    X(10, HciHardwareErrorEventPdu, "Hardware Error", Exact, 3, 0, NONE) \
    X(11, HciFlushOccurredEventPdu, "Flush Occurred", Exact, 4, 0, NONE) \
    X(12, HciRoleChangeEventPdu, "Role Change", Exact, 10, 0, NONE) \
    X(13, HciNumCompletedPacketsEventPdu, "Number Of Completed Packets", Entries, 3, 4, 13) \
    X(14, HciModeChangeEventPdu, "Mode Change", Exact, 8, 0, NONE) \
    X(15, HciReturnLinkKeysEventPdu, "Return Link Keys", Entries, 3, 22, 15) \
    X(16, HciPinCodeReqEventPdu, "PIN Code Request", Exact, 8, 0, NONE) \
    X(17, HciLinkKeyReqEventPdu, "Link Key Request", Exact, 8, 0, NONE) \
    X(18, HciLinkKeyNotificationEventPdu, "Link Key Notification", Exact, 25, 0, NONE) \
    X(19, HciLoopbackCommandEventPdu, "Loopback Command", AtLeast, 3, 0, NONE) \
    X(1A, HciDataBufferOverflowEventPdu, "Data Buffer Overflow", Exact, 3, 0, NONE) \
    X(1B, HciMaxSlotsChangeEventPdu, "Max Slots Change", Exact, 5, 0, NONE) \
    X(1C, HciReadClockOffsetCompleteEventPdu, "Read Clock Offset Complete", Exact, 7, 0, NONE) \
    X(1D, HciConnPacketTypeChangedEventPdu, "Connection Packet Type Changed", Exact, 7, 0, NONE) \
    X(1E, HciQosViolationEventPdu, "QoS Violation", Exact, 4, 0, NONE) \
    X(1F, HciPageScanModeChangeEventPdu, "Page Scan Mode Change", Exact, 9, 0, NONE) \
    X(20, HciPageScanRepModeChangeEventPdu, "Page Scan Repetition Mode Change", Exact, 9, 0, NONE) \
    X(21, HciFlowSpecificationCompleteEventPdu, "Flow Specification Complete", Exact, 24, 0, NONE) \
    X(22, HciInquiryResultWithRssiEventPdu, "Inquiry Result with RSSI", Entries, 3, 14, 22) \
    X(23, HciReadRemoteExtendedFeaturesCompleteEventPdu, "Read Remote Extended Features Complete", Exact, 15, 0, NONE) \
    X(24, HciEvent24Pdu, "Event 24", Exact, 11, 0, NONE) \
    X(25, HciEvent25Pdu, "Event 25", Exact, 11, 0, NONE) \
    X(26, HciEvent26Pdu, "Event 26", Exact, 4, 0, NONE) \
    X(27, HciEvent27Pdu, "Event 27", Exact, 14, 0, NONE) \
    X(28, HciEvent28Pdu, "Event 28", Exact, 4, 0, NONE) \
    X(29, HciEvent29Pdu, "Event 29", Exact, 8, 0, NONE) \
    X(2A, HciEvent2APdu, "Event 2A", Exact, 9, 0, NONE) \
    X(2B, HciEvent2BPdu, "Event 2B", Exact, 6, 0, NONE) \
    X(2C, HciSynchronousConnectionCompleteEventPdu, "Synchronous Connection Complete", Exact, 19, 0, NONE) \
    X(2D, HciSynchronousConnectionChangedEventPdu, "Synchronous Connection Changed", Exact, 11, 0, NONE) \
    X(2E, HciSniffSubratingEventPdu, "Sniff Subrating", Exact, 13, 0, NONE) \
    X(2F, HciExtendedInquiryResultEventPdu, "Extended Inquiry Result", AtLeast, 17, 0, NONE) \
    X(38, HciLinkSupervisionTimeoutChangedEventPdu, "Link Supervision Timeout Changed", Exact, 6, 0, NONE) \
    X(FF, HciVendorEventPdu, "Vendor", AtLeast, 3, 0, NONE)
// Expands to nothing, so rows whose entry column is NONE get an entry array holding only the end
// marker.
#define HCI_EVENT_ENTRY_NONE(F)
// clang-format on

namespace hci_event_table {
// For each row, defines k<code> with its parameter fields and kEntry<code> with its entry fields,
// both closed by HCI_FIELD_END so that walkers stop at the kEnd kind. The entry array is named
// after the code but filled from the entry column; kEntry01, for example, comes from
// HCI_EVENT_ENTRY_NONE.
#define HCI_EVENT_FIELD_ARRAYS(code, view, name, rule, size, entry_size, entry)                   \
    inline constexpr HciField k##code[] = {HCI_EVENT_FIELDS_##code(HCI_FIELD_ROW) HCI_FIELD_END}; \
    inline constexpr HciField kEntry##code[] = {HCI_EVENT_ENTRY_##entry(HCI_FIELD_ROW)            \
                                                    HCI_FIELD_END};
// These arrays must be defined before kRows, whose initialisers name them.
HCI_EVENTS(HCI_EVENT_FIELD_ARRAYS)
#undef HCI_EVENT_FIELD_ARRAYS

#define HCI_EVENT_ROW(code, view, name, rule, size, entry_size, entry) \
    HciLayout{0x##code, name, #view, HciSizeRule::k##rule, size, entry_size, k##code, kEntry##code},
inline constexpr HciLayout kRows[] = {HCI_EVENTS(HCI_EVENT_ROW)};
#undef HCI_EVENT_ROW
}  // namespace hci_event_table

// The row of an event code, or null for a code without one (Command
// Complete, 0x0E, has its own table).
inline const HciLayout* hci_event_layout(uint8_t code) {
    // Linear scan in table order; each code appears once, so the first match is the only one.
    // 0x0E, 0x30 to 0x37 and other unlisted codes fall through.
    for (const HciLayout& row : hci_event_table::kRows)
        if (row.code == code)
            return &row;
    return nullptr;
}

// The code of the event of that name in the table; a name without a row does
// not compile.
consteval uint8_t hci_event_code(std::string_view name) {
    // Exact string comparison against the display name, so hci_event_code("Inquiry Complete")
    // yields 0x01.
    for (size_t i = 0; i < std::size(hci_event_table::kRows); ++i)
        if (name == hci_event_table::kRows[i].name)
            return static_cast<uint8_t>(hci_event_table::kRows[i].code);
    // A consteval function runs only at compile time, and reaching a throw during that evaluation
    // makes the call ill-formed, which turns an unknown name into a compile error.
    throw "no such event in the table";
}

// Size of an event's row (0 without one). Indices rather than pointers, so
// that it stays a constant expression under -fsanitize=undefined.
constexpr uint16_t hci_event_size(uint8_t code) {
    // HCI_EXACT_EVENT passes this as a template argument, so it must stay usable in constant
    // expressions. For Entries and AtLeast rows it returns the base size (3 for Inquiry Result, 17
    // for Extended Inquiry Result), not the size of a full event.
    for (size_t i = 0; i < std::size(hci_event_table::kRows); ++i)
        if (hci_event_table::kRows[i].code == code)
            return hci_event_table::kRows[i].size;
    // Also 0 for 0x0E, which has no row here.
    return 0;
}
