#pragma once
// Chip-management packets (channels 2, 3 and 13). Every field is a 16-bit
// little-endian word: type, length in words, sequence number, varid,
// status, then the values. A packet is never shorter than 18 bytes.
#include <cstdint>

#include "packets/pdu.h"

class VxcmdPdu : public Pdu {
  public:
    static constexpr uint32_t kMinSize = 18;
    static constexpr uint32_t kValues = 10;  // position of the first value word
    enum Type : uint16_t { kGetRequest = 0, kResponse = 1, kSetRequest = 2 };

    VxcmdPdu(PduChannel channel, uint16_t length) : Pdu(channel, uint32_t{length}) {}
    VxcmdPdu(const Pdu& pdu) : Pdu(pdu) {}  // NOLINT: view of a received packet
    ~VxcmdPdu() override = default;

    uint16_t type() const { return get_u16(0); }
    uint16_t length_words() const { return get_u16(2); }
    uint16_t seqno() const { return get_u16(4); }
    uint16_t varid() const { return get_u16(6); }
    uint16_t status() const { return get_u16(8); }
    uint16_t value() const { return get_u16(kValues); }

    void set_type(uint16_t t) { set_u16(0, t); }
    void set_seqno(uint16_t n) { set_u16(4, n); }
    void set_value_word(uint16_t v) { set_u16(kValues, v); }
    void update_length_words() { set_u16(2, size() / 2); }
    // Never below the 18-byte minimum.
    void resize(uint32_t n) { Pdu::resize(n < kMinSize ? kMinSize : n); }

    // Reads up to `count` words from `pos` into `out`: as many whole words as
    // the packet holds. Returns the number read (0 for a null `out`).
    uint32_t get_u16_values(uint16_t* out, uint32_t pos, uint32_t count) const;
};

// A request addressed to one variable, on channel 2.
class VxcmdVaridPdu : public VxcmdPdu {
  public:
    VxcmdVaridPdu(uint16_t varid, uint16_t length);
    VxcmdVaridPdu(const Pdu& pdu) : VxcmdPdu(pdu) {}  // NOLINT: view of a received packet
};

// Persistent-store access: key, value length in words, store selection,
// then the value words.
class VxcmdPsPdu : public VxcmdVaridPdu {
  public:
    static constexpr uint16_t kVarid = 0x7003;
    static constexpr uint32_t kValueWords = 16;

    VxcmdPsPdu() : VxcmdVaridPdu(kVarid, kMinSize) {}
    VxcmdPsPdu(const Pdu& pdu) : VxcmdVaridPdu(pdu) {}  // NOLINT: view of a received reply

    uint16_t key() const { return get_u16(kValues); }
    uint16_t value_length() const { return get_u16(12); }
    uint16_t stores() const { return get_u16(14); }
    void set_stores(uint16_t s) { set_u16(14, s); }
    // Room for n value words (at least the minimum size).
    void set_length(uint16_t n);
    uint32_t get_values(uint16_t* out, uint32_t count) const {
        return get_u16_values(out, kValueWords, count);
    }
};

class Vxcmd481CPdu : public VxcmdVaridPdu {
  public:
    Vxcmd481CPdu() : VxcmdVaridPdu(0x481C, kMinSize) {}
};

// The two kinds of chip reset.
class Vxcmd4002Pdu : public VxcmdVaridPdu {
  public:
    Vxcmd4002Pdu() : VxcmdVaridPdu(0x4002, kMinSize) {}
};

class Vxcmd4001Pdu : public VxcmdVaridPdu {
  public:
    Vxcmd4001Pdu() : VxcmdVaridPdu(0x4001, kMinSize) {}
};

// Requests from the chip to the host.
class VxcmdChannel3Pdu : public VxcmdPdu {
  public:
    VxcmdChannel3Pdu(const Pdu& pdu) : VxcmdPdu(pdu) {}  // NOLINT: view of a received packet
};

class VxcmdChannel13Pdu : public VxcmdPdu {
  public:
    VxcmdChannel13Pdu(const Pdu& pdu) : VxcmdPdu(pdu) {}  // NOLINT: view of a received packet
};
