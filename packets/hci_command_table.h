#pragma once
// One row per HCI command opcode that we can build: the opcode, our name for
// it, the packet's initial length and its parameters in wire order. The
// command classes take their field positions from here at compile time and
// the encoder walks the same rows, so a layout is written down once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

enum class HciParamKind : uint8_t {
    U8,      // one integer, low 8 bits
    U16,     // one integer, low 16 bits, little-endian
    U24,     // one integer, low 24 bits (LAP, class of device)
    U32,     // one integer, all 32 bits
    BdAddr,  // three integers LAP, UAP, NAP; 6 bytes in wire order
    // Byte strings, one integer per byte. Each has its own rule for how
    // many integers it takes (see the encoder).
    LinkKey,       // 16 bytes
    PinCode,       // 16 bytes; as many as the PIN length before it says
    EventMask,     // 8 bytes
    LocalName,     // 248 bytes, cut at the first 0
    ChannelClass,  // 10 bytes
    EirData,       // 240 bytes
    Payload,       // vendor payload: every remaining integer
};

constexpr uint16_t hci_param_width(HciParamKind kind) {
    switch (kind) {
        case HciParamKind::U8:
            return 1;
        case HciParamKind::U16:
            return 2;
        case HciParamKind::U24:
            return 3;
        case HciParamKind::U32:
            return 4;
        case HciParamKind::BdAddr:
            return 6;
        case HciParamKind::LinkKey:
            return 16;
        case HciParamKind::PinCode:
            return 16;
        case HciParamKind::EventMask:
            return 8;
        case HciParamKind::LocalName:
            return 248;
        case HciParamKind::ChannelClass:
            return 10;
        case HciParamKind::EirData:
            return 240;
        case HciParamKind::Payload:
            return 0;
    }
    return 0;
}

// How the rest of a packet after the listed parameters is built.
enum class HciCommandShape : uint8_t {
    Fixed,                    // the parameters are the whole packet
    SetEventFilter,           // filter type, then a condition that depends on it
    WriteStoredLinkKey,       // count, then count entries of address and key
    HostNumCompletedPackets,  // count, then count pairs of handle and packets
    WriteCurrentIacLap,       // count, then count LAPs
    Vendor,                   // descriptor, then a payload of any length
};

struct HciParam {
    HciParamKind kind;
    const char* name;  // the setter's name without "set_"
};

struct HciCommandLayout {
    static constexpr int kMaxParams = 8;

    uint16_t opcode;
    const char* name;  // our "hci_..." text, or null for opcodes we never named
    uint16_t length;   // initial packet length, header included
    HciCommandShape shape;
    uint8_t param_count;
    HciParam params[kMaxParams];

    // Byte offset of parameter i in the packet.
    constexpr uint16_t param_pos(int i) const {
        uint16_t pos = 3;
        for (int k = 0; k < i; ++k)
            pos += hci_param_width(params[k].kind);
        return pos;
    }
};

