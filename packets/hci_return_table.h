/*
 * Lists each Command Complete opcode read here, with its event's length rule and the return
 * parameters after Status, each with a kind and byte position. HCI_RETURNS is expanded twice. The
 * first expansion builds, in hci_return_table, a field array and an entry-field array for each
 * opcode. The second builds kRows, whose HciLayout rows point at those arrays. The rows must stay
 * sorted by opcode because hci_return_index binary-searches them, and hci_return_layout and
 * hci_return_size both look opcodes up through that index. Each Exact row's size is its last
 * field's offset plus that field's width.
 */
#pragma once
// Return parameters of the commands whose Command Complete events this
// system reads: one row per opcode with the event's length rule and the
// parameters after Status, F(getter, KIND, offset) in wire order. Positions
// count from the event code byte (Status is at 5). The reply views and the
// decoder are both built from these lists.
#include <iterator>

#include "packets/hci_layout.h"

// clang-format off
#define HCI_RETURN_FIELDS_BDADDR(F) F(bd_addr, BdAddr, 6)
// Shared list for replies that carry only a connection handle after Status; every opcode aliased
// to it below has size 8 (6 + 2).
#define HCI_RETURN_FIELDS_HANDLE(F) F(connection_handle, U16, 6)
// An alias makes HCI_RETURN_FIELDS_##op expand to the shared list's F calls; every row aliased to
// the BD_ADDR list has size 12 (6 + 6).
#define HCI_RETURN_FIELDS_0408 HCI_RETURN_FIELDS_BDADDR
#define HCI_RETURN_FIELDS_040B HCI_RETURN_FIELDS_BDADDR
#define HCI_RETURN_FIELDS_040C HCI_RETURN_FIELDS_BDADDR
#define HCI_RETURN_FIELDS_040D HCI_RETURN_FIELDS_BDADDR
#define HCI_RETURN_FIELDS_040E HCI_RETURN_FIELDS_BDADDR
#define HCI_RETURN_FIELDS_041A HCI_RETURN_FIELDS_BDADDR
// The 32-bit field at 9 ends at 9 + 4 = 13, the row's exact size.
#define HCI_RETURN_FIELDS_0420(F) \
    F(connection_handle, U16, 6) F(lmp_handle, U8, 8) F(reserved, U32, 9)
#define HCI_RETURN_FIELDS_0423(F) F(u16_at_6, U16, 6)
#define HCI_RETURN_FIELDS_0424(F) F(u16_at_6, U16, 6)
#define HCI_RETURN_FIELDS_0425(F) F(u16_at_6, U16, 6)
#define HCI_RETURN_FIELDS_0426(F) F(bd_addr_at_6, BdAddr, 6)
#define HCI_RETURN_FIELDS_0427(F) F(bd_addr_at_6, BdAddr, 6)
#define HCI_RETURN_FIELDS_0809(F) F(connection_handle, U16, 6) F(current_role, U8, 8)
#define HCI_RETURN_FIELDS_080C(F) F(connection_handle, U16, 6) F(link_policy_settings, U16, 8)
#define HCI_RETURN_FIELDS_080D HCI_RETURN_FIELDS_HANDLE
#define HCI_RETURN_FIELDS_080E(F) F(default_link_policy_settings, U16, 6)
#define HCI_RETURN_FIELDS_0811 HCI_RETURN_FIELDS_HANDLE
#define HCI_RETURN_FIELDS_0C08 HCI_RETURN_FIELDS_HANDLE
#define HCI_RETURN_FIELDS_0C09(F) F(pin_type, U8, 6)
// Two 16-bit values at 6 and 8 end at 10, matching the row's size.
#define HCI_RETURN_FIELDS_0C0D(F) F(max_num_keys, U16, 6) F(num_keys_read, U16, 8)
#define HCI_RETURN_FIELDS_0C11(F) F(num_keys_written, U8, 6)
#define HCI_RETURN_FIELDS_0C12(F) F(num_keys_deleted, U16, 6)
// kName is 248 bytes wide, so the reply is exactly 6 + 248 = 254 bytes; the generated getter hands
// LocalName every byte from 6 to the end of the packet.
#define HCI_RETURN_FIELDS_0C14(F) F(local_name, Name, 6)
#define HCI_RETURN_FIELDS_0C15(F) F(conn_accept_timeout, U16, 6)
#define HCI_RETURN_FIELDS_0C17(F) F(page_timeout, U16, 6)
#define HCI_RETURN_FIELDS_0C19(F) F(scan_enable, U8, 6)
#define HCI_RETURN_FIELDS_0C1B(F) F(page_scan_interval, U16, 6) F(page_scan_window, U16, 8)
#define HCI_RETURN_FIELDS_0C1D(F) F(inquiry_scan_interval, U16, 6) F(inquiry_scan_window, U16, 8)
#define HCI_RETURN_FIELDS_0C1F(F) F(authentication_enable, U8, 6)
#define HCI_RETURN_FIELDS_0C21(F) F(encryption_mode, U8, 6)
// kU24 takes three bytes, so the field ends at 9, the row's size.
#define HCI_RETURN_FIELDS_0C23(F) F(class_of_device, U24, 6)
#define HCI_RETURN_FIELDS_0C25(F) F(voice_setting, U16, 6)
#define HCI_RETURN_FIELDS_0C27(F) F(connection_handle, U16, 6) F(flush_timeout, U16, 8)
#define HCI_RETURN_FIELDS_0C28 HCI_RETURN_FIELDS_HANDLE
#define HCI_RETURN_FIELDS_0C29(F) F(num_broadcast_retransmissions, U8, 6)
#define HCI_RETURN_FIELDS_0C2B(F) F(hold_mode_activity, U8, 6)
#define HCI_RETURN_FIELDS_0C2D(F) F(connection_handle, U16, 6) F(transmit_power_level, U8, 8)
#define HCI_RETURN_FIELDS_0C2E(F) F(synchronous_flow_control_enable, U8, 6)
#define HCI_RETURN_FIELDS_0C36(F) \
    F(connection_handle, U16, 6) F(link_supervision_timeout, U16, 8)
