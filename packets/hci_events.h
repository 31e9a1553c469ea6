#pragma once
// One view per HCI event code this system understands. A view shares the
// received packet's body; check is_consistent() and is_valid() before
// reading fields. Getters and sizes come from hci_event_table.h.
#include <cstdint>

#include "packets/hci_event_table.h"
#include "packets/hci_pdu.h"
#include "packets/hci_types.h"

// Events whose rule is one exact size: one is_valid per size.
template <uint32_t N>
class HciExactSizeEventPdu : public HciEventPdu {
  public:
    HciExactSizeEventPdu(const Pdu& pdu) : HciEventPdu(pdu) {}  // NOLINT
    ~HciExactSizeEventPdu() override = default;
    virtual bool is_valid() const { return size() == N; }

  protected:
    HciExactSizeEventPdu(uint8_t code, uint16_t length) : HciEventPdu(code, length) {}
};

#define HCI_EXACT_EVENT(code, Class)                                      \
    class Class : public HciExactSizeEventPdu<hci_event_size(0x##code)> { \
      public:                                                             \
        Class(const Pdu& pdu) : HciExactSizeEventPdu(pdu) {} /* NOLINT */ \
        HCI_EVENT_FIELDS_##code(HCI_GETTER)                               \
    };

// Events with a computed rule (or with a plain, non-virtual size test).
#define HCI_RULE_EVENT_BODY(code, Class)                               \
  public:                                                              \
    Class(const Pdu& pdu) : HciEventPdu(pdu) {} /* NOLINT */           \
    bool is_valid() const {                                            \
        return hci_layout_accepts(*hci_event_layout(0x##code), *this); \
    }                                                                  \
    HCI_EVENT_FIELDS_##code(HCI_GETTER)

HCI_EXACT_EVENT(01, HciInquiryCompleteEventPdu)

class HciInquiryResultEventPdu : public HciEventPdu {
    HCI_RULE_EVENT_BODY(02, HciInquiryResultEventPdu)
    // Response i (from 0); positions past the end read as 0.
    InquiryRecord& get_entry(InquiryRecord& out, uint32_t i) const;
};

class HciConnCompleteEventPdu : public HciExactSizeEventPdu<hci_event_size(0x03)> {
  public:
    // A new Connection Complete event with every parameter 0.
    HciConnCompleteEventPdu() : HciExactSizeEventPdu(0x03, hci_event_size(0x03)) {}
    HciConnCompleteEventPdu(const Pdu& pdu) : HciExactSizeEventPdu(pdu) {}  // NOLINT
    HCI_EVENT_FIELDS_03(HCI_GETTER)
};

HCI_EXACT_EVENT(04, HciConnRequestEventPdu)
HCI_EXACT_EVENT(05, HciDisconnectCompleteEventPdu)
HCI_EXACT_EVENT(06, HciAuthCompleteEventPdu)

class HciRemoteNameReqCompleteEventPdu : public HciEventPdu {
    HCI_RULE_EVENT_BODY(07, HciRemoteNameReqCompleteEventPdu)
};

HCI_EXACT_EVENT(08, HciEncryptionChangeEventPdu)
HCI_EXACT_EVENT(09, HciChangeConnLinkKeyCompleteEventPdu)
HCI_EXACT_EVENT(0A, HciMasterLinkKeyCompleteEventPdu)

class HciReadRemSuppFeaturesCompleteEventPdu : public HciEventPdu {
    HCI_RULE_EVENT_BODY(0B, HciReadRemSuppFeaturesCompleteEventPdu)
};

HCI_EXACT_EVENT(0C, HciReadRemoteVerInfoCompleteEventPdu)
HCI_EXACT_EVENT(0D, HciQosSetupCompleteEventPdu)
HCI_EXACT_EVENT(0F, HciCommandStatusEventPdu)
HCI_EXACT_EVENT(10, HciHardwareErrorEventPdu)
HCI_EXACT_EVENT(11, HciFlushOccurredEventPdu)
HCI_EXACT_EVENT(12, HciRoleChangeEventPdu)

class HciNumCompletedPacketsEventPdu : public HciEventPdu {
    HCI_RULE_EVENT_BODY(13, HciNumCompletedPacketsEventPdu)
    void get_entry(uint32_t i, uint16_t& handle, uint16_t& count) const;
};

HCI_EXACT_EVENT(14, HciModeChangeEventPdu)

class HciReturnLinkKeysEventPdu : public HciEventPdu {
    HCI_RULE_EVENT_BODY(15, HciReturnLinkKeysEventPdu)
    void get_entry(uint32_t i, BdAddr& addr, LinkKey& key) const;
};

HCI_EXACT_EVENT(16, HciPinCodeReqEventPdu)
HCI_EXACT_EVENT(17, HciLinkKeyReqEventPdu)

class HciLinkKeyNotificationEventPdu : public HciEventPdu {
    HCI_RULE_EVENT_BODY(18, HciLinkKeyNotificationEventPdu)
};

class HciLoopbackCommandEventPdu : public HciEventPdu {
    HCI_RULE_EVENT_BODY(19, HciLoopbackCommandEventPdu)
    // A new packet on the same channel holding the looped-back command.
    Pdu payload() const;
};

HCI_EXACT_EVENT(1A, HciDataBufferOverflowEventPdu)
HCI_EXACT_EVENT(1B, HciMaxSlotsChangeEventPdu)
HCI_EXACT_EVENT(1C, HciReadClockOffsetCompleteEventPdu)
HCI_EXACT_EVENT(1D, HciConnPacketTypeChangedEventPdu)
HCI_EXACT_EVENT(1E, HciQosViolationEventPdu)
HCI_EXACT_EVENT(1F, HciPageScanModeChangeEventPdu)
HCI_EXACT_EVENT(20, HciPageScanRepModeChangeEventPdu)
HCI_EXACT_EVENT(21, HciFlowSpecificationCompleteEventPdu)

class HciInquiryResultWithRssiEventPdu : public HciEventPdu {
    HCI_RULE_EVENT_BODY(22, HciInquiryResultWithRssiEventPdu)
    InquiryRecord& get_entry(InquiryRecord& out, uint32_t i) const;
};

class HciReadRemoteExtendedFeaturesCompleteEventPdu : public HciEventPdu {
    HCI_RULE_EVENT_BODY(23, HciReadRemoteExtendedFeaturesCompleteEventPdu)
};

// Codes 0x24 to 0x2B: known to the chip, not to the Core specification.
HCI_EXACT_EVENT(24, HciEvent24Pdu)
HCI_EXACT_EVENT(25, HciEvent25Pdu)
HCI_EXACT_EVENT(26, HciEvent26Pdu)
HCI_EXACT_EVENT(27, HciEvent27Pdu)
HCI_EXACT_EVENT(28, HciEvent28Pdu)
HCI_EXACT_EVENT(29, HciEvent29Pdu)
HCI_EXACT_EVENT(2A, HciEvent2APdu)
HCI_EXACT_EVENT(2B, HciEvent2BPdu)
HCI_EXACT_EVENT(2C, HciSynchronousConnectionCompleteEventPdu)
HCI_EXACT_EVENT(2D, HciSynchronousConnectionChangedEventPdu)
HCI_EXACT_EVENT(2E, HciSniffSubratingEventPdu)

class HciExtendedInquiryResultEventPdu : public HciEventPdu {
    HCI_RULE_EVENT_BODY(2F, HciExtendedInquiryResultEventPdu)
};

HCI_EXACT_EVENT(38, HciLinkSupervisionTimeoutChangedEventPdu)

class HciVendorEventPdu : public HciEventPdu {
    HCI_RULE_EVENT_BODY(FF, HciVendorEventPdu)
    // Null on a packet too short to have one.
    const uint8_t* payload() const { return size() >= 3 ? ptr(3) : nullptr; }
    uint32_t payload_length() const { return size() > 3 ? size() - 3 : 0; }
};

#undef HCI_EXACT_EVENT
#undef HCI_RULE_EVENT_BODY
