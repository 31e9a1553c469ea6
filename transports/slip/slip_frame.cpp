#include "transports/slip/slip_frame.h"

#include <algorithm>
#include <cstring>

namespace {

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
                entries[k][i] = uint16_t((r >> 8) ^ entries[0][r & 0xFF]);
            }
        }
    }
};
constexpr SlicedCrcTable kSliced;

}  // namespace

uint16_t slip_crc_update(uint16_t crc, const uint8_t* data, size_t length) {
    const auto& t = kSliced.entries;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const uint8_t* d = data + i;
        const uint16_t r = uint16_t(crc ^ (d[0] | d[1] << 8));
        crc = uint16_t(t[7][r & 0xFF] ^ t[6][r >> 8] ^ t[5][d[2]] ^ t[4][d[3]] ^ t[3][d[4]] ^
                       t[2][d[5]] ^ t[1][d[6]] ^ t[0][d[7]]);
    }
    for (; i < length; ++i)
        crc = slip_crc_update(crc, data[i]);
    return crc;
}

uint16_t slip_crc_reverse(uint16_t crc) {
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
    uint16_t crc = slip_crc_update(slip_crc_init(), head, kSlipHeaderBytes);
    const size_t at = out.size();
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
        const uint8_t tail[kSlipCrcBytes] = {uint8_t(sent >> 8), uint8_t(sent)};
        o += slip_stuff(tail, kSlipCrcBytes, o);
    }
    *o++ = kSlipDelimiter;
    out.resize(size_t(o - out.data()));
}

void SlipFrameParser::reset() {
    state_ = State::hunt;
    escaped_ = false;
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
            return length() - got_ + (crc ? kSlipCrcBytes : 0) + 1;
        case State::crc:
            return kSlipCrcBytes - got_ + 1;
        case State::end:
            return 1;
    }
    return 1;
}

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
    destination_ = nullptr;
    payload_start_ = nullptr;
    got_ = 0;
    if (slip_hdr_length(header_) > 0) {
        state_ = State::payload;
    } else {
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
    got_ = 0;
}

// One unstuffed byte of the frame in progress.
SlipFrameParser::Event SlipFrameParser::data_byte(uint8_t byte) {
    switch (state_) {
        case State::header:
            header_bytes_[got_++] = byte;
            crc_ = slip_crc_update(crc_, byte);
            return got_ < kSlipHeaderBytes ? Event::none : header_done();
        case State::payload:
            if (got_ == 0) {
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
            if (!payload_start_)
                payload_start_ = own_payload_.data();
            reset();
            return Event::frame;
        case State::start:
            if (raw == kSlipDelimiter && skip_runs_)
                return Event::none;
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
            const size_t room = size_t(slip_hdr_length(header_) - got_);
            const size_t most = std::min(room, length - i);
            const size_t run = slip_plain_run(data + i, most);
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
        if (e == Event::frame)
            on_frame(header_, payload_start_, slip_hdr_length(header_), context);
    }
}
