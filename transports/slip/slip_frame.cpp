/*
 * Builds and takes apart the stuffed, delimited frames that the header describes, with a CRC that
 * runs eight bytes a step from precomputed tables. The encoders stuff the header, payload and CRC
 * tail into a worst-case-sized span of the output vector, then shrink it. The prepared path stuffs
 * a payload once and later joins its CRC share to the header's register by shifting. The parser is
 * a state machine running from hunt through start, header, payload and crc to end. push handles
 * one raw byte; push_some adds a bulk copy for plain payload runs and stops at each event, so a
 * caller can call set_payload after header; feed drives push_some and calls back on each frame. A
 * failed check goes through drop, which counts the reason and returns the parser to hunt.
 */
#include "transports/slip/slip_frame.h"

#include <algorithm>
#include <cstring>

namespace {

// Bit-reversal of each byte value, built at compile time; slip_crc_reverse uses it to reverse and
// swap the two register bytes.
struct ReverseTable {
    uint8_t entries[256];
    constexpr ReverseTable() : entries() {
        for (int i = 0; i < 256; ++i) {
            uint8_t r = 0;
            for (int bit = 0; bit < 8; ++bit)
                r = uint8_t(r | ((i >> bit) & 1) << (7 - bit));
            entries[i] = r;
        }
    }
};
constexpr ReverseTable kReverse;

}  // namespace

namespace {

// Eight bytes a step: entries[k][x] is byte x's effect on the register
// followed by k zero bytes.
struct SlicedCrcTable {
    uint16_t entries[8][256];
    constexpr SlicedCrcTable() : entries() {
        for (int i = 0; i < 256; ++i)
            entries[0][i] = kSlipCrcTable.entries[i];
        for (int k = 1; k < 8; ++k) {
            for (int i = 0; i < 256; ++i) {
                const uint16_t r = entries[k - 1][i];
                // Pushes the previous row's effect through one more zero byte, so row k is row k-1
                // followed by a zero byte.
                entries[k][i] = uint16_t((r >> 8) ^ entries[0][r & 0xFF]);
            }
        }
    }
};
constexpr SlicedCrcTable kSliced;

}  // namespace

namespace {

inline uint16_t crc_step8(uint16_t crc, const uint8_t* d) {
    const auto& t = kSliced.entries;
    // The first two data bytes fold into the register directly. The low register byte then passes
    // through seven more bytes and the high one through six, hence rows 7 and 6, while data bytes
    // 2 to 7 meet rows 5 to 0.
    const uint16_t r = uint16_t(crc ^ (d[0] | d[1] << 8));
    return uint16_t(t[7][r & 0xFF] ^ t[6][r >> 8] ^ t[5][d[2]] ^ t[4][d[3]] ^ t[3][d[4]] ^
                    t[2][d[5]] ^ t[1][d[6]] ^ t[0][d[7]]);
}

uint16_t crc_one_lane(uint16_t crc, const uint8_t* data, size_t length) {
    size_t i = 0;
    // Whole eight-byte steps first, then at most seven bytes one at a time.
    for (; i + 8 <= length; i += 8)
        crc = crc_step8(crc, data + i);
    for (; i < length; ++i)
        crc = slip_crc_update(crc, data[i]);
    return crc;
}

// Below this a single lane is as quick.
constexpr size_t kLanesFrom = 192;

}  // namespace

// Each step waits for the register of the one before, so one lane leaves the
// core mostly idle. Three thirds are taken side by side, each from 0 but the
// first, and joined by shifting: the same register, about twice as fast.
uint16_t slip_crc_update(uint16_t crc, const uint8_t* data, size_t length) {
    if (length < kLanesFrom)
        return crc_one_lane(crc, data, length);
    // Each third is a multiple of eight, so the lanes run whole steps, and the last lane also
    // takes the remainder. For 200 bytes, third is 64, the lanes start at 0, 64 and 128, and the
    // last lane finishes its 8 leftover bytes one at a time.
    const size_t third = length / 3 & ~size_t(7);
    const uint8_t* b = data + third;
    const uint8_t* c = data + 2 * third;
    // Only the first lane starts from the caller's register; the others take their share from
    // zero, which the linearity of the register allows.
    uint16_t ra = crc, rb = 0, rc = 0;
    for (size_t i = 0; i < third; i += 8) {
        ra = crc_step8(ra, data + i);
        rb = crc_step8(rb, b + i);
        rc = crc_step8(rc, c + i);
    }
    rc = crc_one_lane(rc, c + third, length - 3 * third);
    // In the 200-byte case, lane a is shifted over the 64 bytes of lane b and joined with it, then
    // that pair is shifted over the 72 bytes of lane c and joined with it.
    return uint16_t(slip_crc_shift(uint16_t(slip_crc_shift(ra, third) ^ rb), length - 2 * third) ^
                    rc);
}

