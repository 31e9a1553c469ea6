#pragma once
// The bytes of a VXSP frame on the wire: SLIP delimiters and escapes, the
// four-byte header with its checksum, and the optional CRC. The header lives
// in memory as one 32-bit word whose bytes, least significant first, are the
// header bytes 0 to 3; every field is read and written through these
// accessors, and every setter masks its value and leaves the other bits.
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint8_t kVxspDelimiter = 0xC0;
constexpr uint8_t kVxspEscape = 0xDB;
constexpr uint8_t kVxspEscapedDelimiter = 0xDC;
constexpr uint8_t kVxspEscapedEscape = 0xDD;

constexpr int kVxspChannels = 16;
constexpr int kVxspMaxPayload = 4095;  // twelve bits of length
constexpr int kVxspHeaderBytes = 4;

// Channel 0 carries acknowledgement-only packets, channel 1 link messages.
constexpr int kVxspAckChannel = 0;
constexpr int kVxspLinkChannel = 1;

// The four link-establishment messages: the whole payload of a channel-1 packet.
constexpr int kVxspLinkMessageBytes = 4;
extern const uint8_t kVxspSync[kVxspLinkMessageBytes];
extern const uint8_t kVxspSyncResponse[kVxspLinkMessageBytes];
extern const uint8_t kVxspConf[kVxspLinkMessageBytes];
extern const uint8_t kVxspConfResponse[kVxspLinkMessageBytes];

enum class VxspLinkMessage { none, sync, sync_response, conf, conf_response };
// Which message a channel-1 payload is: exactly four matching bytes, or none.
VxspLinkMessage vxsp_link_message(const uint8_t* payload, int length);

constexpr uint32_t vxsp_hdr_field(uint32_t h, int shift, uint32_t mask) {
    return (h >> shift) & mask;
}
constexpr uint32_t vxsp_hdr_with(uint32_t h, int shift, uint32_t mask, uint32_t value) {
    return (h & ~(mask << shift)) | ((value & mask) << shift);
}

