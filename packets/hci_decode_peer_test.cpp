// Cross-checks the event decoder against a decoder nobody here wrote: the
// events are written to a btsnoop file and read back with tshark (and, for
// a subset, btmon), and every value the peer shows is compared with ours.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "packets/hci_decode.h"

namespace {

// Little-endian event builder.
struct Bytes {
    std::vector<uint8_t> v;
    // Keeps only the low 8 bits of x; the wider writers below chain byte by byte, low byte first.
    Bytes& u8(uint32_t x) {
        v.push_back(static_cast<uint8_t>(x));
        return *this;
    }
    Bytes& u16(uint32_t x) { return u8(x).u8(x >> 8); }
    Bytes& u24(uint32_t x) { return u16(x).u8(x >> 16); }
    Bytes& u32(uint32_t x) { return u16(x).u16(x >> 16); }
    // LAP, UAP, NAP in wire order.
    Bytes& addr(uint32_t lap, uint32_t uap, uint32_t nap) { return u24(lap).u8(uap).u16(nap); }
    Bytes& raw(std::vector<uint8_t> b) {
        v.insert(v.end(), b.begin(), b.end());
        return *this;
    }
    // Copies s to the start of a zero-filled buffer of field bytes, so a shorter name is followed
    // by zeros up to the field width.
    Bytes& text(const std::string& s, size_t field) {
        std::vector<uint8_t> b(field, 0);
        std::copy(s.begin(), s.end(), b.begin());
        return raw(b);
    }
};

// Code, one-byte parameter length, then the parameters: Hardware Error with 0x42 becomes 10 01 42.
std::vector<uint8_t> event(uint8_t code, const Bytes& params) {
    Bytes e;
    e.u8(code).u8(static_cast<uint32_t>(params.v.size())).raw(params.v);
    return e.v;
}

// Command Complete parameters: one command packet, the opcode little-endian, status 0, then the
// return parameters. In our array the count, opcode and status land at 2, 3 and 4, so return
// parameters start at 5.
std::vector<uint8_t> reply(uint16_t opcode, const Bytes& params) {
    Bytes b;
    b.u8(1).u16(opcode).u8(0).raw(params.v);
    return event(0x0E, b);
}

// Byte i is first + 7 * i truncated to 8 bits: seq(0x21, 10) starts 0x21, 0x28, 0x2F.
std::vector<uint8_t> seq(uint8_t first, size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + 7 * i);
    return b;
}

// kInt: a number (decimal or 0x); kParen: the last "(0x..)" on btmon's line.
enum class Kind { kInt, kParen, kAddr, kBytes, kText };

// A field the peer shows, and where its occurrences sit in our array:
// occurrence k at index first + k * stride.
struct Check {
    // field is a tshark field name or a btmon label. With the defaults (stride 0, one occurrence),
    // a single value is compared at first.
    const char* field;
    Kind kind;
    int first;
    int stride = 0;
    int occurrences = 1;
    uint32_t mask = 0xFFFFFFFF;  // compare only these bits
    int length = 0;              // kBytes: bytes per occurrence
};

struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<Check> checks;
};