namespace {

// shift[k][j]: what bit j of the register becomes over 2^k zero bytes. A
// register over n zero bytes is then a few table columns XORed, one step per
// set bit of n, in place of n table steps.
struct CrcShiftTable {
    static constexpr int kSteps = 16;
    // Row k holds, for each register bit, that bit's image after 2^k zero bytes; sixteen rows
    // cover lengths below 65536.
    uint16_t shift[kSteps][16];

    // Applies a row as a 16-by-16 bit matrix: the XOR of the columns chosen by the set bits of v.
    static constexpr uint16_t apply(const uint16_t (&m)[16], uint16_t v) {
        uint16_t r = 0;
        for (int j = 0; j < 16; ++j) {
            if (v >> j & 1)
                r = uint16_t(r ^ m[j]);
        }
        return r;
    }

    constexpr CrcShiftTable() : shift() {
        for (int j = 0; j < 16; ++j) {
            const uint16_t r = uint16_t(1u << j);
            // One zero byte moves bit j as a single table step would.
            shift[0][j] = uint16_t((r >> 8) ^ kSlipCrcTable.entries[r & 0xFF]);
        }
        // Squaring: two passes of 2^(k-1) zero bytes make 2^k.
        for (int k = 1; k < kSteps; ++k) {
            for (int j = 0; j < 16; ++j)
                shift[k][j] = apply(shift[k - 1], shift[k - 1][j]);
        }
    }
};
constexpr CrcShiftTable kShift;

}  // namespace

uint16_t slip_crc_shift(uint16_t crc, size_t length) {
    // Walks the set bits of length from the lowest; for 72 (64 + 8), rows 3 and 6 are applied. The
    // rows are powers of one map, so their order does not matter.
    for (int k = 0; length != 0; ++k, length >>= 1) {
        // By now length has been shifted right sixteen times, so what is left counts units of
        // 65536 zero bytes.
        if (k == CrcShiftTable::kSteps) {
            // Beyond any frame: the rest a byte at a time.
            for (size_t i = 0; i < (length << CrcShiftTable::kSteps); ++i)
                crc = slip_crc_update(crc, uint8_t(0));
            return crc;
        }
        if (length & 1)
            crc = CrcShiftTable::apply(kShift.shift[k], crc);
    }
    return crc;
}

uint16_t slip_crc_reverse(uint16_t crc) {
    // Reverses all sixteen bits: the low byte, reversed, becomes the high byte, and the high byte,
    // reversed, becomes the low byte.
    return uint16_t(kReverse.entries[crc & 0xFF] << 8 | kReverse.entries[crc >> 8]);
}

size_t slip_stuff(const uint8_t* in, size_t length, uint8_t* out) {
    uint8_t* o = out;
    size_t i = 0;
    while (i < length) {
        // Runs without a byte to stuff go in one copy.
        const size_t run = slip_plain_run(in + i, length - i);
        std::memcpy(o, in + i, run);
        o += run;
        i += run;
        // The run stopped at a delimiter or escape, which takes two output bytes.
        if (i < length)
            o += slip_put_byte(in[i++], o);
    }
    return size_t(o - out);
}

void slip_frame_encode(uint32_t header, const uint8_t* payload, std::vector<uint8_t>& out) {
    const bool with_crc = slip_hdr_crc_present(header);
    const uint16_t length = slip_hdr_length(header);
    uint8_t head[kSlipHeaderBytes];
    for (int i = 0; i < kSlipHeaderBytes; ++i)
        head[i] = slip_hdr_byte(header, i);
    // The header register is taken even without a CRC; it is used only when the header asks for
    // one.
    uint16_t crc = slip_crc_update(slip_crc_init(), head, kSlipHeaderBytes);
    const size_t at = out.size();
    // Worst case is both delimiters plus every byte doubled. For a 10-byte payload with CRC that
    // is 2 + 2 * 16 = 34 bytes, shrunk at the end to what was written.
    out.resize(at + 2 + 2 * (kSlipHeaderBytes + size_t(length) + kSlipCrcBytes));
    uint8_t* o = out.data() + at;
    *o++ = kSlipDelimiter;
    o += slip_stuff(head, kSlipHeaderBytes, o);
    if (length > 0) {
        if (with_crc)
            crc = slip_crc_update(crc, payload, length);
        o += slip_stuff(payload, length, o);
    }
    if (with_crc) {
        const uint16_t sent = slip_crc_final(crc);
        // The final value goes high byte first and is stuffed like the rest, since either byte may
        // be C0 or DB.
        const uint8_t tail[kSlipCrcBytes] = {uint8_t(sent >> 8), uint8_t(sent)};
        o += slip_stuff(tail, kSlipCrcBytes, o);
    }
    *o++ = kSlipDelimiter;
    out.resize(size_t(o - out.data()));
}

