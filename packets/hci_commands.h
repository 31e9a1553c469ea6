#pragma once
// HCI command packets: opcode (2 bytes), parameter length (1 byte), then the
// parameters, on channel 5. One class per opcode we can build; each default
// constructor makes a zero-filled packet of the command's initial length and
// each setter writes one parameter where the command table puts it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

#include "packets/hci_command_table.h"
#include "packets/hci_pdu.h"
#include "packets/hci_types.h"

class HciCommandPdu : public HciPdu {
  public:
    // A zero-filled packet of `length` bytes with opcode and parameter length set.
    HciCommandPdu(uint16_t opcode, uint16_t length);
    // A copy of raw command bytes.
    HciCommandPdu(const uint8_t* bytes, uint32_t length);
    // A view of a packet that holds a command; shares its body.
    explicit HciCommandPdu(const Pdu& pdu) : HciPdu(pdu) {}
    ~HciCommandPdu() override = default;

    // A command object on the heap lives in a PduBlock: hci_new_command puts
    // its packet's body in the same block, one allocation for both; `new` of
    // a command class makes a block for the object alone. Deleting the object
    // gives up its part of the block; when it held the last count of the
    // block's own packet, the whole block goes at once.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void* object) noexcept;  // after a constructor threw
    void operator delete(HciCommandPdu* object, std::destroying_delete_t) {
        PduBlock* block = PduBlock::of_object(object);
        PduBody* body = object->take_body();
        object->~HciCommandPdu();
        if (body->release() == 0) {
            // A block made for the object alone ends where a body would
            // start, so the address alone does not say the body is its own.
            if (body->in_block && body == block->body()) {
                // Nobody else holds the packet: one free, no part counted down.
                block->let_go_with_body();
                return;
            }
            body->destroy();
        }
        block->let_go();
    }

    // For hci_new_command: takes over `adopted`, a new zeroed body of the
    // command's initial length, and writes the opcode and parameter length.
    struct InBlock {};
    HciCommandPdu(InBlock, PduBody* adopted, uint16_t opcode) noexcept : HciPdu(Adopt{}, adopted) {
        // The body holds at least the 3 header bytes of every command.
        uint8_t* header = data();
        header[0] = static_cast<uint8_t>(opcode);
        header[1] = static_cast<uint8_t>(opcode >> 8);
        header[2] = static_cast<uint8_t>(size() - 3);
    }

    uint16_t opcode() const { return get_u16(0); }
    void set_opcode(uint16_t op) { set_u16(0, op); }
    uint8_t param_length() const { return get_u8(2); }
    void update_param_length() { set_u8(2, size() - 3); }
    // Lengths are 16-bit; the parameter length follows the new size.
    void resize(uint32_t n) {
        Pdu::resize(n & 0xFFFF);
        update_param_length();
    }
};

