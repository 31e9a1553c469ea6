/*
 * Builds HCI command packets. Constructors write the 3-byte header, and operator new and delete
 * place command objects in PduBlocks. Commands whose length depends on their content get setters
 * that resize the packet and write at fixed offsets. hci_make_command turns an opcode into its row
 * in the command table and calls that row's entry in kMakers, a list of makers, one per command
 * class. Two static_asserts tie the makers and HciCommandClass to the table row by row, so a class
 * added to or taken from one side without the other stops the build.
 */
#include "packets/hci_commands.h"

#include <utility>

// The opcode goes in bytes 0 and 1 and the parameter length in byte 2 as size() - 3; a 4-byte
// packet gets parameter length 1.
HciCommandPdu::HciCommandPdu(uint16_t opcode, uint16_t length) : HciPdu(PDU_CHANNEL_HCI, length) {
    set_opcode(opcode);
    update_param_length();
}

// The bytes' own header is kept as given and is not rewritten.
HciCommandPdu::HciCommandPdu(const uint8_t* bytes, uint32_t length)
    : HciPdu(PDU_CHANNEL_HCI, bytes, length) {}

void* HciCommandPdu::operator new(std::size_t size) {
    // The object lives in the block's object slot, so PduBlock::of_object can find the block again
    // from the object's address when it is deleted.
    return PduBlock::create_alone(size)->object();
}

void HciCommandPdu::operator delete(void* object) noexcept {
    PduBlock::of_object(object)->let_go();
}

void HciSetEventFilterCommandPdu::set_filter_type(int type) {
    // Only the low 8 bits count, so 0x100 acts as type 0. Other types keep the current length,
    // because set_condition_type sizes the packet later and reads this byte to do so; the filter
    // type must therefore be set first.
    if ((type & 0xFF) == 0)
        resize(4);
    set_u8(3, static_cast<unsigned>(type));
}

void HciSetEventFilterCommandPdu::set_condition_type(int condition) {
    if (condition < 0 || condition > 2)
        return;
    uint32_t length;
    // Header 3, filter 1, condition byte 1 gives 5 bytes. Conditions 1 and 2 add 6 bytes (class
    // and mask, or address), giving 11. Filter type 2 adds one auto-accept byte, giving 6 or 12.
    switch (filter_type()) {
        case 1:
            length = condition == 0 ? 5 : 11;
            break;
        case 2:
            length = condition == 0 ? 6 : 12;
            break;
        default:
            // Filter type 0 or any unknown type leaves the packet as it is.
            return;
    }
    resize(length);
    set_u8(4, static_cast<unsigned>(condition));
}

bool HciSetEventFilterCommandPdu::set_condition_bdaddr(const BdAddr& addr) {
    // condition_type reads 0xFF on a packet shorter than 5, so this fails until set_condition_type
    // has run. That call also made the packet long enough for the address at 5 to 10.
    if (filter_type() == 0 || condition_type() != 2)
        return false;
    set_bdaddr(5, addr);
    return true;
}

bool HciSetEventFilterCommandPdu::set_condition_class(int class_of_device, int mask) {
    if (filter_type() == 0 || condition_type() != 1)
        return false;
    // Class of device at 5 to 7, then its mask at 8 to 10.
    set_u24(5, static_cast<uint32_t>(class_of_device));
    set_u24(8, static_cast<uint32_t>(mask));
    return true;
}

bool HciSetEventFilterCommandPdu::set_auto_accept(int flag) {
    if (filter_type() != 2)
        return false;
    // The auto-accept byte is always the last one: at 5 after condition 0, at 11 after a 6-byte
    // condition.
    switch (condition_type()) {
        case 0:
            set_u8(5, static_cast<unsigned>(flag));
            return true;
        case 1:
        case 2:
            set_u8(11, static_cast<unsigned>(flag));
            return true;
        default:
            return false;
    }
}

void HciWriteStoredLinkKeyCommandPdu::set_num_keys(int n) {
    // Only the low 8 bits are used: n = 300 gives 44 entries and 4 + 22 * 44 = 972 bytes. The
    // largest, 255 entries, is 5614 bytes and fits the 16-bit length.
    const uint32_t count = static_cast<uint8_t>(n);
    resize(4 + kEntrySize * count);
    set_u8(3, count);
}