std::vector<Case> cases() {
    // Each response is an address, three mode bytes, a 24-bit class and a 16-bit clock offset: 14
    // bytes. Our array gives it 8 integers (3 for the address), hence stride 8 from index 3. The
    // clock-offset checks use mask 0x7FFF, so bit 15 is left out of the comparison.
    Bytes inquiry;
    inquiry.u8(8);
    for (uint32_t i = 0; i < 8; ++i)
        inquiry.addr(0x9E8B00 + i, 0x5B + i, 0x0002 + i)
            .u8(i % 3)
            .u8((i + 1) % 3)
            .u8(0)
            .u24(0x5A020C + i)
            .u16(0x1234 + 0x1111 * i);  // bit 15 set for some: reserved
    // Each response is an address, a repetition mode, a reserved byte, class, clock offset and
    // RSSI, again 8 integers. RSSI is masked to 0xFF, so -60 and 196 both compare as 0xC4.
    Bytes rssi_results;
    rssi_results.u8(2);
    for (uint32_t i = 0; i < 2; ++i)
        rssi_results.addr(0x123456 + i, 0x9A, 0x5678)
            .u8(1)
            .u8(0)
            .u24(0x200404)
            .u16(0x3000 + i)
            .u8(0xC4 + i);
    // Each key is a 6-byte address and a 16-byte key. In our array that is 3 + 16 = 19 integers,
    // the stride of both checks.
    Bytes keys;
    keys.u8(2);
    for (uint32_t i = 0; i < 2; ++i)
        keys.addr(0x010203 + i, 0x04, 0x0506).raw(seq(0x10 * i, 16));
    // One response whose EIR data starts with a length of 5, type 0x09 and four letters.
    Bytes eir;
    eir.u8(1)
        .addr(0x445566, 0x33, 0x1122)
        .u8(1)
        .u8(0)
        .u24(0x5A020C)
        .u16(0x2345)
        .u8(0xBA)
        .u8(5)
        .u8(0x09)
        .raw({'a', 'b', 'c', 'd'});
    // 15 fixed parameter bytes plus 240 of EIR data fill the 255 bytes a one-byte length can
    // declare.
    while (eir.v.size() < 255)
        eir.u8(0);

    // Each first index counts out[0] and the event code at out[1], so an event's first parameter
    // is at 2. Inquiry-style entries step by the integers each entry takes.
    return {
        {"Connection Complete",
         event(0x03, Bytes().u8(0).u16(0x0ABC).addr(0x012345, 0x5B, 0x0002).u8(1).u8(0)),
         {{"bthci_evt.status", Kind::kInt, 2},
          {"bthci_evt.connection_handle", Kind::kInt, 3},
          {"bthci_evt.bd_addr", Kind::kAddr, 4},
          {"bthci_evt.link_type", Kind::kInt, 7},
          {"bthci_evt.encryption_mode", Kind::kInt, 8}}},
        {"Inquiry Result, 8 responses",
         event(0x02, inquiry),
         {{"bthci_evt.num_responses", Kind::kInt, 2},
          {"bthci_evt.bd_addr", Kind::kAddr, 3, 8, 8},
          {"bthci_evt.page_scan_repetition_mode", Kind::kInt, 6, 8, 8},
          {"bthci_evt.page_scan_period_mode", Kind::kInt, 7, 8, 8},
          {"bthci_evt.page_scan_mode", Kind::kInt, 8, 8, 8},
          {"btcommon.cod.class_of_device", Kind::kInt, 9, 8, 8},
          {"bthci_evt.clock_offset", Kind::kInt, 10, 8, 8, 0x7FFF}}},
        {"Inquiry Result with RSSI, 2 responses",
         event(0x22, rssi_results),
         {{"bthci_evt.num_responses", Kind::kInt, 2},
          {"bthci_evt.bd_addr", Kind::kAddr, 3, 8, 2},
          {"bthci_evt.page_scan_repetition_mode", Kind::kInt, 6, 8, 2},
          {"btcommon.cod.class_of_device", Kind::kInt, 8, 8, 2},
          {"bthci_evt.clock_offset", Kind::kInt, 9, 8, 2, 0x7FFF},
          {"bthci_evt.rssi", Kind::kInt, 10, 8, 2, 0xFF}}},
        {"Number Of Completed Packets, 3 handles",
         event(0x13, Bytes().u8(3).u16(0x0001).u16(5).u16(0x0002).u16(0x0100).u16(0x0EFF).u16(1)),
         {{"bthci_evt.num_handles", Kind::kInt, 2},
          {"bthci_evt.connection_handle", Kind::kInt, 3, 2, 3},
          {"bthci_evt.num_compl_packets", Kind::kInt, 4, 2, 3}}},
        {"Disconnection Complete",
         event(0x05, Bytes().u8(0).u16(0x002A).u8(0x13)),
         {{"bthci_evt.status", Kind::kInt, 2},
          {"bthci_evt.connection_handle", Kind::kInt, 3},
          {"bthci_evt.reason", Kind::kInt, 4}}},
        {"Command Status",
         event(0x0F, Bytes().u8(0x0C).u8(1).u16(0x0405)),
         {{"bthci_evt.status", Kind::kInt, 2},
          {"bthci_evt.num_command_packets", Kind::kInt, 3},
          {"bthci_evt.opcode", Kind::kInt, 4}}},
        {"Encryption Change",
         event(0x08, Bytes().u8(0).u16(0x0101).u8(1)),
         {{"bthci_evt.connection_handle", Kind::kInt, 3},
          {"bthci_evt.encryption_enable", Kind::kInt, 4}}},
        {"QoS Setup Complete",
         event(0x0D, Bytes().u8(0).u16(0x0033).u8(0).u8(1).u32(12000).u32(64000).u32(25000).u32(
                         0xFFFFFFFF)),
         {{"bthci_evt.connection_handle", Kind::kInt, 3},
          {"bthci_evt.flags", Kind::kInt, 4},
          {"bthci_evt.service_type", Kind::kInt, 5},
          {"bthci_evt.token_rate", Kind::kInt, 6},
          {"bthci_evt.peak_bandwidth", Kind::kInt, 7},
          {"bthci_evt.latency", Kind::kInt, 8},
          {"bthci_evt.delay_variation", Kind::kInt, 9}}},
        {"Hardware Error",
         event(0x10, Bytes().u8(0x42)),
         {{"bthci_evt.hardware_code", Kind::kInt, 2}}},
        {"Remote Name Request Complete",
         event(0x07, Bytes().u8(0).addr(0xABCDEF, 0x12, 0x3456).text("Parlet peer", 248)),
         {{"bthci_evt.status", Kind::kInt, 2},
          {"bthci_evt.bd_addr", Kind::kAddr, 3},
          {"bthci_evt.remote_name", Kind::kText, 6}}},
        {"Link Key Notification",
         event(0x18, Bytes().addr(0x010203, 0x04, 0x0506).raw(seq(3, 16)).u8(4)),
         {{"bthci_evt.bd_addr", Kind::kAddr, 2},
          {"bthci_evt.link_key", Kind::kBytes, 5, 0, 1, 0xFFFFFFFF, 16},
          {"bthci_evt.key_type", Kind::kInt, 21}}},
        {"Return Link Keys, 2 keys",
         event(0x15, keys),
         {{"bthci_evt.num_keys", Kind::kInt, 2},
          {"bthci_evt.bd_addr", Kind::kAddr, 3, 19, 2},
          {"bthci_evt.link_key", Kind::kBytes, 6, 19, 2, 0xFFFFFFFF, 16}}},
        {"Role Change",
         event(0x12, Bytes().u8(0).addr(0x0A0B0C, 0x0D, 0x0E0F).u8(1)),
         {{"bthci_evt.bd_addr", Kind::kAddr, 3}, {"bthci_evt.role", Kind::kInt, 6}}},
        {"Mode Change",
         event(0x14, Bytes().u8(0).u16(0x002A).u8(2).u16(0x0800)),
         {{"bthci_evt.connection_handle", Kind::kInt, 3},
          {"bthci_evt.current_mode", Kind::kInt, 4},
          {"bthci_evt.interval", Kind::kInt, 5}}},
        {"Read Remote Version Information Complete",
         event(0x0C, Bytes().u8(0).u16(0x002A).u8(4).u16(0x000A).u16(0x1234)),
         {{"bthci_evt.connection_handle", Kind::kInt, 3},
          {"bthci_evt.lmp_vers_nr", Kind::kInt, 4},
          {"bthci_evt.comp_id", Kind::kInt, 5},
          {"bthci_evt.lmp_sub_vers_nr", Kind::kInt, 6}}},
        {"Max Slots Change",
         event(0x1B, Bytes().u16(0x002A).u8(5)),
         {{"bthci_evt.connection_handle", Kind::kInt, 2}, {"bthci_evt.max_slots", Kind::kInt, 3}}},
        {"Read Clock Offset Complete",
         event(0x1C, Bytes().u8(0).u16(0x002A).u16(0x1357)),
         {{"bthci_evt.connection_handle", Kind::kInt, 3},
          {"bthci_evt.clock_offset", Kind::kInt, 4, 0, 1, 0x7FFF}}},
        {"Synchronous Connection Complete",
         event(0x2C, Bytes()
                         .u8(0)
                         .u16(0x002B)
                         .addr(0x111111, 0x22, 0x3333)
                         .u8(2)
                         .u8(6)
                         .u8(2)
                         .u16(60)
                         .u16(30)
                         .u8(2)),
         {{"bthci_evt.connection_handle", Kind::kInt, 3},
          {"bthci_evt.bd_addr", Kind::kAddr, 4},
          {"bthci_evt.sync_link_type", Kind::kInt, 7},
          {"bthci_evt.sync_tx_interval", Kind::kInt, 8},
          {"bthci_evt.sync_rtx_window", Kind::kInt, 9},
          {"bthci_evt.sync_rx_pkt_len", Kind::kInt, 10},
          {"bthci_evt.sync_tx_pkt_len", Kind::kInt, 11},
          {"bthci_evt.air_mode", Kind::kInt, 12}}},
        {"Extended Inquiry Result",
         event(0x2F, eir),
         {{"bthci_evt.num_responses", Kind::kInt, 2},
          {"bthci_evt.bd_addr", Kind::kAddr, 3},
          {"bthci_evt.page_scan_repetition_mode", Kind::kInt, 6},
          {"btcommon.cod.class_of_device", Kind::kInt, 8},
          {"bthci_evt.clock_offset", Kind::kInt, 9, 0, 1, 0x7FFF},
          {"bthci_evt.rssi", Kind::kInt, 10, 0, 1, 0xFF}}},
        {"Link Supervision Timeout Changed",
         event(0x38, Bytes().u16(0x002A).u16(0x7D00)),
         {{"bthci_evt.connection_handle", Kind::kInt, 2},
          {"bthci_evt.link_supervision_timeout", Kind::kInt, 3}}},
        {"Read BD_ADDR",
         reply(0x1009, Bytes().addr(0x012345, 0x5B, 0x0002)),
         {{"bthci_evt.num_command_packets", Kind::kInt, 2},
          {"bthci_evt.opcode", Kind::kInt, 3},
          {"bthci_evt.status", Kind::kInt, 4},
          {"bthci_evt.bd_addr", Kind::kAddr, 5}}},
        {"Read Buffer Size",
         reply(0x1005, Bytes().u16(1021).u8(64).u16(8).u16(12)),
         {{"bthci_evt.max_data_length_acl", Kind::kInt, 5},
          {"bthci_evt.max_data_length_sco", Kind::kInt, 6},
          {"bthci_evt.max_data_num_acl", Kind::kInt, 7},
          {"bthci_evt.max_data_num_sco", Kind::kInt, 8}}},
        {"Read Local Version Information",
         reply(0x1001, Bytes().u8(4).u16(0x1000).u8(4).u16(0x000A).u16(0x1234)),
         {// Version and revision show under one name.
          {"bthci_evt.hci_vers_nr", Kind::kInt, 5, 1, 2},
          {"bthci_evt.lmp_vers_nr", Kind::kInt, 7},
          {"bthci_evt.comp_id", Kind::kInt, 8},
          {"bthci_evt.lmp_sub_vers_nr", Kind::kInt, 9}}},
        {"Read RSSI",
         reply(0x1405, Bytes().u16(0x002A).u8(0xF6)),
         {{"bthci_evt.connection_handle", Kind::kInt, 5}, {"bthci_evt.rssi", Kind::kInt, 6}}},
        {"Read Transmit Power Level",
         reply(0x0C2D, Bytes().u16(0x002A).u8(0xF6)),
         {{"bthci_evt.connection_handle", Kind::kInt, 5},
          {"bthci_evt.transmit_power_level", Kind::kInt, 6, 0, 1, 0xFF}}},
        {"Read Local Name",
         reply(0x0C14, Bytes().text("Parlet2 dongle", 248)),
         {{"bthci_evt.device_name", Kind::kText, 5}}},
        {"Read Class of Device",
         reply(0x0C23, Bytes().u24(0x5A020C)),
         {{"btcommon.cod.class_of_device", Kind::kInt, 5}}},
        {"Read Link Supervision Timeout",
         reply(0x0C36, Bytes().u16(0x002A).u16(0x7D00)),
         {{"bthci_evt.connection_handle", Kind::kInt, 5}, {"bthci_evt.timeout", Kind::kInt, 6}}},
        {"Read Current IAC LAP, 2 LAPs",
         reply(0x0C39, Bytes().u8(2).u24(0x9E8B33).u24(0x9E8B00)),
         {{"bthci_evt.num_curr_iac", Kind::kInt, 5}, {"bthci_evt.iac_lap", Kind::kInt, 6, 1, 2}}},
        {"Read Clock",
         reply(0x1407, Bytes().u16(0x002A).u32(0x0ABCDEF0).u16(0x0123)),
         // tshark does not show the Accuracy that follows the clock.
         {{"bthci_evt.connection_handle", Kind::kInt, 5}, {"bthci_evt.clock", Kind::kInt, 6}}},
        {"Read AFH Channel Map",
         reply(0x1406, Bytes().u16(0x002A).u8(1).raw(seq(0x21, 10))),
         {{"bthci_evt.connection_handle", Kind::kInt, 5},
          {"bthci_evt.afh_mode", Kind::kInt, 6},
          {"bthci_evt.afh_channel_map", Kind::kBytes, 7, 0, 1, 0xFFFFFFFF, 10}}},
        {"Read Failed Contact Counter",
         reply(0x1401, Bytes().u16(0x002A).u16(77)),
         {{"bthci_evt.connection_handle", Kind::kInt, 5},
          {"bthci_evt.failed_contact_counter", Kind::kInt, 6}}},
        {"Read Link Quality",
         reply(0x1403, Bytes().u16(0x002A).u8(0xC8)),
         {{"bthci_evt.connection_handle", Kind::kInt, 5},
          {"bthci_evt.link_quality", Kind::kInt, 6}}},
        {"Read Stored Link Key",
         reply(0x0C0D, Bytes().u16(16).u16(3)),
         {{"bthci_evt.max_num_keys", Kind::kInt, 5}, {"bthci_evt.num_keys_read", Kind::kInt, 6}}},
        {"Write Stored Link Key",
         reply(0x0C11, Bytes().u8(2)),
         {{"bthci_evt.num_keys_written", Kind::kInt, 5}}},
        {"Delete Stored Link Key",
         reply(0x0C12, Bytes().u16(0x0102)),
         {{"bthci_evt.num_keys_deleted", Kind::kInt, 5}}},
        {"Read Scan Enable",
         reply(0x0C19, Bytes().u8(3)),
         {{"bthci_evt.scan_enable", Kind::kInt, 5}}},
        {"Read PIN Type", reply(0x0C09, Bytes().u8(1)), {{"bthci_evt.pin_type", Kind::kInt, 5}}},
        {"Read Inquiry Mode",
         reply(0x0C44, Bytes().u8(1)),
         {{"bthci_evt.inq_mode", Kind::kInt, 5}}},
        {"Read Number Of Supported IAC",
         reply(0x0C38, Bytes().u8(4)),
         {{"bthci_evt.num_supp_iac", Kind::kInt, 5}}},
        {"Read Local Extended Features",
         reply(0x1004, Bytes().u8(1).u8(2).raw({1, 0, 0, 0, 0, 0, 0, 0})),
         {{"bthci_evt.page_number", Kind::kInt, 5}, {"bthci_evt.max_page_number", Kind::kInt, 6}}},
        {"Read Loopback Mode",
         reply(0x1801, Bytes().u8(1)),
         {{"bthci_evt.loopback_mode", Kind::kInt, 5}}},
        {"Read Country Code",
         reply(0x1007, Bytes().u8(1)),
         {{"bthci_evt.country_code", Kind::kInt, 5}}},
    };
}

