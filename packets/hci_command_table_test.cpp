/*
 * Checks the HCI command table and its lookups against each other. named_commands builds the
 * expected name of each opcode from runs of consecutive opcodes. The first test requires
 * hci_command_name to give exactly those names for table rows, and null for every other row and
 * for opcodes outside the table. The second test requires hci_command_layout, hci_command_index,
 * hci_param_index and hci_param_pos to agree with kHciCommands and with each other.
 */
#include "packets/hci_command_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Our command names by opcode; consecutive opcodes from the first of a run.
std::map<uint16_t, std::string> named_commands() {
    // Each pair is a first opcode and the names of the opcodes that follow it one by one: {0x0805,
    // {park, exit park, qos}} names 0x0805, 0x0806 and 0x0807.
    const std::vector<std::pair<uint16_t, std::vector<const char*>>> runs = {
        {0x0401,
         {"hci_inquiry", "hci_inquiry_cancel", "hci_periodic_inquiry_mode",
          "hci_exit_periodic_inquiry_mode", "hci_create_connection", "hci_disconnect",
          "hci_add_sco_connection"}},
        {0x0409,
         {"hci_accept_connection_req", "hci_reject_connection_req", "hci_link_key_req_reply",
          "hci_link_key_req_neg_reply", "hci_pin_code_req_reply", "hci_pin_code_req_neg_reply",
          "hci_change_conn_pkt_type"}},
        {0x0411, {"hci_auth_req"}},
        {0x0413, {"hci_set_conn_encryption"}},
        {0x0415, {"hci_change_conn_link_key"}},
        {0x0417, {"hci_master_link_key"}},
        {0x0419, {"hci_remote_name_req"}},
        {0x041B, {"hci_read_remote_supp_features"}},
        {0x041D, {"hci_read_remote_ver_info"}},
        {0x041F, {"hci_read_clock_offset"}},
        {0x0801, {"hci_hold_mode"}},
        {0x0805, {"hci_park_mode", "hci_exit_park_mode", "hci_qos_setup"}},
        {0x0809, {"hci_role_discovery"}},
        {0x080B,
         {"hci_switch_role", "hci_read_link_policy_settings", "hci_write_link_policy_settings"}},
        {0x0C01, {"hci_set_event_mask"}},
        {0x0C03, {"hci_reset"}},
        {0x0C05, {"hci_set_event_filter"}},
        {0x0C08,
         {"hci_flush", "hci_read_pin_type", "hci_write_pin_type", "hci_create_new_unit_key"}},
        {0x0C0D, {"hci_read_stored_link_key"}},
        {0x0C11,
         {"hci_write_stored_link_key",
          "hci_delete_stored_link_key",
          "hci_change_local_name",
          "hci_read_local_name",
          "hci_read_conn_accept_timeout",
          "hci_write_conn_accept_timeout",
          "hci_read_page_timeout",
          "hci_write_page_timeout",
          "hci_read_scan_enable",
          "hci_write_scan_enable",
          "hci_read_pagescan_activity",
          "hci_write_pagescan_activity",
          "hci_read_inquiryscan_activity",
          "hci_write_inquiryscan_activity",
          "hci_read_auth_enable",
          "hci_write_auth_enable",
          "hci_read_enc_mode",
          "hci_write_enc_mode",
          "hci_read_class_of_device",
          "hci_write_class_of_device",
          "hci_read_voice_setting",
          "hci_write_voice_setting",
          "hci_read_auto_flush_timeout",
          "hci_write_auto_flush_timeout",
          "hci_read_num_bcast_retxs",
          "hci_write_num_bcast_retxs",
          "hci_read_hold_mode_activity",
          "hci_write_hold_mode_activity",
          "hci_read_tx_power_level",
          "hci_read_sco_flow_con_enable",
          "hci_write_sco_flow_con_enable"}},
        {0x0C31, {"hci_set_hctohost_flow_control"}},
        {0x0C33, {"hci_host_buffer_size"}},
        {0x0C35,
         {"hci_host_num_completed_packets", "hci_read_link_superv_timeout",
          "hci_write_link_superv_timeout", "hci_read_num_supported_iac", "hci_read_current_iac_lap",
          "hci_write_current_iac_lap", "hci_read_pagescan_period_mode",
          "hci_write_pagescan_period_mode", "hci_read_pagescan_mode", "hci_write_pagescan_mode"}},
        {0x1001, {"hci_read_local_ver_info"}},
        {0x1003, {"hci_read_local_supp_features"}},
        {0x1005, {"hci_read_buffer_size"}},
        {0x1007, {"hci_read_country_code"}},
        {0x1009, {"hci_read_bd_addr"}},
        {0x1401,
         {"hci_read_failed_contact_count", "hci_reset_failed_contact_count",
          "hci_get_link_quality"}},
        {0x1405, {"hci_read_rssi"}},
        {0x1801, {"hci_read_loopback_mode", "hci_write_loopback_mode", "hci_enable_dut_mode"}},
    };
    std::map<uint16_t, std::string> names;
    for (const auto& [first, run] : runs)
        for (size_t i = 0; i < run.size(); ++i)
            names[static_cast<uint16_t>(first + i)] = run[i];
    return names;
}

}  // namespace