#define HCI_RETURN_FIELDS_0C37 HCI_RETURN_FIELDS_HANDLE
#define HCI_RETURN_FIELDS_0C38(F) F(num_support_iac, U8, 6)
// This byte at 6 is also the count that hci_layout_accepts reads at size - 1 for the Entries row.
#define HCI_RETURN_FIELDS_0C39(F) F(num_current_iac, U8, 6)
// Each entry is one 24-bit LAP at its own start. With two entries the event must be 7 + 3 * 2 = 13
// bytes, and the entries sit at 7 and 10.
#define HCI_RETURN_ENTRY_0C39(F) F(iac_lap, U24, 0)
#define HCI_RETURN_FIELDS_0C3B(F) F(page_scan_period_mode, U8, 6)
#define HCI_RETURN_FIELDS_0C3D(F) F(page_scan_mode, U8, 6)
#define HCI_RETURN_FIELDS_0C42(F) F(inquiry_scan_type, U8, 6)
#define HCI_RETURN_FIELDS_0C44(F) F(inquiry_mode, U8, 6)
#define HCI_RETURN_FIELDS_0C46(F) F(page_scan_type, U8, 6)
#define HCI_RETURN_FIELDS_0C48(F) F(afh_channel_assessment_mode, U8, 6)
#define HCI_RETURN_FIELDS_0C4A(F) F(byte_at_6, U8, 6)
#define HCI_RETURN_FIELDS_0C4C(F) F(byte_at_6, U8, 6)
// A 32-bit value at 6 and a 16-bit one at 10 end at 12, the row's size.
#define HCI_RETURN_FIELDS_0C4E(F) F(u32_at_6, U32, 6) F(u16_at_10, U16, 10)
// kEir is 240 wide, so the event is exactly 7 + 240 = 247 bytes; fec_required reads 1 for any
// nonzero byte.
#define HCI_RETURN_FIELDS_0C51(F) \
    F(fec_required, Flag, 6) F(extended_inquiry_response, Eir, 7)
// The fields follow each other with no gaps, and the last one (two bytes at 12) ends at the row's
// size of 14.
#define HCI_RETURN_FIELDS_1001(F) \
    F(hci_version, U8, 6) F(hci_revision, U16, 7) F(lmp_version, U8, 9) \
    F(manufacturer_name, U16, 10) F(lmp_subversion, U16, 12)
// The 64-byte bitmap starting at 6 gives the size of 70.
#define HCI_RETURN_FIELDS_1002(F) F(supported_commands, Commands, 6)
#define HCI_RETURN_FIELDS_1003(F) F(lmp_features, Features, 6)
// Two page bytes at 6 and 7, then 8 feature bytes from 8, end at 16.
#define HCI_RETURN_FIELDS_1004(F) \
    F(page_number, U8, 6) F(maximum_page_number, U8, 7) F(extended_lmp_features, Features, 8)