void slip_prepare_payload(const uint8_t* payload, uint16_t length, bool with_crc_share,
                          SlipPreparedPayload& out) {
    out.length = length;
    // Sized for every byte doubled, then shrunk to the stuffed length.
    out.stuffed.resize(2 * size_t(length));
    out.stuffed.resize(slip_stuff(payload, length, out.stuffed.data()));
    out.has_crc_share = with_crc_share;
    // Taken from 0, not the start value, so that slip_crc_shift can later join it to any header's
    // register.
    out.crc_share = with_crc_share ? slip_crc_update(0, payload, length) : 0;
}

void slip_frame_encode_prepared(uint32_t header, const SlipPreparedPayload& payload,
                                std::vector<uint8_t>& out) {
    const bool with_crc = slip_hdr_crc_present(header);
    uint8_t head[kSlipHeaderBytes];
    for (int i = 0; i < kSlipHeaderBytes; ++i)
        head[i] = slip_hdr_byte(header, i);
    const size_t at = out.size();
    // The stuffed payload is already final; only the header and the CRC tail can double.
    out.resize(at + 2 + 2 * (kSlipHeaderBytes + kSlipCrcBytes) + payload.stuffed.size());
    uint8_t* o = out.data() + at;
    *o++ = kSlipDelimiter;
    o += slip_stuff(head, kSlipHeaderBytes, o);
    if (!payload.stuffed.empty()) {
        std::memcpy(o, payload.stuffed.data(), payload.stuffed.size());
        o += payload.stuffed.size();
    }
    if (with_crc) {
        const uint16_t over_header = slip_crc_update(slip_crc_init(), head, kSlipHeaderBytes);
        // Carries the header register past the payload's length and XORs in the payload's share,
        // reaching the register that slip_frame_encode reaches byte by byte.
        const uint16_t crc =
            uint16_t(slip_crc_shift(over_header, payload.length) ^ payload.crc_share);
        const uint16_t sent = slip_crc_final(crc);
        const uint8_t tail[kSlipCrcBytes] = {uint8_t(sent >> 8), uint8_t(sent)};
        o += slip_stuff(tail, kSlipCrcBytes, o);
    }
    *o++ = kSlipDelimiter;
    out.resize(size_t(o - out.data()));
}

// got_, header_ and payload_start_ are left as they are, so header() and payload() still answer
// after a frame has ended in reset.
void SlipFrameParser::reset() {
    state_ = State::hunt;
    escaped_ = false;
    // A destination given with set_payload serves one frame only.
    destination_ = nullptr;
}

int SlipFrameParser::wanted() const {
    const bool crc = slip_hdr_crc_present(header_);
    switch (state_) {
        case State::hunt:
            return 2 + kSlipHeaderBytes;
        case State::start:
            return 1 + kSlipHeaderBytes;
        case State::header:
            return kSlipHeaderBytes - got_;
        case State::payload:
            // Counts the rest of the payload, the CRC if any, and the closing delimiter. A 10-byte
            // payload with CRC and 4 bytes in needs 6 + 2 + 1 = 9.
            return length() - got_ + (crc ? kSlipCrcBytes : 0) + 1;
        case State::crc:
            return kSlipCrcBytes - got_ + 1;
        case State::end:
            return 1;
    }
    return 1;
}

// Each drop returns the parser to hunt, so the bytes of the failed frame are lost and the next
// frame needs a delimiter first.
SlipFrameParser::Event SlipFrameParser::drop(Drop why) {
    last_drop_ = why;
    ++drop_counts_[int(why)];
    reset();
    return Event::dropped;
}

SlipFrameParser::Event SlipFrameParser::header_done() {
    header_ = slip_hdr_from_bytes(header_bytes_);
    if (slip_hdr_checksum(header_) != slip_hdr_checksum_of(header_))
        return drop(Drop::checksum);
    // Cleared before header is returned, so that a set_payload the caller makes in answer applies
    // to this frame.
    destination_ = nullptr;
    payload_start_ = nullptr;
    got_ = 0;
    if (slip_hdr_length(header_) > 0) {
        state_ = State::payload;
    } else {
        // An empty payload goes straight to the CRC bytes or to the closing delimiter.
        state_ = slip_hdr_crc_present(header_) ? State::crc : State::end;
    }
    return Event::header;
}

// The payload is whole where it was put: the CRC takes it in one call, far
// cheaper than in the pieces the bytes came in.
void SlipFrameParser::payload_done() {
    if (slip_hdr_crc_present(header_)) {
        crc_ = slip_crc_update(crc_, payload_start_, slip_hdr_length(header_));
        state_ = State::crc;
    } else {
        state_ = State::end;
    }
    // From here got_ counts CRC bytes.
    got_ = 0;
}