constexpr uint8_t vxsp_hdr_seq(uint32_t h) {
    return uint8_t(vxsp_hdr_field(h, 0, 7));
}
constexpr uint32_t vxsp_hdr_set_seq(uint32_t h, uint32_t v) {
    return vxsp_hdr_with(h, 0, 7, v);
}
constexpr uint8_t vxsp_hdr_ack(uint32_t h) {
    return uint8_t(vxsp_hdr_field(h, 3, 7));
}
constexpr uint32_t vxsp_hdr_set_ack(uint32_t h, uint32_t v) {
    return vxsp_hdr_with(h, 3, 7, v);
}
constexpr bool vxsp_hdr_crc_present(uint32_t h) {
    return vxsp_hdr_field(h, 6, 1) != 0;
}
constexpr uint32_t vxsp_hdr_set_crc_present(uint32_t h, bool v) {
    return vxsp_hdr_with(h, 6, 1, v ? 1 : 0);
}
constexpr bool vxsp_hdr_unreliable(uint32_t h) {
    return vxsp_hdr_field(h, 7, 1) == 0;
}
constexpr uint32_t vxsp_hdr_set_reliable(uint32_t h, bool v) {
    return vxsp_hdr_with(h, 7, 1, v ? 1 : 0);
}
constexpr uint8_t vxsp_hdr_channel(uint32_t h) {
    return uint8_t(vxsp_hdr_field(h, 8, 0xF));
}
constexpr uint32_t vxsp_hdr_set_channel(uint32_t h, uint32_t v) {
    return vxsp_hdr_with(h, 8, 0xF, v);
}
constexpr uint16_t vxsp_hdr_length(uint32_t h) {
    return uint16_t(vxsp_hdr_field(h, 12, 0xFFF));
}
constexpr uint32_t vxsp_hdr_set_length(uint32_t h, uint32_t v) {
    return vxsp_hdr_with(h, 12, 0xFFF, v);
}
// The length of a header given as its four bytes.
constexpr uint16_t vxsp_hdr_length_of(const uint8_t* b) {
    return uint16_t((b[1] >> 4) | (b[2] << 4));
}
constexpr uint8_t vxsp_hdr_checksum(uint32_t h) {
    return uint8_t(vxsp_hdr_field(h, 24, 0xFF));
}
// One's complement of the sum of bytes 0 to 2.
constexpr uint8_t vxsp_hdr_checksum_of(uint32_t h) {
    return uint8_t(~((h & 0xFF) + ((h >> 8) & 0xFF) + ((h >> 16) & 0xFF)));
}
// Call after every other field is final.
constexpr uint32_t vxsp_hdr_set_checksum(uint32_t h) {
    return vxsp_hdr_with(h, 24, 0xFF, vxsp_hdr_checksum_of(h));
}
constexpr uint32_t vxsp_hdr_from_bytes(const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
constexpr uint8_t vxsp_hdr_byte(uint32_t h, int i) {
    return uint8_t(h >> (8 * i));
}

// CRC-16/MCRF4XX (reflected CCITT, register from 0xFFFF, no final XOR) over
// header and payload; what travels is the register bit-reversed, high byte first.
constexpr uint16_t vxsp_crc_init() {
    return 0xFFFF;
}
uint16_t vxsp_crc_update(uint16_t crc, uint8_t byte);
uint16_t vxsp_crc_update(uint16_t crc, const uint8_t* data, size_t length);
uint16_t vxsp_crc_reverse(uint16_t crc);
// The value sent, high byte first.
inline uint16_t vxsp_crc_final(uint16_t crc) {
    return vxsp_crc_reverse(crc);
}

// Stuffs one byte into out (room for two); returns how many went there.
inline int vxsp_slip_put_byte(uint8_t byte, uint8_t* out) {
    if (byte == kVxspDelimiter || byte == kVxspEscape) {
        out[0] = kVxspEscape;
        out[1] = byte == kVxspDelimiter ? kVxspEscapedDelimiter : kVxspEscapedEscape;
        return 2;
    }
    out[0] = byte;
    return 1;
}

// Unstuffing one raw byte inside a frame.
enum class VxspSlipByte { data, more, delimiter, bad_escape };
// escaped carries the state between calls (false at the start of a frame).
inline VxspSlipByte vxsp_slip_get_byte(bool& escaped, uint8_t raw, uint8_t& out) {
    if (escaped) {
        escaped = false;
        if (raw == kVxspEscapedDelimiter) {
            out = kVxspDelimiter;
            return VxspSlipByte::data;
        }
        if (raw == kVxspEscapedEscape) {
            out = kVxspEscape;
            return VxspSlipByte::data;
        }
        return VxspSlipByte::bad_escape;
    }
    if (raw == kVxspDelimiter)
        return VxspSlipByte::delimiter;
    if (raw == kVxspEscape) {
        escaped = true;
        return VxspSlipByte::more;
    }
    out = raw;
    return VxspSlipByte::data;
}

// A whole frame, delimiters included: the header as given (the caller has set
// its checksum), the payload of the header's length, and the CRC when the
// header says so. Appends to out.
void vxsp_frame_encode(uint32_t header, const uint8_t* payload, std::vector<uint8_t>& out);

// Finds frames in received bytes, one byte at a time and with no I/O. After a
// header that passed its checksum push() answers header: the caller may then
// give the payload a place of its own (set_payload) before the next byte, or
// leave it in the parser's buffer. A frame that fails a check is dropped with
// the bytes that it has consumed, and the parser hunts for the next delimiter.
class VxspFrameParser {
  public:
    enum class Event { none, header, frame, dropped };
    enum class Drop { checksum, crc, no_delimiter, cut_short, bad_escape, count };

    Event push(uint8_t raw);
    // Where the payload of the frame just announced goes; length() bytes.
    void set_payload(uint8_t* destination) { destination_ = destination; }

    // Valid after header or frame.
    uint32_t header() const { return header_; }
    uint16_t length() const { return vxsp_hdr_length(header_); }
    // Valid after frame: the payload, wherever it was put.
    const uint8_t* payload() const { return payload_start_; }
    // Why the last frame was dropped, and how many were, per reason.
    Drop last_drop() const { return last_drop_; }
    unsigned drops(Drop why) const { return drop_counts_[int(why)]; }
    // Between frames: nothing of one is held.
    bool between_frames() const { return state_ == State::hunt || state_ == State::start; }
    void reset();

    // The frame callback's payload is valid during the call.
    using FrameFunction = void (*)(uint32_t header, const uint8_t* payload, int length,
                                   void* context);
    void feed(const uint8_t* data, size_t length, FrameFunction on_frame, void* context);

  private:
    enum class State { hunt, start, header, payload, crc, end };

    Event drop(Drop why);
    Event begin_payload();

    State state_ = State::hunt;
    bool escaped_ = false;
    uint8_t header_bytes_[kVxspHeaderBytes] = {};
    int got_ = 0;
    uint32_t header_ = 0;
    uint16_t crc_ = 0;
    uint16_t received_crc_ = 0;
    uint8_t* destination_ = nullptr;
    uint8_t* payload_start_ = nullptr;
    std::vector<uint8_t> own_payload_;
    Drop last_drop_ = Drop::checksum;
    unsigned drop_counts_[int(Drop::count)] = {};
};