// A 16-bit value at 6, a single byte at 8, then two 16-bit values at 9 and 11 end at 13.
#define HCI_RETURN_FIELDS_1005(F) \
    F(hc_acl_data_packet_length, U16, 6) F(hc_synchronous_data_packet_length, U8, 8) \
    F(hc_total_num_acl_data_packets, U16, 9) F(hc_total_num_synchronous_data_packets, U16, 11)
#define HCI_RETURN_FIELDS_1007(F) F(country_code, U8, 6)
#define HCI_RETURN_FIELDS_1009 HCI_RETURN_FIELDS_BDADDR
#define HCI_RETURN_FIELDS_1401(F) \
    F(connection_handle, U16, 6) F(failed_contact_counter, U16, 8)
#define HCI_RETURN_FIELDS_1402 HCI_RETURN_FIELDS_HANDLE
#define HCI_RETURN_FIELDS_1403(F) F(connection_handle, U16, 6) F(link_quality, U8, 8)
// kS8 sign-extends the byte at 8, so a byte of 0xFF reads as -1.
#define HCI_RETURN_FIELDS_1405(F) F(connection_handle, U16, 6) F(rssi, S8, 8)
// The 10-byte channel map starting at 9 gives the size of 19.
#define HCI_RETURN_FIELDS_1406(F) \
    F(connection_handle, U16, 6) F(afh_mode, U8, 8) F(afh_channel_map, AfhMap, 9)
// The clock takes bytes 8..11 and the accuracy 12..13, for a size of 14.
#define HCI_RETURN_FIELDS_1407(F) \
    F(connection_handle, U16, 6) F(clock, U32, 8) F(accuracy, U16, 12)
#define HCI_RETURN_FIELDS_1801(F) F(loopback_mode, U8, 6)