// What btmon shows of some of the same events (it decodes only the first
// response or handle of the events with several), by btmon's labels.
std::map<std::string, std::vector<Check>> btmon_checks() {
    // Labels are matched as "Label: " in btmon's text. kParen values take the hex number in the
    // last parentheses on the line rather than the leading word.
    return {
        {"Connection Complete",
         {{"Status", Kind::kParen, 2},
          {"Handle", Kind::kInt, 3},
          {"Address", Kind::kAddr, 4},
          {"Link type", Kind::kParen, 7},
          {"Encryption", Kind::kParen, 8}}},
        {"Inquiry Result, 8 responses",
         {{"Num responses", Kind::kInt, 2},
          {"Address", Kind::kAddr, 3},
          {"Page scan repetition mode", Kind::kParen, 6},
          {"Page period mode", Kind::kParen, 7},
          {"Page scan mode", Kind::kParen, 8},
          {"Class", Kind::kInt, 9},
          {"Clock offset", Kind::kInt, 10}}},
        {"Inquiry Result with RSSI, 2 responses",
         {{"Address", Kind::kAddr, 3},
          {"Class", Kind::kInt, 8},
          {"Clock offset", Kind::kInt, 9},
          {"RSSI", Kind::kParen, 10}}},
        {"Number Of Completed Packets, 3 handles",
         {{"Num handles", Kind::kInt, 2}, {"Handle", Kind::kInt, 3}, {"Count", Kind::kInt, 4}}},
        {"Disconnection Complete",
         {{"Status", Kind::kParen, 2}, {"Handle", Kind::kInt, 3}, {"Reason", Kind::kParen, 4}}},
        {"Command Status", {{"Status", Kind::kParen, 2}}},
        {"Remote Name Request Complete", {{"Address", Kind::kAddr, 3}, {"Name", Kind::kText, 6}}},
        {"Link Key Notification",
         {{"Address", Kind::kAddr, 2},
          {"Link key", Kind::kBytes, 5, 0, 1, 0xFFFFFFFF, 16},
          {"Key type", Kind::kParen, 21}}},
        {"Role Change", {{"Address", Kind::kAddr, 3}, {"Role", Kind::kParen, 6}}},
        {"Mode Change",
         {{"Handle", Kind::kInt, 3}, {"Mode", Kind::kParen, 4}, {"Interval", Kind::kParen, 5}}},
        {"Synchronous Connection Complete",
         {{"Handle", Kind::kInt, 3},
          {"Address", Kind::kAddr, 4},
          {"Link type", Kind::kParen, 7},
          {"Transmission interval", Kind::kInt, 8},
          {"Retransmission window", Kind::kInt, 9},
          {"RX packet length", Kind::kInt, 10},
          {"TX packet length", Kind::kInt, 11},
          {"Air mode", Kind::kParen, 12}}},
        {"Extended Inquiry Result",
         {{"Address", Kind::kAddr, 3},
          {"Class", Kind::kInt, 8},
          {"Clock offset", Kind::kInt, 9},
          {"RSSI", Kind::kParen, 10}}},
        {"Link Supervision Timeout Changed",
         {{"Handle", Kind::kInt, 2}, {"Timeout", Kind::kParen, 3}}},
        {"Read BD_ADDR", {{"Status", Kind::kParen, 4}, {"Address", Kind::kAddr, 5}}},
        {"Read Buffer Size",
         {{"ACL MTU", Kind::kInt, 5},
          {"SCO MTU", Kind::kInt, 6},
          {"ACL max packet", Kind::kInt, 7},
          {"SCO max packet", Kind::kInt, 8}}},
        {"Read RSSI", {{"Handle", Kind::kInt, 5}, {"RSSI", Kind::kParen, 6, 0, 1, 0xFF}}},
        {"Read Transmit Power Level",
         {{"Handle", Kind::kInt, 5}, {"TX power", Kind::kParen, 6, 0, 1, 0xFF}}},
        {"Read Local Name", {{"Name", Kind::kText, 5}}},
        {"Read Class of Device", {{"Class", Kind::kInt, 5}}},
    };
}