void HciWriteStoredLinkKeyCommandPdu::set_entry(uint32_t i, const BdAddr& addr,
                                                const LinkKey& key) {
    // 64-bit so that a large i cannot wrap. With 2 keys the packet is 48 bytes: entry 1 sits at 26
    // and ends at 48, while entry 2 would end at 70 and is skipped. Call set_num_keys first.
    const uint64_t pos = 4 + uint64_t{kEntrySize} * i;
    if (pos + kEntrySize > size())
        return;
    set_bdaddr(static_cast<uint16_t>(pos), addr);
    // The key follows the 6-byte address of the entry.
    copy_in(key.bytes(), static_cast<uint32_t>(pos + 6), 16);
}

void HciHostNumCompletedPacketsCommandPdu::set_num_handles(int n) {
    // As with stored link keys: only the low 8 bits count, and 3 pairs make 4 + 4 * 3 = 16 bytes.
    const uint32_t count = static_cast<uint8_t>(n);
    resize(4 + kEntrySize * count);
    set_u8(3, count);
}

void HciHostNumCompletedPacketsCommandPdu::set_entry(uint32_t i, int handle, int count) {
    // With 3 pairs, pair 2 sits at 12 and ends exactly at 16; pair 3 would end at 20 and is
    // dropped.
    const uint64_t pos = 4 + uint64_t{kEntrySize} * i;
    if (pos + kEntrySize > size())
        return;
    set_u16(static_cast<uint32_t>(pos), static_cast<unsigned>(handle));
    set_u16(static_cast<uint32_t>(pos + 2), static_cast<unsigned>(count));
}

void HciWriteCurrentIacLapCommandPdu::set_iac_lap(int i, int lap) {
    if (i < 0 || i > 254)
        return;
    // LAP i sits at 4 + 3i and ends at 7 + 3i: LAP 0 needs 7 bytes and LAP 2 needs 13. The packet
    // only grows here, never shrinks.
    const uint32_t end = 7 + 3 * static_cast<uint32_t>(i);
    if (size() < end)
        resize(end);
    set_u24(static_cast<uint16_t>(4 + 3 * i), static_cast<uint32_t>(lap));
    // Writing i = 2 when the count is 1 raises it to 3, while a lower i keeps a higher count.
    if (static_cast<uint32_t>(i) >= get_u8(3))
        set_u8(3, static_cast<unsigned>(i + 1));
}

void HciVendorCommandPdu::set_payload(const uint8_t* bytes, uint32_t n) {
    // The payload starts after the descriptor at 3, and the resize cuts off any longer payload
    // from before. With n = 0 only the header and descriptor stay, and copy_in is not called.
    resize(n + 4);
    if (n)
        copy_in(bytes, 4, n);
}

