#pragma once
// The SLIP frame that VXSP and H5 share, without I/O: C0, a four-byte header
// with its checksum, 0 to 4095 payload bytes, an optional two-byte CRC, C0;
// everything between the delimiters stuffed (C0 as DB DC, DB as DB DD).
//
// The header lives in memory as one 32-bit word whose bytes, least
// significant first, are header bytes 0 to 3: sequence in bits 0-2,
// acknowledgement 3-5, CRC present 6, reliable 7, channel (VXSP) or packet
// type (H5) 8-11, payload length 12-23, checksum 24-31. Every setter masks
// its value and leaves the other bits.
//
// Plain functions and one parser object that belongs to one thread at a
// time; nothing here allocates except the parser's own payload buffer (at
// most 4095 bytes) and the encoder's output vector. A frame that fails a
// check is dropped, never handed on: the parser never reads or writes past
// the lengths it has checked.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

constexpr uint8_t kSlipDelimiter = 0xC0;
constexpr uint8_t kSlipEscape = 0xDB;
constexpr uint8_t kSlipEscapedDelimiter = 0xDC;
constexpr uint8_t kSlipEscapedEscape = 0xDD;

constexpr int kSlipHeaderBytes = 4;
constexpr int kSlipMaxPayload = 4095;  // twelve bits of length
constexpr int kSlipCrcBytes = 2;

constexpr uint32_t slip_hdr_field(uint32_t h, int shift, uint32_t mask) {
    return (h >> shift) & mask;
}
constexpr uint32_t slip_hdr_with(uint32_t h, int shift, uint32_t mask, uint32_t value) {
    return (h & ~(mask << shift)) | ((value & mask) << shift);
}