// btsnoop, H4 data link: each record is the H4 type byte 4 and the event.
std::string write_btsnoop(const std::vector<Case>& all) {
    // mkstemp creates a unique file from the template. The descriptor is closed and the path
    // reopened as a binary stream. On failure the EXPECT records it.
    char path[] = "/tmp/parlet-hci-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream f(path, std::ios::binary);
    auto be32 = [&](uint32_t x) {
        for (int s = 24; s >= 0; s -= 8)
            f.put(static_cast<char>(x >> s));
    };
    // The 8-byte identification, then the version 1 and the data link type, each as a big-endian
    // 32-bit word.
    f.write("btsnoop\0", 8);
    be32(1);
    be32(1002);
    for (const Case& c : all) {
        // Both the original and the included length count the H4 type byte, so each is the event
        // size plus 1. Flags, drops and a fixed 64-bit timestamp (written as two halves) follow.
        uint32_t n = static_cast<uint32_t>(c.bytes.size() + 1);
        be32(n);
        be32(n);
        be32(3);  // received, command or event
        be32(0);
        be32(0x00E03AB4);
        be32(0x4A6E8000);
        f.put(4);
        f.write(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    }
    // The stream is destroyed on return, which flushes and closes the file before any tool reads
    // it.
    return path;
}

// Collects the command's whole standard output; an empty string when popen fails.
std::string run(const std::string& command) {
    std::string text;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    pclose(p);
    return text;
}

// The shell's command -v exits with 0 only when the tool can be found.
bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// getline drops a trailing empty field, so one is added back when s ends with sep: "a|" gives
// {"a", ""}. An empty s gives no parts.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    if (!s.empty() && s.back() == sep)
        parts.push_back("");
    return parts;
}