TEST(HciCommandTable, NamesAreOursWhereWeHaveThem) {
    const auto names = named_commands();
    // 93 is the sum of the run lengths, so a smaller map means two runs overlap.
    EXPECT_EQ(names.size(), 93u);
    int named = 0;
    // Walks every table row, not the name list, so a listed opcode with no row is caught only by
    // the count at the end.
    for (const HciCommandLayout& row : kHciCommands) {
        const char* name = hci_command_name(row.opcode);
        auto it = names.find(row.opcode);
        if (it == names.end()) {
            EXPECT_EQ(name, nullptr) << std::hex << row.opcode;
        } else {
            // ASSERT rather than EXPECT, because comparing a std::string with a null char pointer
            // must not be reached.
            ASSERT_NE(name, nullptr) << std::hex << row.opcode;
            EXPECT_EQ(it->second, name);
            ++named;
        }
    }
    // Every listed opcode was matched to a row, so the list holds no opcode the table lacks.
    EXPECT_EQ(named, 93);
    // 0x0803 is a table row without one of our names; 0xFFFF is no row at all.
    EXPECT_EQ(hci_command_name(0x0803), nullptr);
    EXPECT_EQ(hci_command_name(0x0001), nullptr);  // the chip's debug commands are not built here
    EXPECT_EQ(hci_command_name(0xFFFF), nullptr);
}

TEST(HciCommandTable, Lookup) {
    // The table has more rows (136) than named opcodes (93).
    EXPECT_EQ(kHciCommandCount, 136u);
    // Each opcode must lead back to its own row's address, so a duplicate opcode later in the
    // table would fail here.
    for (const HciCommandLayout& row : kHciCommands)
        EXPECT_EQ(hci_command_layout(row.opcode), &row);
    // Opcodes that fall in gaps of the table or just past its groups, such as 0x0410 between
    // 0x040F and 0x0411 and 0xFC01 after 0xFC00.
    for (uint16_t op : {0x0000, 0x0400, 0x0410, 0x0C04, 0x0C40, 0x1006, 0x1804, 0xFC01, 0xFFFF})
        EXPECT_EQ(hci_command_layout(op), nullptr) << std::hex << op;
    const HciCommandLayout* pin = hci_command_layout(0x040D);
    ASSERT_NE(pin, nullptr);
    // 3 header bytes (2 of opcode, 1 of length), then a 6-byte address at 3 to 8, so the PIN
    // length sits at 9.
    EXPECT_EQ(pin->param_pos(1), 9);   // PIN length after the address
    EXPECT_EQ(pin->param_pos(2), 10);  // then the PIN
    const int row = hci_command_index(0x040D);
    EXPECT_EQ(&kHciCommands[row], pin);
    // Parameters are indexed in row order: bd_addr 0, pin_code_length 1, pin_code 2.
    EXPECT_EQ(hci_param_index(row, "pin_code"), 2);
    EXPECT_EQ(hci_param_index(row, "nothing"), -1);
    EXPECT_EQ(hci_param_pos(row, 2), 10);
    EXPECT_EQ(hci_command_index(0x0C04), -1);
}