// X(opcode, reply view, command name, rule, size, entry size, entry fields).
#define HCI_RETURNS(X) \
    X(0408, HciCreateConnectionCancelCompletePdu, "Create Connection Cancel", Exact, 12, 0, NONE) \
    X(040B, HciLinkKeyReqReplyCompletePdu, "Link Key Request Reply", Exact, 12, 0, NONE) \
    X(040C, HciLinkKeyReqNegReplyCompletePdu, "Link Key Request Negative Reply", Exact, 12, 0, NONE) \
    X(040D, HciPinCodeReqReplyCompletePdu, "PIN Code Request Reply", Exact, 12, 0, NONE) \
    X(040E, HciPinCodeReqNegReplyCompletePdu, "PIN Code Request Negative Reply", Exact, 12, 0, NONE) \
    X(041A, HciRemoteNameRequestCancelCompletePdu, "Remote Name Request Cancel", Exact, 12, 0, NONE) \
    X(0420, HciReadLmpHandleCompletePdu, "Read LMP Handle", Exact, 13, 0, NONE) \
    X(0423, HciCommand0423CompletePdu, "Command 0423", Exact, 8, 0, NONE) \
    X(0424, HciCommand0424CompletePdu, "Command 0424", Exact, 8, 0, NONE) \
    X(0425, HciCommand0425CompletePdu, "Command 0425", Exact, 8, 0, NONE) \
    X(0426, HciCommand0426CompletePdu, "Command 0426", Exact, 12, 0, NONE) \
    X(0427, HciCommand0427CompletePdu, "Command 0427", Exact, 12, 0, NONE) \
    X(0809, HciRoleDiscoveryCompletePdu, "Role Discovery", Exact, 9, 0, NONE) \
    X(080C, HciReadLinkPolicySettingsCompletePdu, "Read Link Policy Settings", Exact, 10, 0, NONE) \
    X(080D, HciWriteLinkPolicySettingsCompletePdu, "Write Link Policy Settings", Exact, 8, 0, NONE) \
    X(080E, HciReadDefaultLinkPolicySettingsCompletePdu, "Read Default Link Policy Settings", Exact, 8, 0, NONE) \
    X(0811, HciSniffSubratingCompletePdu, "Sniff Subrating", Exact, 8, 0, NONE) \
    X(0C08, HciFlushCompletePdu, "Flush", Exact, 8, 0, NONE) \
    X(0C09, HciReadPinTypeCompletePdu, "Read PIN Type", Exact, 7, 0, NONE) \
    X(0C0D, HciReadStoredLinkKeyCompletePdu, "Read Stored Link Key", Exact, 10, 0, NONE) \
    X(0C11, HciWriteStoredLinkKeyCompletePdu, "Write Stored Link Key", Exact, 7, 0, NONE) \
    X(0C12, HciDeleteStoredLinkKeyCompletePdu, "Delete Stored Link Key", Exact, 8, 0, NONE) \
    X(0C14, HciReadLocalNameCompletePdu, "Read Local Name", Exact, 254, 0, NONE) \
    X(0C15, HciReadConnAcceptTimeoutCompletePdu, "Read Connection Accept Timeout", Exact, 8, 0, NONE) \
    X(0C17, HciReadPageTimeoutCompletePdu, "Read Page Timeout", Exact, 8, 0, NONE) \
    X(0C19, HciReadScanEnableCompletePdu, "Read Scan Enable", Exact, 7, 0, NONE) \
    X(0C1B, HciReadPagescanActivityCompletePdu, "Read Page Scan Activity", Exact, 10, 0, NONE) \
    X(0C1D, HciReadInquiryscanActivityCompletePdu, "Read Inquiry Scan Activity", Exact, 10, 0, NONE) \
    X(0C1F, HciReadAuthEnableCompletePdu, "Read Authentication Enable", Exact, 7, 0, NONE) \
    X(0C21, HciReadEncModeCompletePdu, "Read Encryption Mode", Exact, 7, 0, NONE) \
    X(0C23, HciReadClassOfDeviceCompletePdu, "Read Class of Device", Exact, 9, 0, NONE) \
    X(0C25, HciReadVoiceSettingCompletePdu, "Read Voice Setting", Exact, 8, 0, NONE) \
    X(0C27, HciReadAutoFlushTimeoutCompletePdu, "Read Automatic Flush Timeout", Exact, 10, 0, NONE) \
    X(0C28, HciWriteAutoFlushTimeoutCompletePdu, "Write Automatic Flush Timeout", Exact, 8, 0, NONE) \
    X(0C29, HciReadNumBcastRetxsCompletePdu, "Read Num Broadcast Retransmissions", Exact, 7, 0, NONE) \
    X(0C2B, HciReadHoldModeActivityCompletePdu, "Read Hold Mode Activity", Exact, 7, 0, NONE) \
    X(0C2D, HciReadTxPowerLevelCompletePdu, "Read Transmit Power Level", Exact, 9, 0, NONE) \
    X(0C2E, HciReadScoFlowConEnableCompletePdu, "Read Synchronous Flow Control Enable", Exact, 7, 0, NONE) \
    X(0C36, HciReadLinkSupervTimeoutCompletePdu, "Read Link Supervision Timeout", Exact, 10, 0, NONE) \
    X(0C37, HciWriteLinkSupervTimeoutCompletePdu, "Write Link Supervision Timeout", Exact, 8, 0, NONE) \
    X(0C38, HciReadNumSupportedIacCompletePdu, "Read Number Of Supported IAC", Exact, 7, 0, NONE) \
    X(0C39, HciReadCurrentIacLapCompletePdu, "Read Current IAC LAP", Entries, 7, 3, 0C39) \
    X(0C3B, HciReadPagescanPeriodModeCompletePdu, "Read Page Scan Period Mode", Exact, 7, 0, NONE) \
    X(0C3D, HciReadPagescanModeCompletePdu, "Read Page Scan Mode", Exact, 7, 0, NONE) \
    X(0C42, HciReadInquiryScanTypeCompletePdu, "Read Inquiry Scan Type", Exact, 7, 0, NONE) \
    X(0C44, HciReadInquiryModeCompletePdu, "Read Inquiry Mode", Exact, 7, 0, NONE) \
    X(0C46, HciReadPageScanTypeCompletePdu, "Read Page Scan Type", Exact, 7, 0, NONE) \
    X(0C48, HciReadAfhChannelAssessmentModeCompletePdu, "Read AFH Channel Assessment Mode", Exact, 7, 0, NONE) \
    X(0C4A, HciCommand0C4ACompletePdu, "Command 0C4A", Exact, 7, 0, NONE) \
    X(0C4C, HciCommand0C4CCompletePdu, "Command 0C4C", Exact, 7, 0, NONE) \
    X(0C4E, HciCommand0C4ECompletePdu, "Command 0C4E", Exact, 12, 0, NONE) \
    X(0C51, HciReadExtendedInquiryResponseCompletePdu, "Read Extended Inquiry Response", Exact, 247, 0, NONE) \
    X(1001, HciReadLocalVerInfoCompletePdu, "Read Local Version Information", Exact, 14, 0, NONE) \
    X(1002, HciReadLocalSupportedCommandsCompletePdu, "Read Local Supported Commands", Exact, 70, 0, NONE) \
    X(1003, HciReadLocalSuppFeaturesCompletePdu, "Read Local Supported Features", Exact, 14, 0, NONE) \
    X(1004, HciReadLocalExtendedFeaturesCompletePdu, "Read Local Extended Features", Exact, 16, 0, NONE) \
    X(1005, HciReadBufferSizeCompletePdu, "Read Buffer Size", Exact, 13, 0, NONE) \
    X(1007, HciReadCountryCodeCompletePdu, "Read Country Code", Exact, 7, 0, NONE) \
    X(1009, HciReadBdAddrCompletePdu, "Read BD_ADDR", Exact, 12, 0, NONE) \
    X(1401, HciReadFailedContactCountCompletePdu, "Read Failed Contact Counter", Exact, 10, 0, NONE) \
    X(1402, HciResetFailedContactCountCompletePdu, "Reset Failed Contact Counter", Exact, 8, 0, NONE) \
    X(1403, HciGetLinkQualityCompletePdu, "Read Link Quality", Exact, 9, 0, NONE) \
    X(1405, HciReadRssiCompletePdu, "Read RSSI", Exact, 9, 0, NONE) \
    X(1406, HciReadAfhChannelMapCompletePdu, "Read AFH Channel Map", Exact, 19, 0, NONE) \
    X(1407, HciReadClockCompletePdu, "Read Clock", Exact, 14, 0, NONE) \
    X(1801, HciReadLoopbackModeCompletePdu, "Read Loopback Mode", Exact, 7, 0, NONE)