// A zero-filled array of at least 251 integers, or the packet size if larger, cut down to the
// count. A refused event gives an empty vector.
std::vector<int> decode(const std::vector<uint8_t>& bytes) {
    Pdu p(PDU_CHANNEL_HCI, bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::vector<int> out(std::max<size_t>(251, bytes.size()), 0);
    out[0] = static_cast<int>(out.size());
    int status = -1;
    int n = hci_decode_event(p, out.data(), &status);
    out.resize(n > 0 ? n : 0);
    return out;
}

// "aa:bb:cc:dd:ee:ff" (most significant first) as LAP, UAP, NAP.
std::vector<int> parse_addr(const std::string& s) {
    unsigned b[6] = {};
    std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    return {static_cast<int>(b[3] << 16 | b[4] << 8 | b[5]), static_cast<int>(b[2]),
            static_cast<int>(b[0] << 8 | b[1])};
}

// Keeps only hex digits and reads them in pairs, dropping an odd last digit: "21 28 2f" gives
// {0x21, 0x28, 0x2F}.
std::vector<int> parse_hex_bytes(std::string s) {
    std::vector<int> b;
    std::string digits;
    for (char ch : s)
        if (std::isxdigit(static_cast<unsigned char>(ch)))
            digits += ch;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
    return b;
}

// Compares what the peer showed for one check with our integers.
int compare(const char* what, const Check& k, const std::vector<std::string>& values,
            const std::vector<int>& ours) {
    // The peer must show the field exactly as many times as expected; otherwise nothing of it is
    // compared.
    if (static_cast<int>(values.size()) != k.occurrences) {
        ADD_FAILURE() << what << ": " << k.field << " shown " << values.size()
                      << " times, expected " << k.occurrences;
        return 0;
    }
    int compared = 0;
    for (int o = 0; o < k.occurrences; ++o) {
        const std::string& v = values[o];
        const int at = k.first + o * k.stride;
        SCOPED_TRACE(std::string(what) + ": " + k.field + " #" + std::to_string(o) + " = " + v);
        switch (k.kind) {
            case Kind::kInt:
            case Kind::kParen: {
                std::string number = v;
                if (k.kind == Kind::kParen) {
                    // From the last "(0x": "Success (0x00)" yields "0x00)", and stoll with base 0
                    // stops at the parenthesis. kInt values may be decimal or 0x-prefixed.
                    size_t open = v.rfind("(0x");
                    if (open == std::string::npos) {
                        ADD_FAILURE() << "no (0x..) value";
                        continue;
                    }
                    number = v.substr(open + 1);
                }
                long long peer = std::stoll(number, nullptr, 0);
                if (at >= static_cast<int>(ours.size())) {
                    ADD_FAILURE() << "our array is too short";
                    continue;
                }
                // Both sides are taken as 32-bit unsigned and masked, so a signed -10 and an
                // unsigned 246 agree under 0xFF.
                EXPECT_EQ(static_cast<uint32_t>(ours[at]) & k.mask,
                          static_cast<uint32_t>(peer) & k.mask);
                break;
            }
            case Kind::kAddr:
                if (at + 3 > static_cast<int>(ours.size())) {
                    ADD_FAILURE() << "our array is too short";
                    continue;
                }
                EXPECT_EQ(std::vector<int>(ours.begin() + at, ours.begin() + at + 3),
                          parse_addr(v));
                break;
            case Kind::kBytes:
                if (at + k.length > static_cast<int>(ours.size())) {
                    ADD_FAILURE() << "our array is too short";
                    continue;
                }
                EXPECT_EQ(std::vector<int>(ours.begin() + at, ours.begin() + at + k.length),
                          parse_hex_bytes(v));
                break;
            case Kind::kText: {
                std::string name;
                // Our characters are read from at up to the first zero integer or the end of the
                // array.
                for (int j = at; j < static_cast<int>(ours.size()) && ours[j] != 0; ++j)
                    name += static_cast<char>(ours[j]);
                EXPECT_EQ(name, v);
                break;
            }
        }
        // Occurrences skipped by continue are not counted here.
        ++compared;
    }
    return compared;
}

}  // namespace