// One unstuffed byte of the frame in progress.
SlipFrameParser::Event SlipFrameParser::data_byte(uint8_t byte) {
    switch (state_) {
        case State::header:
            // Header bytes enter the register one at a time; payload_done later takes the whole
            // payload in one call.
            header_bytes_[got_++] = byte;
            crc_ = slip_crc_update(crc_, byte);
            return got_ < kSlipHeaderBytes ? Event::none : header_done();
        case State::payload:
            if (got_ == 0) {
                // If no place was set after the header event, the parser's own buffer, resized to
                // this frame's length, takes the payload.
                if (!destination_) {
                    own_payload_.resize(slip_hdr_length(header_));
                    destination_ = own_payload_.data();
                }
                payload_start_ = destination_;
            }
            destination_[got_++] = byte;
            if (got_ == slip_hdr_length(header_))
                payload_done();
            return Event::none;
        case State::crc:
            // Two shifts of eight push out any earlier frame's value, so received_crc_ needs no
            // reset; the first byte ends up as the high byte.
            received_crc_ = uint16_t(received_crc_ << 8 | byte);
            if (++got_ < kSlipCrcBytes)
                return Event::none;
            if (received_crc_ != slip_crc_final(crc_))
                return drop(Drop::crc);
            state_ = State::end;
            return Event::none;
        default:
            return Event::none;
    }
}

SlipFrameParser::Event SlipFrameParser::push(uint8_t raw) {
    switch (state_) {
        case State::hunt:
            if (raw == kSlipDelimiter)
                state_ = State::start;
            return Event::none;
        case State::end:
            if (raw != kSlipDelimiter)
                return drop(Drop::no_delimiter);
            // A frame with no payload never set payload_start_, so it is pointed at the parser's
            // buffer instead.
            if (!payload_start_)
                payload_start_ = own_payload_.data();
            // reset keeps header_ and payload_start_, which the reader of the frame event still
            // needs.
            reset();
            return Event::frame;
        case State::start:
            // With skip runs, further delimiters keep the parser in start. Without them, a
            // delimiter here begins the header state, and one more delimiter then cuts the empty
            // frame short.
            if (raw == kSlipDelimiter && skip_runs_)
                return Event::none;
            // Any byte but a delimiter is the first header byte and goes on to be unstuffed below.
            state_ = State::header;
            got_ = 0;
            escaped_ = false;
            crc_ = slip_crc_init();
            // The end of one frame and the start of the next.
            if (raw == kSlipDelimiter)
                return Event::none;
            break;
        default:
            break;
    }
    uint8_t byte = 0;
    switch (slip_get_byte(escaped_, raw, byte)) {
        case SlipByte::more:
            return Event::none;
        case SlipByte::delimiter:
            // A delimiter inside a frame before its end.
            return drop(Drop::cut_short);
        case SlipByte::bad_escape:
            return drop(Drop::bad_escape);
        case SlipByte::data:
            break;
    }
    return data_byte(byte);
}

size_t SlipFrameParser::push_some(const uint8_t* data, size_t length, Event* event) {
    size_t i = 0;
    while (i < length) {
        // Payload bytes that need no unstuffing go in one copy.
        if (state_ == State::payload && got_ > 0 && !escaped_) {
            // The copy must stop at the payload's end, so no CRC byte or delimiter is taken as
            // payload. The fast path waits for got_ > 0, because the first byte goes through
            // data_byte to pick the destination, and it also waits for no pending escape.
            const size_t room = size_t(slip_hdr_length(header_) - got_);
            const size_t most = std::min(room, length - i);
            const size_t run = slip_plain_run(data + i, most);
            // A run of 0 means the next byte is C0 or DB and must go through push.
            if (run > 0) {
                std::memcpy(destination_ + got_, data + i, run);
                got_ += int(run);
                i += run;
                if (got_ == slip_hdr_length(header_))
                    payload_done();
                continue;
            }
        }
        const Event e = push(data[i++]);
        // Stops at header too, so the caller can set the payload's place before any payload byte
        // is stored.
        if (e != Event::none) {
            *event = e;
            return i;
        }
    }
    *event = Event::none;
    return i;
}

void SlipFrameParser::feed(const uint8_t* data, size_t length, FrameFunction on_frame,
                           void* context) {
    size_t at = 0;
    while (at < length) {
        Event e;
        at += push_some(data + at, length - at, &e);
        // Header and dropped events are passed over, so payloads land in the parser's buffer;
        // header_ and payload_start_ still hold the finished frame here.
        if (e == Event::frame)
            on_frame(header_, payload_start_, slip_hdr_length(header_), context);
    }
}