namespace hci_table_detail {
using K = HciParamKind;
using S = HciCommandShape;
constexpr S F = S::Fixed;

// Sorted by opcode.
inline constexpr HciCommandLayout kTable[] = {
#define P(kind, name) \
    { K::kind, #name }
    // Link control
    {0x0401, "hci_inquiry", 8, F, 3, {P(U24, lap), P(U8, inquiry_length), P(U8, num_responses)}},
    {0x0402, "hci_inquiry_cancel", 3, F, 0, {}},
    {0x0403,
     "hci_periodic_inquiry_mode",
     12,
     F,
     5,
     {P(U16, max_period_length), P(U16, min_period_length), P(U24, lap), P(U8, inquiry_length),
      P(U8, num_responses)}},
    {0x0404, "hci_exit_periodic_inquiry_mode", 3, F, 0, {}},
    {0x0405,
     "hci_create_connection",
     16,
     F,
     6,
     {P(BdAddr, bd_addr), P(U16, packet_type), P(U8, page_scan_repetition_mode), P(U8, reserved),
      P(U16, clock_offset), P(U8, allow_role_switch)}},
    {0x0406, "hci_disconnect", 6, F, 2, {P(U16, connection_handle), P(U8, reason)}},
    {0x0407, "hci_add_sco_connection", 7, F, 2, {P(U16, connection_handle), P(U16, packet_type)}},
    {0x0408, nullptr, 9, F, 1, {P(BdAddr, bd_addr)}},
    {0x0409, "hci_accept_connection_req", 10, F, 2, {P(BdAddr, bd_addr), P(U8, role)}},
    {0x040A, "hci_reject_connection_req", 10, F, 2, {P(BdAddr, bd_addr), P(U8, reason)}},
    {0x040B, "hci_link_key_req_reply", 25, F, 2, {P(BdAddr, bd_addr), P(LinkKey, link_key)}},
    {0x040C, "hci_link_key_req_neg_reply", 9, F, 1, {P(BdAddr, bd_addr)}},
    {0x040D,
     "hci_pin_code_req_reply",
     26,
     F,
     3,
     {P(BdAddr, bd_addr), P(U8, pin_code_length), P(PinCode, pin_code)}},
    {0x040E, "hci_pin_code_req_neg_reply", 9, F, 1, {P(BdAddr, bd_addr)}},
    {0x040F, "hci_change_conn_pkt_type", 7, F, 2, {P(U16, connection_handle), P(U16, packet_type)}},
    {0x0411, "hci_auth_req", 5, F, 1, {P(U16, connection_handle)}},
    {0x0413,
     "hci_set_conn_encryption",
     6,
     F,
     2,
     {P(U16, connection_handle), P(U8, encryption_enable)}},
    {0x0415, "hci_change_conn_link_key", 5, F, 1, {P(U16, connection_handle)}},
    {0x0417, "hci_master_link_key", 4, F, 1, {P(U8, key_flag)}},
    {0x0419,
     "hci_remote_name_req",
     13,
     F,
     4,
     {P(BdAddr, bd_addr), P(U8, page_scan_repetition_mode), P(U8, reserved), P(U16, clock_offset)}},
    {0x041A, nullptr, 9, F, 1, {P(BdAddr, bd_addr)}},
    {0x041B, "hci_read_remote_supp_features", 5, F, 1, {P(U16, connection_handle)}},
    {0x041C, nullptr, 6, F, 2, {P(U16, connection_handle), P(U8, page_number)}},
    {0x041D, "hci_read_remote_ver_info", 5, F, 1, {P(U16, connection_handle)}},
    {0x041F, "hci_read_clock_offset", 5, F, 1, {P(U16, connection_handle)}},
    {0x0420, nullptr, 5, F, 1, {P(U16, connection_handle)}},
    // The chip's own link-control commands.
    {0x0421, nullptr, 5, F, 1, {P(U16, value)}},
    {0x0422, nullptr, 11, F, 2, {P(U16, value), P(BdAddr, bd_addr)}},
    {0x0423, nullptr, 5, F, 1, {P(U16, value)}},
    {0x0424, nullptr, 5, F, 1, {P(U16, value)}},
    {0x0425, nullptr, 11, F, 2, {P(U16, value), P(BdAddr, bd_addr)}},
    {0x0426, nullptr, 15, F, 2, {P(BdAddr, bd_addr), P(BdAddr, bd_addr2)}},
    {0x0427, nullptr, 9, F, 1, {P(BdAddr, bd_addr)}},
    {0x0428,
     nullptr,
     20,
     F,
     7,
     {P(U16, connection_handle), P(U32, transmit_bandwidth), P(U32, receive_bandwidth),
      P(U16, max_latency), P(U16, voice_setting), P(U8, retransmission_effort),
      P(U16, packet_type)}},
    {0x0429,
     nullptr,
     24,
     F,
     7,
     {P(BdAddr, bd_addr), P(U32, transmit_bandwidth), P(U32, receive_bandwidth),
      P(U16, max_latency), P(U16, voice_setting), P(U8, retransmission_effort),
      P(U16, packet_type)}},
    {0x042A, nullptr, 10, F, 2, {P(BdAddr, bd_addr), P(U8, reason)}},
    // Link policy
    {0x0801,
     "hci_hold_mode",
     9,
     F,
     3,
     {P(U16, connection_handle), P(U16, hold_mode_max_interval), P(U16, hold_mode_min_interval)}},
    {0x0803,
     nullptr,
     13,
     F,
     5,
     {P(U16, connection_handle), P(U16, sniff_max_interval), P(U16, sniff_min_interval),
      P(U16, sniff_attempt), P(U16, sniff_timeout)}},
    {0x0804, nullptr, 5, F, 1, {P(U16, connection_handle)}},
    {0x0805,
     "hci_park_mode",
     9,
     F,
     3,
     {P(U16, connection_handle), P(U16, beacon_max_interval), P(U16, beacon_min_interval)}},
    {0x0806, "hci_exit_park_mode", 5, F, 1, {P(U16, connection_handle)}},
    {0x0807,
     "hci_qos_setup",
     23,
     F,
     7,
     {P(U16, connection_handle), P(U8, flags), P(U8, service_type), P(U32, token_rate),
      P(U32, peak_bandwidth), P(U32, latency), P(U32, delay_variation)}},
    {0x0809, "hci_role_discovery", 5, F, 1, {P(U16, connection_handle)}},
    {0x080B, "hci_switch_role", 10, F, 2, {P(BdAddr, bd_addr), P(U8, role)}},
    {0x080C, "hci_read_link_policy_settings", 5, F, 1, {P(U16, connection_handle)}},
    {0x080D,
     "hci_write_link_policy_settings",
     7,
     F,
     2,
     {P(U16, connection_handle), P(U16, link_policy_settings)}},
    {0x080E, nullptr, 3, F, 0, {}},
    {0x080F, nullptr, 5, F, 1, {P(U16, default_link_policy_settings)}},
    {0x0810,
     nullptr,
     24,
     F,
     8,
     {P(U16, connection_handle), P(U8, flags), P(U8, flow_direction), P(U8, service_type),
      P(U32, token_rate), P(U32, token_bucket_size), P(U32, peak_bandwidth),
      P(U32, access_latency)}},
    {0x0811,
     nullptr,
     11,
     F,
     4,
     {P(U16, connection_handle), P(U16, maximum_latency), P(U16, minimum_remote_timeout),
      P(U16, minimum_local_timeout)}},
    // Controller and baseband
    {0x0C01, "hci_set_event_mask", 11, F, 1, {P(EventMask, event_mask)}},
    {0x0C03, "hci_reset", 3, F, 0, {}},
    {0x0C05, "hci_set_event_filter", 4, S::SetEventFilter, 1, {P(U8, filter_type)}},
    {0x0C08, "hci_flush", 5, F, 1, {P(U16, connection_handle)}},
    {0x0C09, "hci_read_pin_type", 3, F, 0, {}},
    {0x0C0A, "hci_write_pin_type", 4, F, 1, {P(U8, pin_type)}},
    {0x0C0B, "hci_create_new_unit_key", 3, F, 0, {}},
    {0x0C0D, "hci_read_stored_link_key", 10, F, 2, {P(BdAddr, bd_addr), P(U8, read_all_flag)}},
    {0x0C11, "hci_write_stored_link_key", 4, S::WriteStoredLinkKey, 1, {P(U8, num_keys)}},
    {0x0C12, "hci_delete_stored_link_key", 10, F, 2, {P(BdAddr, bd_addr), P(U8, delete_all_flag)}},
    {0x0C13, "hci_change_local_name", 251, F, 1, {P(LocalName, local_name)}},
    {0x0C14, "hci_read_local_name", 3, F, 0, {}},
    {0x0C15, "hci_read_conn_accept_timeout", 3, F, 0, {}},
    {0x0C16, "hci_write_conn_accept_timeout", 5, F, 1, {P(U16, conn_accept_timeout)}},
    {0x0C17, "hci_read_page_timeout", 3, F, 0, {}},
    {0x0C18, "hci_write_page_timeout", 5, F, 1, {P(U16, page_timeout)}},
    {0x0C19, "hci_read_scan_enable", 3, F, 0, {}},
    {0x0C1A, "hci_write_scan_enable", 4, F, 1, {P(U8, scan_enable)}},
    {0x0C1B, "hci_read_pagescan_activity", 3, F, 0, {}},
    {0x0C1C,
     "hci_write_pagescan_activity",
     7,
     F,
     2,
     {P(U16, page_scan_interval), P(U16, page_scan_window)}},
    {0x0C1D, "hci_read_inquiryscan_activity", 3, F, 0, {}},
    {0x0C1E,
     "hci_write_inquiryscan_activity",
     7,
     F,
     2,
     {P(U16, inquiry_scan_interval), P(U16, inquiry_scan_window)}},
    {0x0C1F, "hci_read_auth_enable", 3, F, 0, {}},
    {0x0C20, "hci_write_auth_enable", 4, F, 1, {P(U8, authentication_enable)}},
    {0x0C21, "hci_read_enc_mode", 3, F, 0, {}},
    {0x0C22, "hci_write_enc_mode", 4, F, 1, {P(U8, encryption_mode)}},
    {0x0C23, "hci_read_class_of_device", 3, F, 0, {}},
    {0x0C24, "hci_write_class_of_device", 6, F, 1, {P(U24, class_of_device)}},
    {0x0C25, "hci_read_voice_setting", 3, F, 0, {}},
    {0x0C26, "hci_write_voice_setting", 5, F, 1, {P(U16, voice_setting)}},
    {0x0C27, "hci_read_auto_flush_timeout", 5, F, 1, {P(U16, connection_handle)}},
    {0x0C28,
     "hci_write_auto_flush_timeout",
     7,
     F,
     2,
     {P(U16, connection_handle), P(U16, flush_timeout)}},
    {0x0C29, "hci_read_num_bcast_retxs", 3, F, 0, {}},
    {0x0C2A, "hci_write_num_bcast_retxs", 4, F, 1, {P(U8, num_broadcast_retransmissions)}},
    {0x0C2B, "hci_read_hold_mode_activity", 3, F, 0, {}},
    {0x0C2C, "hci_write_hold_mode_activity", 4, F, 1, {P(U8, hold_mode_activity)}},
    {0x0C2D, "hci_read_tx_power_level", 6, F, 2, {P(U16, connection_handle), P(U8, type)}},
    {0x0C2E, "hci_read_sco_flow_con_enable", 3, F, 0, {}},
    {0x0C2F, "hci_write_sco_flow_con_enable", 4, F, 1, {P(U8, synchronous_flow_control_enable)}},
    {0x0C31, "hci_set_hctohost_flow_control", 4, F, 1, {P(U8, flow_control_enable)}},
    {0x0C33,
     "hci_host_buffer_size",
     10,
     F,
     4,
     {P(U16, host_acl_data_packet_length), P(U8, host_synchronous_data_packet_length),
      P(U16, host_total_num_acl_data_packets), P(U16, host_total_num_synchronous_data_packets)}},
    {0x0C35,
     "hci_host_num_completed_packets",
     4,
     S::HostNumCompletedPackets,
     1,
     {P(U8, num_handles)}},
    {0x0C36, "hci_read_link_superv_timeout", 5, F, 1, {P(U16, connection_handle)}},
    {0x0C37,
     "hci_write_link_superv_timeout",
     7,
     F,
     2,
     {P(U16, connection_handle), P(U16, link_supervision_timeout)}},
    {0x0C38, "hci_read_num_supported_iac", 3, F, 0, {}},
    {0x0C39, "hci_read_current_iac_lap", 3, F, 0, {}},
    {0x0C3A, "hci_write_current_iac_lap", 4, S::WriteCurrentIacLap, 1, {P(U8, num_current_iac)}},
    {0x0C3B, "hci_read_pagescan_period_mode", 3, F, 0, {}},
    {0x0C3C, "hci_write_pagescan_period_mode", 4, F, 1, {P(U8, page_scan_period_mode)}},
    {0x0C3D, "hci_read_pagescan_mode", 3, F, 0, {}},
    {0x0C3E, "hci_write_pagescan_mode", 4, F, 1, {P(U8, page_scan_mode)}},
    {0x0C3F, nullptr, 13, F, 1, {P(ChannelClass, afh_host_channel_classification)}},
    {0x0C42, nullptr, 3, F, 0, {}},
    {0x0C43, nullptr, 4, F, 1, {P(U8, scan_type)}},
    {0x0C44, nullptr, 3, F, 0, {}},
    {0x0C45, nullptr, 4, F, 1, {P(U8, inquiry_mode)}},
    {0x0C46, nullptr, 3, F, 0, {}},
    {0x0C47, nullptr, 4, F, 1, {P(U8, page_scan_type)}},
    {0x0C48, nullptr, 3, F, 0, {}},
    {0x0C49, nullptr, 4, F, 1, {P(U8, afh_channel_assessment_mode)}},
    // The chip's own baseband commands.
    {0x0C4A, nullptr, 3, F, 0, {}},
    {0x0C4B, nullptr, 4, F, 1, {P(U8, value)}},
    {0x0C4C, nullptr, 3, F, 0, {}},
    {0x0C4D, nullptr, 4, F, 1, {P(U8, value)}},
    {0x0C4E, nullptr, 3, F, 0, {}},
    {0x0C4F, nullptr, 9, F, 2, {P(U32, value), P(U16, value2)}},
    {0x0C50, nullptr, 4, F, 1, {P(U8, value)}},
    {0x0C51, nullptr, 3, F, 0, {}},
    {0x0C52, nullptr, 244, F, 2, {P(U8, fec_required), P(EirData, extended_inquiry_response)}},
    // Informational
    {0x1001, "hci_read_local_ver_info", 3, F, 0, {}},
    {0x1002, nullptr, 3, F, 0, {}},
    {0x1003, "hci_read_local_supp_features", 3, F, 0, {}},
    {0x1004, nullptr, 4, F, 1, {P(U8, page_number)}},
    {0x1005, "hci_read_buffer_size", 3, F, 0, {}},
    {0x1007, "hci_read_country_code", 3, F, 0, {}},
    {0x1009, "hci_read_bd_addr", 3, F, 0, {}},
    // Status
    {0x1401, "hci_read_failed_contact_count", 5, F, 1, {P(U16, connection_handle)}},
    {0x1402, "hci_reset_failed_contact_count", 5, F, 1, {P(U16, connection_handle)}},
    {0x1403, "hci_get_link_quality", 5, F, 1, {P(U16, connection_handle)}},
    {0x1405, "hci_read_rssi", 5, F, 1, {P(U16, connection_handle)}},
    {0x1406, nullptr, 5, F, 1, {P(U16, connection_handle)}},
    {0x1407, nullptr, 6, F, 2, {P(U16, connection_handle), P(U8, which_clock)}},
    // Testing
    {0x1801, "hci_read_loopback_mode", 3, F, 0, {}},
    {0x1802, "hci_write_loopback_mode", 4, F, 1, {P(U8, loopback_mode)}},
    {0x1803, "hci_enable_dut_mode", 3, F, 0, {}},
    // Vendor: the tunnel's fragments.
    {0xFC00, nullptr, 4, S::Vendor, 2, {P(U8, descriptor), P(Payload, payload)}},
#undef P
};
}  // namespace hci_table_detail

inline constexpr const auto& kHciCommands = hci_table_detail::kTable;

inline constexpr size_t kHciCommandCount = sizeof(kHciCommands) / sizeof(kHciCommands[0]);

// Compile-time lookups work on row indices rather than pointers into the
// table, which some sanitizer builds cannot evaluate in constant expressions.

// Index of the row of `opcode`, or -1 when we cannot build that command.
constexpr int hci_command_index(uint16_t opcode) {
    size_t lo = 0, hi = kHciCommandCount;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (kHciCommands[mid].opcode < opcode)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < kHciCommandCount && kHciCommands[lo].opcode == opcode ? static_cast<int>(lo) : -1;
}

// Index of the parameter called `name` in row `row`, or -1.
constexpr int hci_param_index(int row, std::string_view name) {
    for (int i = 0; i < kHciCommands[row].param_count; ++i)
        if (name == kHciCommands[row].params[i].name)
            return i;
    return -1;
}

// Byte offset of parameter i of row `row` in the packet.
constexpr uint16_t hci_param_pos(int row, int i) {
    uint16_t pos = 3;
    for (int k = 0; k < i; ++k)
        pos += hci_param_width(kHciCommands[row].params[k].kind);
    return pos;
}

namespace hci_table_detail {
// Every command field in the table is below this, so rows are found by one
// look-up in a table of opcode group by command field.
inline constexpr unsigned kOcfSpan = 128;

// Row index + 1 by opcode group and command field; 0 where there is no row.
constexpr std::array<uint8_t, 64 * kOcfSpan> make_row_by_opcode() {
    std::array<uint8_t, 64 * kOcfSpan> index{};
    for (size_t i = 0; i < kHciCommandCount; ++i) {
        const uint16_t op = kHciCommands[i].opcode;
        index[(op >> 10) * kOcfSpan + (op & 0x3FF)] = static_cast<uint8_t>(i + 1);
    }
    return index;
}

constexpr bool command_fields_fit() {
    for (size_t i = 0; i < kHciCommandCount; ++i)
        if ((kHciCommands[i].opcode & 0x3FF) >= kOcfSpan)
            return false;
    return kHciCommandCount < 255;
}
static_assert(command_fields_fit(), "a command field too large for the opcode index");

inline constexpr auto kRowByOpcode = make_row_by_opcode();
}  // namespace hci_table_detail

// Index of the row of `opcode` at run time, or -1.
inline int hci_command_row(uint16_t opcode) {
    using namespace hci_table_detail;
    const unsigned ocf = opcode & 0x3FFu;
    if (ocf >= kOcfSpan)
        return -1;
    return kRowByOpcode[(opcode >> 10) * kOcfSpan + ocf] - 1;
}

// The row of `opcode`, or null.
inline const HciCommandLayout* hci_command_layout(uint16_t opcode) {
    const int row = hci_command_row(opcode);
    return row < 0 ? nullptr : &kHciCommands[row];
}

// Our "hci_..." name of a command, or null.
const char* hci_command_name(uint16_t opcode);