TEST(HciDecodePeer, AgreesWithTshark) {
    if (!have("tshark"))
        GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
    const std::vector<Case> all = cases();
    // A sorted set gives each field one -e option; the output columns follow this sorted order,
    // not the order of the cases.
    std::set<std::string> names;
    for (const Case& c : all)
        for (const Check& k : c.checks)
            names.insert(k.field);
    std::vector<std::string> fields(names.begin(), names.end());
    const std::string file = write_btsnoop(all);
    // One line per frame, tab-separated, frame number first. All occurrences of a field are joined
    // with '|'.
    std::string command =
        "tshark -r " + file +
        " -T fields -E separator=/t -E occurrence=a -E aggregator='|' -e frame.number";
    for (const std::string& f : fields)
        command += " -e " + f;
    const std::string text = run(command + " 2>/dev/null");
    std::remove(file.c_str());

    std::vector<std::string> rows = split(text, '\n');
    // A trailing newline adds one empty row, hence at least, not exactly.
    ASSERT_GE(rows.size(), all.size()) << text;
    int compared = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const Case& c = all[i];
        std::vector<std::string> cols = split(rows[i], '\t');
        // The column count and frame number i + 1 tie row i to case i.
        ASSERT_EQ(cols.size(), fields.size() + 1) << c.what << ": " << rows[i];
        ASSERT_EQ(cols[0], std::to_string(i + 1));
        std::map<std::string, std::vector<std::string>> shown;
        for (size_t f = 0; f < fields.size(); ++f)
            if (!cols[f + 1].empty())
                shown[fields[f]] = split(cols[f + 1], '|');
        const std::vector<int> ours = decode(c.bytes);
        ASSERT_FALSE(ours.empty()) << c.what << ": our decoder refused it";
        for (const Check& k : c.checks)
            compared += compare(c.what, k, shown[k.field], ours);
    }
    // Counts compared occurrences over all cases and checks, not cases.
    EXPECT_GT(compared, 150);
}

