/*
 * Gives typed read access to Command Complete events. The base class reads the fixed header bytes,
 * and each reply class adds getters for one command's return parameters plus an is_valid check.
 * Two macros generate the reply classes from the return table's row and field list for each
 * opcode, so a getter's position and a reply's expected size are written down once. Exact-size
 * replies compare the whole packet size with a compile-time constant. The others hand the packet
 * and its row to hci_layout_accepts.
 */
#pragma once
// Command Complete (event 0x0E) and one reply view per command whose return
// parameters this system reads. A reply view must only be applied to an
// event whose command_opcode() is its command; check is_consistent() and
// is_valid() before reading fields. Getters and sizes come from
// hci_return_table.h.
#include <cstdint>

#include "packets/hci_pdu.h"
#include "packets/hci_return_table.h"
#include "packets/hci_types.h"

// Bytes 0 and 1 hold the event code and the parameter length, so this event's own fields start at
// byte 2.
class HciCommandCompletePdu : public HciEventPdu {
  public:
    static constexpr uint8_t kEventCode = 0x0E;
    static constexpr uint16_t kReturnParameters = 6;  // first position after Status

    HciCommandCompletePdu(const Pdu& pdu) : HciEventPdu(pdu) {}  // NOLINT
    ~HciCommandCompletePdu() override = default;

    // The opcode is read little-endian from bytes 3 and 4, so the bytes 0x05, 0x10 give 0x1005.
    uint8_t num_hci_command_packets() const { return get_u8(2); }
    uint16_t command_opcode() const { return get_u16(3); }
    uint8_t status() const { return get_u8(5); }
};

// Replies whose rule is one exact size: one is_valid per size.
template <uint32_t N>
class HciExactSizeCompletePdu : public HciCommandCompletePdu {
  public:
    HciExactSizeCompletePdu(const Pdu& pdu) : HciCommandCompletePdu(pdu) {}  // NOLINT
    ~HciExactSizeCompletePdu() override = default;
    // size() counts the whole packet, the two header bytes included. Read Buffer Size has N = 13,
    // so a 12-byte copy fails.
    virtual bool is_valid() const { return size() == N; }
};

// 0x##op turns the token 1005 into the literal 0x1005, so hci_return_size fixes N at compile time.
// HCI_RETURN_FIELDS_1005 then expands HCI_GETTER once per field.
#define HCI_EXACT_REPLY(op, Class)                                           \
    class Class : public HciExactSizeCompletePdu<hci_return_size(0x##op)> {  \
      public:                                                                \
        Class(const Pdu& pdu) : HciExactSizeCompletePdu(pdu) {} /* NOLINT */ \
        HCI_RETURN_FIELDS_##op(HCI_GETTER)                                   \
    };