// Rows without entries name NONE, which expands to nothing, so their kEntry array holds only the
// kEnd terminator.
#define HCI_RETURN_ENTRY_NONE(F)
// clang-format on

namespace hci_return_table {
// For one row, builds k<op> from its FIELDS list and kEntry<op> from its ENTRY list, each closed
// by HCI_FIELD_END. Because HCI_FIELD_ROW ends in a comma, the rows and the terminator form a
// single initializer list. An opcode with no FIELDS macro fails to compile here.
#define HCI_RETURN_FIELD_ARRAYS(op, view, name, rule, size, entry_size, entry)                 \
    inline constexpr HciField k##op[] = {HCI_RETURN_FIELDS_##op(HCI_FIELD_ROW) HCI_FIELD_END}; \
    inline constexpr HciField kEntry##op[] = {HCI_RETURN_ENTRY_##entry(HCI_FIELD_ROW)          \
                                                  HCI_FIELD_END};
// Expanded before kRows so that the arrays exist when the rows take their addresses.
HCI_RETURNS(HCI_RETURN_FIELD_ARRAYS)
#undef HCI_RETURN_FIELD_ARRAYS

#define HCI_RETURN_ROW(op, view, name, rule, size, entry_size, entry) \
    HciLayout{0x##op, name, #view, HciSizeRule::k##rule, size, entry_size, k##op, kEntry##op},
// Sorted by opcode.
inline constexpr HciLayout kRows[] = {HCI_RETURNS(HCI_RETURN_ROW)};
#undef HCI_RETURN_ROW
}  // namespace hci_return_table

// Index of an opcode's row (the rows are sorted by opcode), or -1.
// Indices rather than pointers, so that it stays a constant expression
// under -fsanitize=undefined.
constexpr int hci_return_index(uint16_t opcode) {
    // Lower-bound binary search: lo ends at the first row whose code is not below opcode.
    int lo = 0;
    int hi = static_cast<int>(std::size(hci_return_table::kRows));
    while (lo < hi) {
        // Computing the midpoint this way keeps the sum within int and always keeps mid below hi.
        int mid = lo + (hi - lo) / 2;
        if (hci_return_table::kRows[mid].code < opcode)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo equals the row count when opcode is above every code, so it is checked before indexing.
    // For example, 0x0C0A lands on the 0x0C0D row, whose code differs, so the result is -1.
    return lo < static_cast<int>(std::size(hci_return_table::kRows)) &&
                   hci_return_table::kRows[lo].code == opcode
               ? lo
               : -1;
}

// The row of an opcode, or null for a command whose reply is not read.
inline const HciLayout* hci_return_layout(uint16_t opcode) {
    int i = hci_return_index(opcode);
    // The address is taken only after the index has proved valid.
    return i < 0 ? nullptr : &hci_return_table::kRows[i];
}

// Gives the row's size field, or 0 for an opcode with no row. For the Entries row 0x0C39 this is
// 7, the length with no entries, not the full length of a reply that carries some.
constexpr uint16_t hci_return_size(uint16_t opcode) {
    int i = hci_return_index(opcode);
    return i < 0 ? 0 : hci_return_table::kRows[i].size;
}