constexpr uint8_t slip_hdr_seq(uint32_t h) {
    return uint8_t(slip_hdr_field(h, 0, 7));
}
constexpr uint32_t slip_hdr_set_seq(uint32_t h, uint32_t v) {
    return slip_hdr_with(h, 0, 7, v);
}
constexpr uint8_t slip_hdr_ack(uint32_t h) {
    return uint8_t(slip_hdr_field(h, 3, 7));
}
constexpr uint32_t slip_hdr_set_ack(uint32_t h, uint32_t v) {
    return slip_hdr_with(h, 3, 7, v);
}
constexpr bool slip_hdr_crc_present(uint32_t h) {
    return slip_hdr_field(h, 6, 1) != 0;
}
constexpr uint32_t slip_hdr_set_crc_present(uint32_t h, bool v) {
    return slip_hdr_with(h, 6, 1, v ? 1 : 0);
}
constexpr bool slip_hdr_unreliable(uint32_t h) {
    return slip_hdr_field(h, 7, 1) == 0;
}
constexpr uint32_t slip_hdr_set_reliable(uint32_t h, bool v) {
    return slip_hdr_with(h, 7, 1, v ? 1 : 0);
}
constexpr uint8_t slip_hdr_channel(uint32_t h) {
    return uint8_t(slip_hdr_field(h, 8, 0xF));
}
constexpr uint32_t slip_hdr_set_channel(uint32_t h, uint32_t v) {
    return slip_hdr_with(h, 8, 0xF, v);
}
constexpr uint16_t slip_hdr_length(uint32_t h) {
    return uint16_t(slip_hdr_field(h, 12, 0xFFF));
}
constexpr uint32_t slip_hdr_set_length(uint32_t h, uint32_t v) {
    return slip_hdr_with(h, 12, 0xFFF, v);
}
// The length of a header given as its four bytes.
constexpr uint16_t slip_hdr_length_of(const uint8_t* b) {
    return uint16_t((b[1] >> 4) | (b[2] << 4));
}
constexpr uint8_t slip_hdr_checksum(uint32_t h) {
    return uint8_t(slip_hdr_field(h, 24, 0xFF));
}
// One's complement of the sum of bytes 0 to 2.
constexpr uint8_t slip_hdr_checksum_of(uint32_t h) {
    return uint8_t(~((h & 0xFF) + ((h >> 8) & 0xFF) + ((h >> 16) & 0xFF)));
}
// Call after every other field is final.
constexpr uint32_t slip_hdr_set_checksum(uint32_t h) {
    return slip_hdr_with(h, 24, 0xFF, slip_hdr_checksum_of(h));
}
constexpr uint32_t slip_hdr_from_bytes(const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
constexpr uint8_t slip_hdr_byte(uint32_t h, int i) {
    return uint8_t(h >> (8 * i));
}

// CRC-16/MCRF4XX (reflected CCITT 0x8408, register from 0xFFFF, no final
// XOR) over the unstuffed header and payload, a byte a step from a
// 256-entry table; what travels is the register bit-reversed, high byte first.
struct SlipCrcTable {
    uint16_t entries[256];
    // Each byte's effect on the register, the reflected polynomial 0x8408
    // applied a bit at a time.
    constexpr SlipCrcTable() : entries() {
        for (int i = 0; i < 256; ++i) {
            uint16_t r = uint16_t(i);
            for (int bit = 0; bit < 8; ++bit)
                r = uint16_t(r & 1 ? (r >> 1) ^ 0x8408 : r >> 1);
            entries[i] = r;
        }
    }
};
inline constexpr SlipCrcTable kSlipCrcTable{};
constexpr uint16_t slip_crc_init() {
    return 0xFFFF;
}
inline uint16_t slip_crc_update(uint16_t crc, uint8_t byte) {
    return uint16_t((crc >> 8) ^ kSlipCrcTable.entries[(crc ^ byte) & 0xFF]);
}
uint16_t slip_crc_update(uint16_t crc, const uint8_t* data, size_t length);
uint16_t slip_crc_reverse(uint16_t crc);
// The value sent, high byte first.
inline uint16_t slip_crc_final(uint16_t crc) {
    return slip_crc_reverse(crc);
}

// The register that crc becomes over length zero bytes. The register is
// linear in its start and in the data, so the register over a header and then
// a payload is slip_crc_shift(register over the header, payload length) XOR
// slip_crc_update(0, payload): a payload's share can be taken before its
// header is known.
uint16_t slip_crc_shift(uint16_t crc, size_t length);

// Stuffs one byte into out (room for two); returns how many went there.
inline int slip_put_byte(uint8_t byte, uint8_t* out) {
    if (byte == kSlipDelimiter || byte == kSlipEscape) {
        out[0] = kSlipEscape;
        out[1] = byte == kSlipDelimiter ? kSlipEscapedDelimiter : kSlipEscapedEscape;
        return 2;
    }
    out[0] = byte;
    return 1;
}

// How many of the first length bytes need no stuffing: the length of the
// run before the first delimiter or escape. Sixteen bytes a step where the
// processor compares sixteen at once, else eight.
inline size_t slip_plain_run(const uint8_t* data, size_t length) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i delimiter = _mm_set1_epi8(char(kSlipDelimiter));
    const __m128i escape = _mm_set1_epi8(char(kSlipEscape));
    for (; i + 16 <= length; i += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const int found = _mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(w, delimiter), _mm_cmpeq_epi8(w, escape)));
        if (found)
            return i + size_t(__builtin_ctz(unsigned(found)));
    }
#endif
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        // A zero byte of w ^ (C0 repeated) or of w ^ (DB repeated) marks a
        // byte to stuff; the lowest marked byte is exact.
        const uint64_t a = w ^ (kOnes * kSlipDelimiter);
        const uint64_t b = w ^ (kOnes * kSlipEscape);
        const uint64_t found = (((a - kOnes) & ~a) | ((b - kOnes) & ~b)) & kHigh;
        if (found)
            return i + size_t(__builtin_ctzll(found) / 8);
    }
    while (i < length && data[i] != kSlipDelimiter && data[i] != kSlipEscape)
        ++i;
    return i;
}

// Unstuffing one raw byte inside a frame.
enum class SlipByte { data, more, delimiter, bad_escape };
// escaped carries the state between calls (false at the start of a frame).
inline SlipByte slip_get_byte(bool& escaped, uint8_t raw, uint8_t& out) {
    if (escaped) {
        escaped = false;
        if (raw == kSlipEscapedDelimiter) {
            out = kSlipDelimiter;
            return SlipByte::data;
        }
        if (raw == kSlipEscapedEscape) {
            out = kSlipEscape;
            return SlipByte::data;
        }
        return SlipByte::bad_escape;
    }
    if (raw == kSlipDelimiter)
        return SlipByte::delimiter;
    if (raw == kSlipEscape) {
        escaped = true;
        return SlipByte::more;
    }
    out = raw;
    return SlipByte::data;
}