// is_valid dereferences hci_return_layout without a null check, so op must have a row in the
// return table. Any extra arguments become further members of the class, as iac_lap does below.
#define HCI_RULE_REPLY(op, Class, ...)                                                          \
    class Class : public HciCommandCompletePdu {                                                \
      public:                                                                                   \
        Class(const Pdu& pdu) : HciCommandCompletePdu(pdu) {} /* NOLINT */                      \
        bool is_valid() const { return hci_layout_accepts(*hci_return_layout(0x##op), *this); } \
        HCI_RETURN_FIELDS_##op(HCI_GETTER) __VA_ARGS__                                          \
    };

// Each line needs both a return-table row and an HCI_RETURN_FIELDS_ macro for its opcode, or the
// expansion does not compile.
HCI_EXACT_REPLY(0408, HciCreateConnectionCancelCompletePdu)
HCI_EXACT_REPLY(040B, HciLinkKeyReqReplyCompletePdu)
HCI_EXACT_REPLY(040C, HciLinkKeyReqNegReplyCompletePdu)
HCI_EXACT_REPLY(040D, HciPinCodeReqReplyCompletePdu)
HCI_EXACT_REPLY(040E, HciPinCodeReqNegReplyCompletePdu)
HCI_EXACT_REPLY(041A, HciRemoteNameRequestCancelCompletePdu)
HCI_EXACT_REPLY(0420, HciReadLmpHandleCompletePdu)
// Opcodes 0x0423 to 0x0427: known to the chip, not to the Core specification.
HCI_EXACT_REPLY(0423, HciCommand0423CompletePdu)
HCI_EXACT_REPLY(0424, HciCommand0424CompletePdu)
HCI_EXACT_REPLY(0425, HciCommand0425CompletePdu)
HCI_EXACT_REPLY(0426, HciCommand0426CompletePdu)
HCI_EXACT_REPLY(0427, HciCommand0427CompletePdu)
HCI_EXACT_REPLY(0809, HciRoleDiscoveryCompletePdu)
HCI_EXACT_REPLY(080C, HciReadLinkPolicySettingsCompletePdu)
HCI_EXACT_REPLY(080D, HciWriteLinkPolicySettingsCompletePdu)
HCI_EXACT_REPLY(080E, HciReadDefaultLinkPolicySettingsCompletePdu)
HCI_EXACT_REPLY(0811, HciSniffSubratingCompletePdu)
HCI_EXACT_REPLY(0C08, HciFlushCompletePdu)
HCI_EXACT_REPLY(0C09, HciReadPinTypeCompletePdu)
HCI_EXACT_REPLY(0C0D, HciReadStoredLinkKeyCompletePdu)
HCI_EXACT_REPLY(0C11, HciWriteStoredLinkKeyCompletePdu)
HCI_EXACT_REPLY(0C12, HciDeleteStoredLinkKeyCompletePdu)
HCI_RULE_REPLY(0C14, HciReadLocalNameCompletePdu)
HCI_EXACT_REPLY(0C15, HciReadConnAcceptTimeoutCompletePdu)
HCI_EXACT_REPLY(0C17, HciReadPageTimeoutCompletePdu)
HCI_EXACT_REPLY(0C19, HciReadScanEnableCompletePdu)
HCI_EXACT_REPLY(0C1B, HciReadPagescanActivityCompletePdu)
HCI_EXACT_REPLY(0C1D, HciReadInquiryscanActivityCompletePdu)
HCI_EXACT_REPLY(0C1F, HciReadAuthEnableCompletePdu)
HCI_EXACT_REPLY(0C21, HciReadEncModeCompletePdu)
HCI_EXACT_REPLY(0C23, HciReadClassOfDeviceCompletePdu)
HCI_EXACT_REPLY(0C25, HciReadVoiceSettingCompletePdu)
HCI_EXACT_REPLY(0C27, HciReadAutoFlushTimeoutCompletePdu)
HCI_EXACT_REPLY(0C28, HciWriteAutoFlushTimeoutCompletePdu)
HCI_EXACT_REPLY(0C29, HciReadNumBcastRetxsCompletePdu)
HCI_EXACT_REPLY(0C2B, HciReadHoldModeActivityCompletePdu)
HCI_EXACT_REPLY(0C2D, HciReadTxPowerLevelCompletePdu)
HCI_EXACT_REPLY(0C2E, HciReadScoFlowConEnableCompletePdu)
HCI_EXACT_REPLY(0C36, HciReadLinkSupervTimeoutCompletePdu)
HCI_EXACT_REPLY(0C37, HciWriteLinkSupervTimeoutCompletePdu)
HCI_EXACT_REPLY(0C38, HciReadNumSupportedIacCompletePdu)
HCI_RULE_REPLY(
    0C39, HciReadCurrentIacLapCompletePdu,
    // LAP i (from 0); past the end it reads as 0.
    uint32_t iac_lap(uint32_t i) const {
        // Byte 6 holds the count, and each LAP takes 3 bytes from byte 7, so i = 1 starts at 10.
        // The 64-bit sum keeps i = 0xFFFFFFFF from wrapping back into range.
        uint64_t pos = 7 + uint64_t{3} * i;
        // The cast cannot truncate, because pos is already below size(), which fits in uint16_t.
        return pos < size() ? get_u24(static_cast<uint16_t>(pos)) : 0;
    })
HCI_EXACT_REPLY(0C3B, HciReadPagescanPeriodModeCompletePdu)
HCI_EXACT_REPLY(0C3D, HciReadPagescanModeCompletePdu)
HCI_EXACT_REPLY(0C42, HciReadInquiryScanTypeCompletePdu)
HCI_EXACT_REPLY(0C44, HciReadInquiryModeCompletePdu)
HCI_EXACT_REPLY(0C46, HciReadPageScanTypeCompletePdu)
HCI_EXACT_REPLY(0C48, HciReadAfhChannelAssessmentModeCompletePdu)
// Opcodes 0x0C4A to 0x0C4E: known to the chip, not to the Core specification.
HCI_EXACT_REPLY(0C4A, HciCommand0C4ACompletePdu)
HCI_EXACT_REPLY(0C4C, HciCommand0C4CCompletePdu)
HCI_EXACT_REPLY(0C4E, HciCommand0C4ECompletePdu)
HCI_RULE_REPLY(0C51, HciReadExtendedInquiryResponseCompletePdu)
HCI_EXACT_REPLY(1001, HciReadLocalVerInfoCompletePdu)
HCI_RULE_REPLY(1002, HciReadLocalSupportedCommandsCompletePdu)
HCI_RULE_REPLY(1003, HciReadLocalSuppFeaturesCompletePdu)
HCI_RULE_REPLY(1004, HciReadLocalExtendedFeaturesCompletePdu)
HCI_EXACT_REPLY(1005, HciReadBufferSizeCompletePdu)
HCI_EXACT_REPLY(1007, HciReadCountryCodeCompletePdu)
HCI_EXACT_REPLY(1009, HciReadBdAddrCompletePdu)
HCI_EXACT_REPLY(1401, HciReadFailedContactCountCompletePdu)
HCI_EXACT_REPLY(1402, HciResetFailedContactCountCompletePdu)
HCI_EXACT_REPLY(1403, HciGetLinkQualityCompletePdu)
HCI_EXACT_REPLY(1405, HciReadRssiCompletePdu)
HCI_RULE_REPLY(1406, HciReadAfhChannelMapCompletePdu)
HCI_EXACT_REPLY(1407, HciReadClockCompletePdu)
HCI_EXACT_REPLY(1801, HciReadLoopbackModeCompletePdu)

#undef HCI_EXACT_REPLY
#undef HCI_RULE_REPLY