namespace {

// Pairs an opcode with a function that builds that opcode's class, so kMakers can be checked
// against the table at compile time.
struct Maker {
    uint16_t opcode;
    std::unique_ptr<HciCommandPdu> (*make)();
};

template <class C>
constexpr Maker maker() {
    // The lambda captures nothing, so it converts to a plain function pointer and the Maker stays
    // constexpr.
    return {C::kOpcode, [] { return std::unique_ptr<HciCommandPdu>(hci_new_command<C>()); }};
}

// In the order of the command table.
constexpr Maker kMakers[] = {
    maker<HciInquiryCommandPdu>(),
    maker<HciInquiryCancelCommandPdu>(),
    maker<HciPeriodicInquiryModeCommandPdu>(),
    maker<HciExitPeriodicInquiryModeCommandPdu>(),
    maker<HciCreateConnectionCommandPdu>(),
    maker<HciDisconnectCommandPdu>(),
    maker<HciAddScoConnectionCommandPdu>(),
    maker<HciCreateConnectionCancelCommandPdu>(),
    maker<HciAcceptConnectionReqCommandPdu>(),
    maker<HciRejectConnectionReqCommandPdu>(),
    maker<HciLinkKeyReqReplyCommandPdu>(),
    maker<HciLinkKeyReqNegReplyCommandPdu>(),
    maker<HciPinCodeReqReplyCommandPdu>(),
    maker<HciPinCodeReqNegReplyCommandPdu>(),
    maker<HciChangeConnPktTypeCommandPdu>(),
    maker<HciAuthReqCommandPdu>(),
    maker<HciSetConnEncryptionCommandPdu>(),
    maker<HciChangeConnLinkKeyCommandPdu>(),
    maker<HciMasterLinkKeyCommandPdu>(),
    maker<HciRemoteNameReqCommandPdu>(),
    maker<HciRemoteNameRequestCancelCommandPdu>(),
    maker<HciReadRemoteSuppFeaturesCommandPdu>(),
    maker<HciReadRemoteExtendedFeaturesCommandPdu>(),
    maker<HciReadRemoteVerInfoCommandPdu>(),
    maker<HciReadClockOffsetCommandPdu>(),
    maker<HciReadLmpHandleCommandPdu>(),
    maker<HciCommand0421Pdu>(),
    maker<HciCommand0422Pdu>(),
    maker<HciCommand0423Pdu>(),
    maker<HciCommand0424Pdu>(),
    maker<HciCommand0425Pdu>(),
    maker<HciCommand0426Pdu>(),
    maker<HciCommand0427Pdu>(),
    maker<HciSetupSynchronousConnectionCommandPdu>(),
    maker<HciAcceptSynchronousConnectionRequestCommandPdu>(),
    maker<HciRejectSynchronousConnectionRequestCommandPdu>(),
    maker<HciHoldModeCommandPdu>(),
    maker<HciSniffModeCommandPdu>(),
    maker<HciExitSniffModeCommandPdu>(),
    maker<HciParkModeCommandPdu>(),
    maker<HciExitParkModeCommandPdu>(),
    maker<HciQosSetupCommandPdu>(),
    maker<HciRoleDiscoveryCommandPdu>(),
    maker<HciSwitchRoleCommandPdu>(),
    maker<HciReadLinkPolicySettingsCommandPdu>(),
    maker<HciWriteLinkPolicySettingsCommandPdu>(),
    maker<HciReadDefaultLinkPolicySettingsCommandPdu>(),
    maker<HciWriteDefaultLinkPolicySettingsCommandPdu>(),
    maker<HciFlowSpecificationCommandPdu>(),
    maker<HciSniffSubratingCommandPdu>(),
    maker<HciSetEventMaskCommandPdu>(),
    maker<HciResetCommandPdu>(),
    maker<HciSetEventFilterCommandPdu>(),
    maker<HciFlushCommandPdu>(),
    maker<HciReadPinTypeCommandPdu>(),
    maker<HciWritePinTypeCommandPdu>(),
    maker<HciCreateNewUnitKeyCommandPdu>(),
    maker<HciReadStoredLinkKeyCommandPdu>(),
    maker<HciWriteStoredLinkKeyCommandPdu>(),
    maker<HciDeleteStoredLinkKeyCommandPdu>(),
    maker<HciChangeLocalNameCommandPdu>(),
    maker<HciReadLocalNameCommandPdu>(),
    maker<HciReadConnAcceptTimeoutCommandPdu>(),
    maker<HciWriteConnAcceptTimeoutCommandPdu>(),
    maker<HciReadPageTimeoutCommandPdu>(),
    maker<HciWritePageTimeoutCommandPdu>(),
    maker<HciReadScanEnableCommandPdu>(),
    maker<HciWriteScanEnableCommandPdu>(),
    maker<HciReadPagescanActivityCommandPdu>(),
    maker<HciWritePagescanActivityCommandPdu>(),
    maker<HciReadInquiryscanActivityCommandPdu>(),
    maker<HciWriteInquiryscanActivityCommandPdu>(),
    maker<HciReadAuthEnableCommandPdu>(),
    maker<HciWriteAuthEnableCommandPdu>(),
    maker<HciReadEncModeCommandPdu>(),
    maker<HciWriteEncModeCommandPdu>(),
    maker<HciReadClassOfDeviceCommandPdu>(),
    maker<HciWriteClassOfDeviceCommandPdu>(),
    maker<HciReadVoiceSettingCommandPdu>(),
    maker<HciWriteVoiceSettingCommandPdu>(),
    maker<HciReadAutoFlushTimeoutCommandPdu>(),
    maker<HciWriteAutoFlushTimeoutCommandPdu>(),
    maker<HciReadNumBcastRetxsCommandPdu>(),
    maker<HciWriteNumBcastRetxsCommandPdu>(),
    maker<HciReadHoldModeActivityCommandPdu>(),
    maker<HciWriteHoldModeActivityCommandPdu>(),
    maker<HciReadTxPowerLevelCommandPdu>(),
    maker<HciReadScoFlowConEnableCommandPdu>(),
    maker<HciWriteScoFlowConEnableCommandPdu>(),
    maker<HciSetHctohostFlowControlCommandPdu>(),
    maker<HciHostBufferSizeCommandPdu>(),
    maker<HciHostNumCompletedPacketsCommandPdu>(),
    maker<HciReadLinkSupervTimeoutCommandPdu>(),
    maker<HciWriteLinkSupervTimeoutCommandPdu>(),
    maker<HciReadNumSupportedIacCommandPdu>(),
    maker<HciReadCurrentIacLapCommandPdu>(),
    maker<HciWriteCurrentIacLapCommandPdu>(),
    maker<HciReadPagescanPeriodModeCommandPdu>(),
    maker<HciWritePagescanPeriodModeCommandPdu>(),
    maker<HciReadPagescanModeCommandPdu>(),
    maker<HciWritePagescanModeCommandPdu>(),
    maker<HciSetAfhHostChannelClassificationCommandPdu>(),
    maker<HciReadInquiryScanTypeCommandPdu>(),
    maker<HciWriteInquiryScanTypeCommandPdu>(),
    maker<HciReadInquiryModeCommandPdu>(),
    maker<HciWriteInquiryModeCommandPdu>(),
    maker<HciReadPageScanTypeCommandPdu>(),
    maker<HciWritePageScanTypeCommandPdu>(),
    maker<HciReadAfhChannelAssessmentModeCommandPdu>(),
    maker<HciWriteAfhChannelAssessmentModeCommandPdu>(),
    maker<HciCommand0C4APdu>(),
    maker<HciCommand0C4BPdu>(),
    maker<HciCommand0C4CPdu>(),
    maker<HciCommand0C4DPdu>(),
    maker<HciCommand0C4EPdu>(),
    maker<HciCommand0C4FPdu>(),
    maker<HciCommand0C50Pdu>(),
    maker<HciReadExtendedInquiryResponseCommandPdu>(),
    maker<HciWriteExtendedInquiryResponseCommandPdu>(),
    maker<HciReadLocalVerInfoCommandPdu>(),
    maker<HciReadLocalSupportedCommandsCommandPdu>(),
    maker<HciReadLocalSuppFeaturesCommandPdu>(),
    maker<HciReadLocalExtendedFeaturesCommandPdu>(),
    maker<HciReadBufferSizeCommandPdu>(),
    maker<HciReadCountryCodeCommandPdu>(),
    maker<HciReadBdAddrCommandPdu>(),
    maker<HciReadFailedContactCountCommandPdu>(),
    maker<HciResetFailedContactCountCommandPdu>(),
    maker<HciGetLinkQualityCommandPdu>(),
    maker<HciReadRssiCommandPdu>(),
    maker<HciReadAfhChannelMapCommandPdu>(),
    maker<HciReadClockCommandPdu>(),
    maker<HciReadLoopbackModeCommandPdu>(),
    maker<HciWriteLoopbackModeCommandPdu>(),
    maker<HciEnableDutModeCommandPdu>(),
    maker<HciVendorCommandPdu>(),
};

constexpr bool makers_match_table() {
    // Compared by count and by opcode at each index, so hci_make_command_at may use a row index as
    // an index into kMakers.
    if (std::size(kMakers) != kHciCommandCount)
        return false;
    for (size_t i = 0; i < kHciCommandCount; ++i)
        if (kMakers[i].opcode != kHciCommands[i].opcode)
            return false;
    return true;
}
static_assert(makers_match_table(), "one command class per table row, in table order");

template <size_t... R>
constexpr bool every_row_has_its_class(std::index_sequence<R...>) {
    // A fold over every row index: the class that HciCommandClass gives for row R's opcode must
    // have kRow equal to R. A row with no HciCommandClass specialization fails to compile.
    return ((HciCommandClass<kHciCommands[R].opcode>::type::kRow == static_cast<int>(R)) && ...);
}
static_assert(every_row_has_its_class(std::make_index_sequence<kHciCommandCount>()),
              "HciCommandClass names the class of every table row");

}  // namespace

std::unique_ptr<HciCommandPdu> hci_make_command(uint16_t opcode) {
    const HciCommandLayout* row = hci_command_layout(opcode);
    if (!row)
        return nullptr;
    // The row's offset from the start of kHciCommands is its index; an opcode with no row gives
    // null before any maker is called.
    return hci_make_command_at(static_cast<int>(row - kHciCommands));
}

std::unique_ptr<HciCommandPdu> hci_make_command_at(int row) {
    // row must lie in 0 to kHciCommandCount - 1; hci_make_command only passes indices taken from a
    // found row.
    return kMakers[row].make();
}