TEST(HciDecodePeer, AgreesWithBtmon) {
    if (!have("btmon"))
        GTEST_SKIP() << "btmon is not installed (scripts/setup.sh installs bluez)";
    const std::vector<Case> all = cases();
    const std::string file = write_btsnoop(all);
    const std::string text = run("btmon -r " + file + " 2>/dev/null");
    std::remove(file.c_str());

    // One block of lines per event, in file order.
    std::vector<std::vector<std::string>> blocks;
    for (const std::string& line : split(text, '\n')) {
        // A prefix test: a new block starts at each event header line, and lines before the first
        // header are dropped.
        if (line.rfind("> HCI Event:", 0) == 0)
            blocks.emplace_back();
        else if (!blocks.empty())
            blocks.back().push_back(line);
    }
    // Requires exactly one block per event written, in file order, so block i belongs to case i.
    ASSERT_EQ(blocks.size(), all.size()) << text;

    const auto checks = btmon_checks();
    int compared = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        // Cases without btmon checks are skipped.
        auto it = checks.find(all[i].what);
        if (it == checks.end())
            continue;
        const std::vector<int> ours = decode(all[i].bytes);
        for (const Check& k : it->second) {
            // "Label: value", the label at the start of the line or after a blank.
            const std::string label = std::string(k.field) + ": ";
            std::vector<std::string> values;
            for (const std::string& line : blocks[i]) {
                size_t at = line.find(label);
                // Accepts the label only at the start of the line or after a space, so a label
                // that is the tail of a longer word is passed over.
                while (at != std::string::npos && at > 0 && line[at - 1] != ' ')
                    at = line.find(label, at + 1);
                if (at == std::string::npos)
                    continue;
                std::string value = line.substr(at + label.size());
                // Several labels can share a line ("ACL MTU: 1021 ACL max packet: 8").
                if (k.kind == Kind::kInt)
                    value = value.substr(0, value.find(' '));
                // Each matching line in the block adds one value, and compare then requires the
                // expected number of occurrences.
                values.push_back(value);
            }
            compared += compare(all[i].what, k, values, ours);
        }
    }
    EXPECT_GT(compared, 50);
}
