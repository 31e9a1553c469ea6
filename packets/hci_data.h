#pragma once
// HCI ACL (channel 6) and SCO (channel 7) data packets.
#include <cstdint>

#include "packets/hci_pdu.h"

class HciDataPdu : public HciPdu {
  public:
    HciDataPdu(const Pdu& pdu) : HciPdu(pdu) {}  // NOLINT: view of a received packet
    ~HciDataPdu() override = default;

    uint16_t handle() const { return get_u16(0) & 0x0FFF; }

  protected:
    HciDataPdu(PduChannel channel, uint32_t length) : HciPdu(Pdu(channel, length)) {}
};

// Header: handle and flags (16 bits), data total length (16 bits), data.
class HciAclPdu : public HciDataPdu {
  public:
    static constexpr uint32_t kHeaderSize = 4;
    static constexpr uint16_t kFirstFragment = 0x2000;
    static constexpr uint16_t kContinuation = 0x1000;

    // A new zero-filled packet with room for `payload_length` bytes.
    explicit HciAclPdu(uint16_t payload_length)
        : HciDataPdu(PDU_CHANNEL_ACL, payload_length + kHeaderSize) {}
    HciAclPdu(const Pdu& pdu) : HciDataPdu(pdu) {}  // NOLINT: view of a received packet

    // The flags are passed in their bit positions, not shifted.
    void set_header(uint16_t handle, uint16_t boundary, uint16_t broadcast) {
        set_u16(0, (broadcast & 0xC000) | (boundary & 0x3000) | (handle & 0x0FFF));
    }
    uint16_t pb_flag() const { return get_u16(0) & 0x3000; }
    uint16_t data_total_length() const { return get_u16(2); }
    void update_length() { set_u16(2, size() - kHeaderSize); }
    // Grows the packet when needed; len is taken modulo 65536.
    void set_payload(const uint8_t* bytes, uint32_t len) {
        copy_in(bytes, kHeaderSize, len & 0xFFFF);
    }
    const uint8_t* payload() const { return size() >= kHeaderSize ? ptr(kHeaderSize) : nullptr; }

    // For received packets: the header is there and its length matches.
    bool is_valid() const {
        return size() >= kHeaderSize && data_total_length() == size() - kHeaderSize;
    }
};

// Header: handle and flags (16 bits), data total length (8 bits), data.
class HciScoPdu : public HciDataPdu {
  public:
    static constexpr uint32_t kHeaderSize = 3;

    HciScoPdu(const Pdu& pdu) : HciDataPdu(pdu) {}  // NOLINT: view of a received packet

    uint8_t data_total_length() const { return get_u8(2); }
    // The audio bytes (byte 3 on), not the packet's first byte.
    const uint8_t* data() const { return size() >= kHeaderSize ? ptr(kHeaderSize) : nullptr; }

    // For received packets: the header is there and its length matches.
    bool is_valid() const {
        return size() >= kHeaderSize && data_total_length() == size() - kHeaderSize;
    }
};