// A parameter name as a template argument, so that setters find their row
// entry at compile time.
template <size_t N>
struct HciParamName {
    char text[N];
    constexpr HciParamName(const char (&s)[N]) {  // NOLINT: used as a literal
        for (size_t i = 0; i < N; ++i)
            text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// What a setter of each parameter kind takes.
template <HciParamKind K>
struct HciParamArg {
    using type = int;
};
template <>
struct HciParamArg<HciParamKind::BdAddr> {
    using type = const BdAddr&;
};
template <>
struct HciParamArg<HciParamKind::LinkKey> {
    using type = const LinkKey&;
};
template <>
struct HciParamArg<HciParamKind::PinCode> {
    using type = const Bytes16&;
};
template <>
struct HciParamArg<HciParamKind::EventMask> {
    using type = const EventMask&;
};
template <>
struct HciParamArg<HciParamKind::LocalName> {
    using type = const LocalName&;
};
template <>
struct HciParamArg<HciParamKind::ChannelClass> {
    using type = const AfhChannelMap&;
};
template <>
struct HciParamArg<HciParamKind::EirData> {
    using type = const Bytes240&;
};

// Base of every command class: the table row of opcode Op gives the initial
// length and the position and width of every fixed parameter.
template <uint16_t Op>
class HciCommandOf : public HciCommandPdu {
  public:
    static constexpr uint16_t kOpcode = Op;
    static constexpr int kRow = hci_command_index(Op);
    static_assert(kRow >= 0, "opcode has no row in the command table");

    HciCommandOf() : HciCommandPdu(Op, kHciCommands[kRow].length) {}
    HciCommandOf(InBlock tag, PduBody* adopted) noexcept : HciCommandPdu(tag, adopted, Op) {}

  protected:
    HciCommandOf(const uint8_t* bytes, uint32_t length) : HciCommandPdu(bytes, length) {}

    static constexpr HciParamKind kind_of(std::string_view name) {
        return kHciCommands[kRow].params[hci_param_index(kRow, name)].kind;
    }

    template <HciParamName Name>
    void put(typename HciParamArg<kind_of(Name.view())>::type value) {
        constexpr int i = hci_param_index(kRow, Name.view());
        static_assert(i >= 0, "parameter is not in the command table row");
        constexpr HciParamKind kind = kHciCommands[kRow].params[i].kind;
        constexpr uint16_t pos = hci_param_pos(kRow, i);
        if constexpr (kind == HciParamKind::U8) {
            set_u8(pos, static_cast<unsigned>(value));
        } else if constexpr (kind == HciParamKind::U16) {
            set_u16(pos, static_cast<unsigned>(value));
        } else if constexpr (kind == HciParamKind::U24) {
            set_u24(pos, static_cast<uint32_t>(value));
        } else if constexpr (kind == HciParamKind::U32) {
            set_u32(pos, static_cast<uint32_t>(value));
        } else if constexpr (kind == HciParamKind::BdAddr) {
            set_bdaddr(pos, value);
        } else {
            // Fixed byte strings go in whole, whatever their length byte says.
            copy_in(value.bytes(), pos, hci_param_width(kind));
        }
    }
};

// One setter per table parameter: set_<name>, taking an int for numbers,
// a BdAddr for addresses and the value type for byte strings.
#define HCI_SETTER(name)                                                \
    void set_##name(typename HciParamArg<kind_of(#name)>::type value) { \
        put<#name>(value);                                              \
    }

// The class of opcode Op, so that code made from the table at compile time
// can build a row's class without a call through a table of makers.
template <uint16_t Op>
struct HciCommandClass;

#define HCI_COMMAND_CLASS_OF(Class, op)                        \
    template <>                                                \
    struct HciCommandClass<op> {                               \
        static_assert(Class::kOpcode == (op), "wrong opcode"); \
        using type = Class;                                    \
    };

#define HCI_COMMAND_CLASS(Class, op, ...)     \
    class Class : public HciCommandOf<op> {   \
      public:                                 \
        using HciCommandOf<op>::HciCommandOf; \
        __VA_ARGS__                           \
    };                                        \
    HCI_COMMAND_CLASS_OF(Class, op)

// clang-format off
// Link control
HCI_COMMAND_CLASS(HciInquiryCommandPdu, 0x0401,
                  HCI_SETTER(lap) HCI_SETTER(inquiry_length) HCI_SETTER(num_responses))
HCI_COMMAND_CLASS(HciInquiryCancelCommandPdu, 0x0402)
HCI_COMMAND_CLASS(HciPeriodicInquiryModeCommandPdu, 0x0403,
                  HCI_SETTER(max_period_length) HCI_SETTER(min_period_length) HCI_SETTER(lap)
                  HCI_SETTER(inquiry_length) HCI_SETTER(num_responses))
HCI_COMMAND_CLASS(HciExitPeriodicInquiryModeCommandPdu, 0x0404)
HCI_COMMAND_CLASS(HciCreateConnectionCommandPdu, 0x0405,
                  HCI_SETTER(bd_addr) HCI_SETTER(packet_type)
                  HCI_SETTER(page_scan_repetition_mode) HCI_SETTER(reserved)
                  HCI_SETTER(clock_offset) HCI_SETTER(allow_role_switch))
HCI_COMMAND_CLASS(HciDisconnectCommandPdu, 0x0406, HCI_SETTER(connection_handle) HCI_SETTER(reason))
HCI_COMMAND_CLASS(HciAddScoConnectionCommandPdu, 0x0407,
                  HCI_SETTER(connection_handle) HCI_SETTER(packet_type))
HCI_COMMAND_CLASS(HciCreateConnectionCancelCommandPdu, 0x0408, HCI_SETTER(bd_addr))
HCI_COMMAND_CLASS(HciAcceptConnectionReqCommandPdu, 0x0409, HCI_SETTER(bd_addr) HCI_SETTER(role))
HCI_COMMAND_CLASS(HciRejectConnectionReqCommandPdu, 0x040A, HCI_SETTER(bd_addr) HCI_SETTER(reason))
HCI_COMMAND_CLASS(HciLinkKeyReqReplyCommandPdu, 0x040B, HCI_SETTER(bd_addr) HCI_SETTER(link_key))
HCI_COMMAND_CLASS(HciLinkKeyReqNegReplyCommandPdu, 0x040C, HCI_SETTER(bd_addr))
HCI_COMMAND_CLASS(HciPinCodeReqReplyCommandPdu, 0x040D,
                  HCI_SETTER(bd_addr) HCI_SETTER(pin_code_length) HCI_SETTER(pin_code))
HCI_COMMAND_CLASS(HciPinCodeReqNegReplyCommandPdu, 0x040E, HCI_SETTER(bd_addr))
HCI_COMMAND_CLASS(HciChangeConnPktTypeCommandPdu, 0x040F,
                  HCI_SETTER(connection_handle) HCI_SETTER(packet_type))
HCI_COMMAND_CLASS(HciAuthReqCommandPdu, 0x0411, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciSetConnEncryptionCommandPdu, 0x0413,
                  HCI_SETTER(connection_handle) HCI_SETTER(encryption_enable))
HCI_COMMAND_CLASS(HciChangeConnLinkKeyCommandPdu, 0x0415, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciMasterLinkKeyCommandPdu, 0x0417, HCI_SETTER(key_flag))
HCI_COMMAND_CLASS(HciRemoteNameReqCommandPdu, 0x0419,
                  HCI_SETTER(bd_addr) HCI_SETTER(page_scan_repetition_mode) HCI_SETTER(reserved)
                  HCI_SETTER(clock_offset))
HCI_COMMAND_CLASS(HciRemoteNameRequestCancelCommandPdu, 0x041A, HCI_SETTER(bd_addr))
HCI_COMMAND_CLASS(HciReadRemoteSuppFeaturesCommandPdu, 0x041B, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciReadRemoteExtendedFeaturesCommandPdu, 0x041C,
                  HCI_SETTER(connection_handle) HCI_SETTER(page_number))
HCI_COMMAND_CLASS(HciReadRemoteVerInfoCommandPdu, 0x041D, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciReadClockOffsetCommandPdu, 0x041F, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciReadLmpHandleCommandPdu, 0x0420, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciCommand0421Pdu, 0x0421, HCI_SETTER(value))
HCI_COMMAND_CLASS(HciCommand0422Pdu, 0x0422, HCI_SETTER(value) HCI_SETTER(bd_addr))
HCI_COMMAND_CLASS(HciCommand0423Pdu, 0x0423, HCI_SETTER(value))
HCI_COMMAND_CLASS(HciCommand0424Pdu, 0x0424, HCI_SETTER(value))
HCI_COMMAND_CLASS(HciCommand0425Pdu, 0x0425, HCI_SETTER(value) HCI_SETTER(bd_addr))
HCI_COMMAND_CLASS(HciCommand0426Pdu, 0x0426, HCI_SETTER(bd_addr) HCI_SETTER(bd_addr2))
HCI_COMMAND_CLASS(HciCommand0427Pdu, 0x0427, HCI_SETTER(bd_addr))
HCI_COMMAND_CLASS(HciSetupSynchronousConnectionCommandPdu, 0x0428,
                  HCI_SETTER(connection_handle) HCI_SETTER(transmit_bandwidth)
                  HCI_SETTER(receive_bandwidth) HCI_SETTER(max_latency) HCI_SETTER(voice_setting)
                  HCI_SETTER(retransmission_effort) HCI_SETTER(packet_type))
HCI_COMMAND_CLASS(HciAcceptSynchronousConnectionRequestCommandPdu, 0x0429,
                  HCI_SETTER(bd_addr) HCI_SETTER(transmit_bandwidth) HCI_SETTER(receive_bandwidth)
                  HCI_SETTER(max_latency) HCI_SETTER(voice_setting)
                  HCI_SETTER(retransmission_effort) HCI_SETTER(packet_type))
HCI_COMMAND_CLASS(HciRejectSynchronousConnectionRequestCommandPdu, 0x042A,
                  HCI_SETTER(bd_addr) HCI_SETTER(reason))

// Link policy
HCI_COMMAND_CLASS(HciHoldModeCommandPdu, 0x0801,
                  HCI_SETTER(connection_handle) HCI_SETTER(hold_mode_max_interval)
                  HCI_SETTER(hold_mode_min_interval))
HCI_COMMAND_CLASS(HciSniffModeCommandPdu, 0x0803,
                  HCI_SETTER(connection_handle) HCI_SETTER(sniff_max_interval)
                  HCI_SETTER(sniff_min_interval) HCI_SETTER(sniff_attempt)
                  HCI_SETTER(sniff_timeout))
HCI_COMMAND_CLASS(HciExitSniffModeCommandPdu, 0x0804, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciParkModeCommandPdu, 0x0805,
                  HCI_SETTER(connection_handle) HCI_SETTER(beacon_max_interval)
                  HCI_SETTER(beacon_min_interval))
HCI_COMMAND_CLASS(HciExitParkModeCommandPdu, 0x0806, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciQosSetupCommandPdu, 0x0807,
                  HCI_SETTER(connection_handle) HCI_SETTER(flags) HCI_SETTER(service_type)
                  HCI_SETTER(token_rate) HCI_SETTER(peak_bandwidth) HCI_SETTER(latency)
                  HCI_SETTER(delay_variation))
HCI_COMMAND_CLASS(HciRoleDiscoveryCommandPdu, 0x0809, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciSwitchRoleCommandPdu, 0x080B, HCI_SETTER(bd_addr) HCI_SETTER(role))
HCI_COMMAND_CLASS(HciReadLinkPolicySettingsCommandPdu, 0x080C, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciWriteLinkPolicySettingsCommandPdu, 0x080D,
                  HCI_SETTER(connection_handle) HCI_SETTER(link_policy_settings))
HCI_COMMAND_CLASS(HciReadDefaultLinkPolicySettingsCommandPdu, 0x080E)
HCI_COMMAND_CLASS(HciWriteDefaultLinkPolicySettingsCommandPdu, 0x080F,
                  HCI_SETTER(default_link_policy_settings))
HCI_COMMAND_CLASS(HciFlowSpecificationCommandPdu, 0x0810,
                  HCI_SETTER(connection_handle) HCI_SETTER(flags) HCI_SETTER(flow_direction)
                  HCI_SETTER(service_type) HCI_SETTER(token_rate) HCI_SETTER(token_bucket_size)
                  HCI_SETTER(peak_bandwidth) HCI_SETTER(access_latency))
HCI_COMMAND_CLASS(HciSniffSubratingCommandPdu, 0x0811,
                  HCI_SETTER(connection_handle) HCI_SETTER(maximum_latency)
                  HCI_SETTER(minimum_remote_timeout) HCI_SETTER(minimum_local_timeout))

// Controller and baseband
HCI_COMMAND_CLASS(HciSetEventMaskCommandPdu, 0x0C01, HCI_SETTER(event_mask))

class HciResetCommandPdu : public HciCommandOf<0x0C03> {
  public:
    using HciCommandOf::HciCommandOf;
    HciResetCommandPdu() = default;
    // A copy of raw command bytes, whatever their opcode.
    HciResetCommandPdu(const uint8_t* bytes, uint32_t length) : HciCommandOf(bytes, length) {}
};
HCI_COMMAND_CLASS_OF(HciResetCommandPdu, 0x0C03)

// Filter type at 3, condition type at 4, the condition from 5. The packet
// is as long as its filter and condition types need.
class HciSetEventFilterCommandPdu : public HciCommandOf<0x0C05> {
  public:
    using HciCommandOf::HciCommandOf;
    uint8_t filter_type() const { return get_u8(3); }
    // 0xFF while the packet has no condition type.
    uint8_t condition_type() const { return size() < 5 ? 0xFF : get_u8(4); }

