#pragma once
// The one packet type: a handle to a shared, counted body holding a channel
// number and bytes. Copies share the body and never copy bytes.
#include <cstdint>

#include "runtime/critical_section.h"

using PduChannel = int32_t;
constexpr PduChannel PDU_CHANNEL_VXCMD = 2;
constexpr PduChannel PDU_CHANNEL_HOST_QUERY = 3;
constexpr PduChannel PDU_CHANNEL_HCI = 5;
constexpr PduChannel PDU_CHANNEL_ACL = 6;
constexpr PduChannel PDU_CHANNEL_SCO = 7;
constexpr PduChannel PDU_CHANNEL_RAW = 11;
constexpr PduChannel PDU_CHANNEL_13 = 13;

struct PduBody {
    PduChannel channel;
    uint32_t length;
    uint8_t* data;
    int32_t refcount;
    CriticalSection* lock;

    void add_ref();
    // Returns the new count; the caller destroys the body when it is 0.
    int32_t release();
    void destroy();
};

class Pdu {
public:
    Pdu(PduChannel channel, uint32_t length);
    Pdu(PduChannel channel, const uint8_t* bytes, uint32_t length);
    Pdu(const Pdu& other);
    Pdu& operator=(const Pdu& other);
    virtual ~Pdu();

    Pdu clone() const;

    const uint8_t* data() const { return body->data; }
    uint8_t* data() { return body->data; }
    uint32_t size() const { return body->length; }
    PduChannel channel() const { return body->channel; }
    const uint8_t* ptr(uint32_t pos) const { return body->data + pos; }
    uint8_t* ptr(uint32_t pos) { return body->data + pos; }

    uint8_t get_u8(uint32_t pos) const { return pos < body->length ? body->data[pos] : 0; }
    int8_t get_s8(uint32_t pos) const { return static_cast<int8_t>(get_u8(pos)); }
    uint16_t get_u16(uint32_t pos) const {
        return static_cast<uint16_t>(get_u8(pos) | (get_u8(pos + 1) << 8));
    }
    uint32_t copy_out(uint8_t* dst, uint32_t pos, uint32_t len) const;

    void set_u8(uint32_t pos, unsigned value) {
        if (pos < body->length) body->data[pos] = static_cast<uint8_t>(value);
    }
    void set_u16(uint32_t pos, unsigned value) {
        set_u8(pos, value);
        set_u8(pos + 1, value >> 8);
    }
    void copy_in(const uint8_t* src, uint32_t pos, uint32_t len);
    void resize(uint32_t n);

    // For tests and diagnostics: the body's current count.
    int32_t use_count() const;
    bool shares_body_with(const Pdu& other) const { return body == other.body; }

private:
    void let_go();

    PduBody* body;
};

// The packet a variable holds before it has a real one: channel 0, no bytes.
extern const Pdu empty_pdu;