// Stuffs length bytes from in into out, which has room for twice as many;
// returns the bytes written.
size_t slip_stuff(const uint8_t* in, size_t length, uint8_t* out);

// A whole frame, delimiters included: the header as given (the caller has set
// its checksum), the payload of the header's length, and the CRC when the
// header says so. Appends to out.
void slip_frame_encode(uint32_t header, const uint8_t* payload, std::vector<uint8_t>& out);

// A payload made ready before its frame is: stuffed, and its share of the
// CRC taken (the register over it from 0). The header, whose sequence and
// acknowledgement are known only when the frame goes, is added then.
struct SlipPreparedPayload {
    std::vector<uint8_t> stuffed;
    uint16_t length = 0;
    uint16_t crc_share = 0;
    bool has_crc_share = false;
};
// Fills out from the payload; its CRC share only when with_crc_share (it is
// taken later, from the same bytes, if a frame then wants it).
void slip_prepare_payload(const uint8_t* payload, uint16_t length, bool with_crc_share,
                          SlipPreparedPayload& out);
// The same bytes as slip_frame_encode with that payload, appended to out.
// The header's length must be the payload's; its CRC share must have been
// taken when the header asks for a CRC.
void slip_frame_encode_prepared(uint32_t header, const SlipPreparedPayload& payload,
                                std::vector<uint8_t>& out);

// Finds frames in received bytes, with no I/O. After a header that passed
// its checksum push() answers header: the caller may then give the payload a
// place of its own (set_payload) before the next byte, or leave it in the
// parser's buffer. A frame that fails a check (checksum, bad escape, cut
// short by a delimiter, CRC, no delimiter where the length says it ends) is
// dropped with the bytes that it has consumed, and the parser hunts for the
// next delimiter.
//
// Between frames C0 C0 is the end of one and the start of the next. With
// skip_delimiter_runs any number of further delimiters are skipped too (H5);
// without it a third ends an empty frame, which is dropped (VXSP).
class SlipFrameParser {
  public:
    enum class Event { none, header, frame, dropped };
    enum class Drop { checksum, crc, no_delimiter, cut_short, bad_escape, count };

    SlipFrameParser() = default;
    explicit SlipFrameParser(bool skip_delimiter_runs) : skip_runs_(skip_delimiter_runs) {}

    Event push(uint8_t raw);
    // Takes bytes up to the first event other than none; returns how many it
    // took (the event's byte included) and the event in *event.
    size_t push_some(const uint8_t* data, size_t length, Event* event);
    // Where the payload of the frame just announced goes; length() bytes.
    void set_payload(uint8_t* destination) { destination_ = destination; }

    // Valid after header or frame.
    uint32_t header() const { return header_; }
    uint16_t length() const { return slip_hdr_length(header_); }
    // Valid after frame: the payload, wherever it was put.
    const uint8_t* payload() const { return payload_start_; }
    // Valid after frame with the CRC bit: the two CRC bytes as received.
    uint16_t received_crc() const { return received_crc_; }
    // Why the last frame was dropped, and how many were, per reason.
    Drop last_drop() const { return last_drop_; }
    unsigned drops(Drop why) const { return drop_counts_[int(why)]; }
    // Between frames: nothing of one is held.
    bool between_frames() const { return state_ == State::hunt || state_ == State::start; }
    bool hunting() const { return state_ == State::hunt; }
    bool escaped() const { return escaped_; }
    // Raw bytes the frame in progress still needs at least, its closing
    // delimiter included: what a reader may ask for without taking the next
    // frame's bytes (6 while hunting, 5 after a delimiter).
    int wanted() const;
    void reset();

    // The frame callback's payload is valid during the call.
    using FrameFunction = void (*)(uint32_t header, const uint8_t* payload, int length,
                                   void* context);
    void feed(const uint8_t* data, size_t length, FrameFunction on_frame, void* context);

  private:
    enum class State { hunt, start, header, payload, crc, end };

    Event drop(Drop why);
    Event header_done();
    Event data_byte(uint8_t byte);
    void payload_done();

    State state_ = State::hunt;
    bool skip_runs_ = false;
    bool escaped_ = false;
    uint8_t header_bytes_[kSlipHeaderBytes] = {};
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