    // Type 0 clears all filters and has no condition: the packet is cut to 4 bytes.
    void set_filter_type(int type);
    // Only for filter types 1 and 2 and conditions 0 to 2; otherwise nothing changes.
    void set_condition_type(int condition);
    bool set_condition_bdaddr(const BdAddr& addr);
    bool set_condition_class(int class_of_device, int mask);
    bool set_auto_accept(int flag);
};
HCI_COMMAND_CLASS_OF(HciSetEventFilterCommandPdu, 0x0C05)

HCI_COMMAND_CLASS(HciFlushCommandPdu, 0x0C08, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciReadPinTypeCommandPdu, 0x0C09)
HCI_COMMAND_CLASS(HciWritePinTypeCommandPdu, 0x0C0A, HCI_SETTER(pin_type))
HCI_COMMAND_CLASS(HciCreateNewUnitKeyCommandPdu, 0x0C0B)
HCI_COMMAND_CLASS(HciReadStoredLinkKeyCommandPdu, 0x0C0D,
                  HCI_SETTER(bd_addr) HCI_SETTER(read_all_flag))

// Count at 3, then entries of 22 bytes: address, then 16-byte key.
class HciWriteStoredLinkKeyCommandPdu : public HciCommandOf<0x0C11> {
  public:
    using HciCommandOf::HciCommandOf;
    static constexpr uint32_t kEntrySize = 22;
    // Sizes the packet for n entries (low 8 bits of n).
    void set_num_keys(int n);
    // An entry the packet has no room for is ignored: writing it would
    // grow the packet past its parameter length.
    void set_entry(uint32_t i, const BdAddr& addr, const LinkKey& key);
};
HCI_COMMAND_CLASS_OF(HciWriteStoredLinkKeyCommandPdu, 0x0C11)

HCI_COMMAND_CLASS(HciDeleteStoredLinkKeyCommandPdu, 0x0C12,
                  HCI_SETTER(bd_addr) HCI_SETTER(delete_all_flag))
HCI_COMMAND_CLASS(HciChangeLocalNameCommandPdu, 0x0C13, HCI_SETTER(local_name))
HCI_COMMAND_CLASS(HciReadLocalNameCommandPdu, 0x0C14)
HCI_COMMAND_CLASS(HciReadConnAcceptTimeoutCommandPdu, 0x0C15)
HCI_COMMAND_CLASS(HciWriteConnAcceptTimeoutCommandPdu, 0x0C16, HCI_SETTER(conn_accept_timeout))
HCI_COMMAND_CLASS(HciReadPageTimeoutCommandPdu, 0x0C17)
HCI_COMMAND_CLASS(HciWritePageTimeoutCommandPdu, 0x0C18, HCI_SETTER(page_timeout))
HCI_COMMAND_CLASS(HciReadScanEnableCommandPdu, 0x0C19)
HCI_COMMAND_CLASS(HciWriteScanEnableCommandPdu, 0x0C1A, HCI_SETTER(scan_enable))
HCI_COMMAND_CLASS(HciReadPagescanActivityCommandPdu, 0x0C1B)
HCI_COMMAND_CLASS(HciWritePagescanActivityCommandPdu, 0x0C1C,
                  HCI_SETTER(page_scan_interval) HCI_SETTER(page_scan_window))
HCI_COMMAND_CLASS(HciReadInquiryscanActivityCommandPdu, 0x0C1D)
HCI_COMMAND_CLASS(HciWriteInquiryscanActivityCommandPdu, 0x0C1E,
                  HCI_SETTER(inquiry_scan_interval) HCI_SETTER(inquiry_scan_window))
HCI_COMMAND_CLASS(HciReadAuthEnableCommandPdu, 0x0C1F)
HCI_COMMAND_CLASS(HciWriteAuthEnableCommandPdu, 0x0C20, HCI_SETTER(authentication_enable))
HCI_COMMAND_CLASS(HciReadEncModeCommandPdu, 0x0C21)
HCI_COMMAND_CLASS(HciWriteEncModeCommandPdu, 0x0C22, HCI_SETTER(encryption_mode))
HCI_COMMAND_CLASS(HciReadClassOfDeviceCommandPdu, 0x0C23)
HCI_COMMAND_CLASS(HciWriteClassOfDeviceCommandPdu, 0x0C24, HCI_SETTER(class_of_device))
HCI_COMMAND_CLASS(HciReadVoiceSettingCommandPdu, 0x0C25)
HCI_COMMAND_CLASS(HciWriteVoiceSettingCommandPdu, 0x0C26, HCI_SETTER(voice_setting))
HCI_COMMAND_CLASS(HciReadAutoFlushTimeoutCommandPdu, 0x0C27, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciWriteAutoFlushTimeoutCommandPdu, 0x0C28,
                  HCI_SETTER(connection_handle) HCI_SETTER(flush_timeout))
HCI_COMMAND_CLASS(HciReadNumBcastRetxsCommandPdu, 0x0C29)
HCI_COMMAND_CLASS(HciWriteNumBcastRetxsCommandPdu, 0x0C2A,
                  HCI_SETTER(num_broadcast_retransmissions))
HCI_COMMAND_CLASS(HciReadHoldModeActivityCommandPdu, 0x0C2B)
HCI_COMMAND_CLASS(HciWriteHoldModeActivityCommandPdu, 0x0C2C, HCI_SETTER(hold_mode_activity))
HCI_COMMAND_CLASS(HciReadTxPowerLevelCommandPdu, 0x0C2D,
                  HCI_SETTER(connection_handle) HCI_SETTER(type))
HCI_COMMAND_CLASS(HciReadScoFlowConEnableCommandPdu, 0x0C2E)
HCI_COMMAND_CLASS(HciWriteScoFlowConEnableCommandPdu, 0x0C2F,
                  HCI_SETTER(synchronous_flow_control_enable))
HCI_COMMAND_CLASS(HciSetHctohostFlowControlCommandPdu, 0x0C31, HCI_SETTER(flow_control_enable))
HCI_COMMAND_CLASS(HciHostBufferSizeCommandPdu, 0x0C33,
                  HCI_SETTER(host_acl_data_packet_length)
                  HCI_SETTER(host_synchronous_data_packet_length)
                  HCI_SETTER(host_total_num_acl_data_packets)
                  HCI_SETTER(host_total_num_synchronous_data_packets))

// Count at 3, then pairs of 16-bit connection handle and completed packets.
class HciHostNumCompletedPacketsCommandPdu : public HciCommandOf<0x0C35> {
  public:
    using HciCommandOf::HciCommandOf;
    static constexpr uint32_t kEntrySize = 4;
    // Sizes the packet for n pairs (low 8 bits of n).
    void set_num_handles(int n);
    // A pair past the end of the packet is dropped.
    void set_entry(uint32_t i, int handle, int count);
};
HCI_COMMAND_CLASS_OF(HciHostNumCompletedPacketsCommandPdu, 0x0C35)

HCI_COMMAND_CLASS(HciReadLinkSupervTimeoutCommandPdu, 0x0C36, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciWriteLinkSupervTimeoutCommandPdu, 0x0C37,
                  HCI_SETTER(connection_handle) HCI_SETTER(link_supervision_timeout))
HCI_COMMAND_CLASS(HciReadNumSupportedIacCommandPdu, 0x0C38)
HCI_COMMAND_CLASS(HciReadCurrentIacLapCommandPdu, 0x0C39)

// Count at 3, then 3-byte LAPs.
class HciWriteCurrentIacLapCommandPdu : public HciCommandOf<0x0C3A> {
  public:
    using HciCommandOf::HciCommandOf;
    void set_num_current_iac(int n) { set_u8(3, static_cast<unsigned>(n)); }
    // Grows the packet to hold LAP i and raises the count to i + 1 when it
    // is lower. Indices above 254 are ignored: the count is one byte.
    void set_iac_lap(int i, int lap);
};
HCI_COMMAND_CLASS_OF(HciWriteCurrentIacLapCommandPdu, 0x0C3A)

HCI_COMMAND_CLASS(HciReadPagescanPeriodModeCommandPdu, 0x0C3B)
HCI_COMMAND_CLASS(HciWritePagescanPeriodModeCommandPdu, 0x0C3C, HCI_SETTER(page_scan_period_mode))
HCI_COMMAND_CLASS(HciReadPagescanModeCommandPdu, 0x0C3D)
HCI_COMMAND_CLASS(HciWritePagescanModeCommandPdu, 0x0C3E, HCI_SETTER(page_scan_mode))
HCI_COMMAND_CLASS(HciSetAfhHostChannelClassificationCommandPdu, 0x0C3F,
                  HCI_SETTER(afh_host_channel_classification))
HCI_COMMAND_CLASS(HciReadInquiryScanTypeCommandPdu, 0x0C42)
HCI_COMMAND_CLASS(HciWriteInquiryScanTypeCommandPdu, 0x0C43, HCI_SETTER(scan_type))
HCI_COMMAND_CLASS(HciReadInquiryModeCommandPdu, 0x0C44)
HCI_COMMAND_CLASS(HciWriteInquiryModeCommandPdu, 0x0C45, HCI_SETTER(inquiry_mode))
HCI_COMMAND_CLASS(HciReadPageScanTypeCommandPdu, 0x0C46)
HCI_COMMAND_CLASS(HciWritePageScanTypeCommandPdu, 0x0C47, HCI_SETTER(page_scan_type))
HCI_COMMAND_CLASS(HciReadAfhChannelAssessmentModeCommandPdu, 0x0C48)
HCI_COMMAND_CLASS(HciWriteAfhChannelAssessmentModeCommandPdu, 0x0C49,
                  HCI_SETTER(afh_channel_assessment_mode))
HCI_COMMAND_CLASS(HciCommand0C4APdu, 0x0C4A)
HCI_COMMAND_CLASS(HciCommand0C4BPdu, 0x0C4B, HCI_SETTER(value))
HCI_COMMAND_CLASS(HciCommand0C4CPdu, 0x0C4C)
HCI_COMMAND_CLASS(HciCommand0C4DPdu, 0x0C4D, HCI_SETTER(value))
HCI_COMMAND_CLASS(HciCommand0C4EPdu, 0x0C4E)
HCI_COMMAND_CLASS(HciCommand0C4FPdu, 0x0C4F, HCI_SETTER(value) HCI_SETTER(value2))
HCI_COMMAND_CLASS(HciCommand0C50Pdu, 0x0C50, HCI_SETTER(value))
HCI_COMMAND_CLASS(HciReadExtendedInquiryResponseCommandPdu, 0x0C51)
HCI_COMMAND_CLASS(HciWriteExtendedInquiryResponseCommandPdu, 0x0C52,
                  HCI_SETTER(fec_required) HCI_SETTER(extended_inquiry_response))

// Informational
HCI_COMMAND_CLASS(HciReadLocalVerInfoCommandPdu, 0x1001)
HCI_COMMAND_CLASS(HciReadLocalSupportedCommandsCommandPdu, 0x1002)
HCI_COMMAND_CLASS(HciReadLocalSuppFeaturesCommandPdu, 0x1003)
HCI_COMMAND_CLASS(HciReadLocalExtendedFeaturesCommandPdu, 0x1004, HCI_SETTER(page_number))
HCI_COMMAND_CLASS(HciReadBufferSizeCommandPdu, 0x1005)
HCI_COMMAND_CLASS(HciReadCountryCodeCommandPdu, 0x1007)
HCI_COMMAND_CLASS(HciReadBdAddrCommandPdu, 0x1009)

// Status
HCI_COMMAND_CLASS(HciReadFailedContactCountCommandPdu, 0x1401, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciResetFailedContactCountCommandPdu, 0x1402, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciGetLinkQualityCommandPdu, 0x1403, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciReadRssiCommandPdu, 0x1405, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciReadAfhChannelMapCommandPdu, 0x1406, HCI_SETTER(connection_handle))
HCI_COMMAND_CLASS(HciReadClockCommandPdu, 0x1407,
                  HCI_SETTER(connection_handle) HCI_SETTER(which_clock))

// Testing
HCI_COMMAND_CLASS(HciReadLoopbackModeCommandPdu, 0x1801)
HCI_COMMAND_CLASS(HciWriteLoopbackModeCommandPdu, 0x1802, HCI_SETTER(loopback_mode))
HCI_COMMAND_CLASS(HciEnableDutModeCommandPdu, 0x1803)

// Descriptor at 3, then the payload (the tunnel's fragments).
class HciVendorCommandPdu : public HciCommandOf<0xFC00> {
  public:
    using HciCommandOf::HciCommandOf;
    void set_descriptor(int d) { set_u8(3, static_cast<unsigned>(d)); }
    void set_payload(const uint8_t* bytes, uint32_t n);
};
HCI_COMMAND_CLASS_OF(HciVendorCommandPdu, 0xFC00)

// clang-format on

#undef HCI_COMMAND_CLASS
#undef HCI_COMMAND_CLASS_OF
#undef HCI_SETTER

// A new command of class C as its default constructor makes it, the object
// and its packet in one allocation (see HciCommandPdu::operator new).
template <class C>
std::unique_ptr<C> hci_new_command() {
    static_assert(sizeof(C) <= PduBlock::kObjectSize, "a command object is its handle alone");
    PduBlock* block = PduBlock::create_with_body(PDU_CHANNEL_HCI, kHciCommands[C::kRow].length);
    return std::unique_ptr<C>(new (block->object()) C(HciCommandPdu::InBlock{}, block->body()));
}

// A new command of the class of `opcode` as its default constructor makes
// it, or null when the opcode has no class.
std::unique_ptr<HciCommandPdu> hci_make_command(uint16_t opcode);
// The same for the command table's row with index `row`.
std::unique_ptr<HciCommandPdu> hci_make_command_at(int row);
