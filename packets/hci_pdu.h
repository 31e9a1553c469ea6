#pragma once
// The common base of every HCI-side packet view, and the event view.
// Views share the body of the packet they were made from; callers check
// the length rule of a view before reading its fields.
#include <cstdint>

#include "packets/hci_types.h"
#include "packets/pdu.h"

class HciPdu : public Pdu {
  public:
    HciPdu(PduChannel channel, uint16_t length) : Pdu(channel, static_cast<uint32_t>(length)) {}
    HciPdu(const Pdu& pdu) : Pdu(pdu) {}  // NOLINT: views are made from received packets
    HciPdu(PduChannel channel, const uint8_t* bytes, uint32_t length)
        : Pdu(channel, bytes, length) {}
    ~HciPdu() override = default;

  protected:
    HciPdu(Adopt adopt, PduBody* adopted) noexcept : Pdu(adopt, adopted) {}

  public:
    // Little-endian; bytes past the end read as 0, writes past it are dropped.
    uint32_t get_u24(uint16_t pos) const {
        return get_u16(pos) | (static_cast<uint32_t>(get_u8(pos + 2u)) << 16);
    }
    uint32_t get_u32(uint16_t pos) const {
        return get_u16(pos) | (static_cast<uint32_t>(get_u16(pos + 2u)) << 16);
    }
    void set_u24(uint16_t pos, uint32_t v) {
        set_u16(pos, v);
        set_u8(pos + 2u, v >> 16);
    }
    void set_u32(uint16_t pos, uint32_t v) {
        set_u16(pos, v);
        set_u16(pos + 2u, v >> 16);
    }

    void set_bdaddr(uint16_t pos, const BdAddr& addr) {
        set_u24(pos, addr.lap());
        set_u8(pos + 3u, addr.uap());
        set_u16(pos + 4u, addr.nap());
    }
    BdAddr& get_bdaddr(BdAddr& out, uint16_t pos) const {
        out.set(get_u16(pos + 4u), get_u8(pos + 3u), get_u24(pos));
        return out;
    }
    BdAddr get_bdaddr(uint16_t pos) const {
        BdAddr a;
        return get_bdaddr(a, pos);
    }
    void set_class_of_device(uint16_t pos, const ClassOfDevice& cod) {
        set_u24(pos, static_cast<uint32_t>(cod.to_int()));
    }
};

// An HCI event on channel 5: code, parameter length, parameters.
class HciEventPdu : public HciPdu {
  public:
    // A new zero-filled event of `length` bytes with its header filled in.
    HciEventPdu(uint8_t event_code, uint16_t length);
    HciEventPdu(const Pdu& pdu) : HciPdu(pdu) {}  // NOLINT: view of a received packet
    ~HciEventPdu() override = default;

    uint8_t event_code() const { return get_u8(0); }
    uint8_t param_length() const { return get_u8(1); }
    bool is_consistent() const { return size() == param_length() + 2u; }
    void set_event_code(uint8_t code) { set_u8(0, code); }
    void update_param_length() { set_u8(1, size() - 2u); }
};
