#include "transports/h5/h5_frame.h"

#include <algorithm>

namespace {

// The reflected CRC-CCITT table (polynomial 0x8408), built at compile time.
constexpr auto kCrcTable = [] {
    struct {
        uint16_t v[256];
    } t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i);
        for (int b = 0; b < 8; ++b)
            r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0x8408) : static_cast<uint16_t>(r >> 1);
        t.v[i] = r;
    }
    return t;
}();

uint16_t reverse16(uint16_t v) {
    uint16_t r = 0;
    for (int i = 0; i < 16; ++i, v >>= 1)
        r = static_cast<uint16_t>((r << 1) | (v & 1));
    return r;
}

uint8_t checksum_of(const uint8_t* b) {
    return static_cast<uint8_t>(~(b[0] + b[1] + b[2]));
}

uint8_t* put_stuffed(uint8_t* out, uint8_t byte) {
    if (byte == kSlipDelimiter) {
        *out++ = kSlipEscape;
        *out++ = kSlipEscapedDelimiter;
    } else if (byte == kSlipEscape) {
        *out++ = kSlipEscape;
        *out++ = kSlipEscapedEscape;
    } else {
        *out++ = byte;
    }
    return out;
}

}  // namespace

void h5_header_bytes(const H5Header& h, uint8_t out[kH5HeaderBytes]) {
    out[0] = static_cast<uint8_t>((h.seq & 7) | ((h.ack & 7) << 3) | (h.crc ? 0x40 : 0) |
                                  (h.reliable ? 0x80 : 0));
    out[1] = static_cast<uint8_t>((h.type & 0x0F) | ((h.length & 0x0F) << 4));
    out[2] = static_cast<uint8_t>((h.length >> 4) & 0xFF);
    out[3] = checksum_of(out);
}

H5Header h5_header_fields(const uint8_t b[kH5HeaderBytes]) {
    H5Header h;
    h.seq = b[0] & 7;
    h.ack = (b[0] >> 3) & 7;
    h.crc = (b[0] & 0x40) != 0;
    h.reliable = (b[0] & 0x80) != 0;
    h.type = b[1] & 0x0F;
    h.length = (b[1] >> 4) | (b[2] << 4);
    return h;
}

bool h5_header_checksum_ok(const uint8_t b[kH5HeaderBytes]) {
    return checksum_of(b) == b[3];
}

uint16_t h5_frame_crc(const uint8_t* data, int length) {
    uint16_t r = 0xFFFF;
    for (int i = 0; i < length; ++i)
        r = static_cast<uint16_t>((r >> 8) ^ kCrcTable.v[(r ^ data[i]) & 0xFF]);
    return reverse16(r);
}

int h5_encode_frame(const H5Header& header, const uint8_t* payload, uint8_t* out) {
    uint8_t head[kH5HeaderBytes];
    h5_header_bytes(header, head);
    uint8_t* p = out;
    *p++ = kSlipDelimiter;
    for (uint8_t b : head)
        p = put_stuffed(p, b);
    for (int i = 0; i < header.length; ++i)
        p = put_stuffed(p, payload[i]);
    if (header.crc) {
        uint16_t r = 0xFFFF;
        for (uint8_t b : head)
            r = static_cast<uint16_t>((r >> 8) ^ kCrcTable.v[(r ^ b) & 0xFF]);
        for (int i = 0; i < header.length; ++i)
            r = static_cast<uint16_t>((r >> 8) ^ kCrcTable.v[(r ^ payload[i]) & 0xFF]);
        const uint16_t crc = reverse16(r);
        p = put_stuffed(p, static_cast<uint8_t>(crc >> 8));
        p = put_stuffed(p, static_cast<uint8_t>(crc & 0xFF));
    }
    *p++ = kSlipDelimiter;
    return static_cast<int>(p - out);
}

bool h5_frame_ok(const uint8_t* frame, int n) {
    if (n < kH5HeaderBytes || !h5_header_checksum_ok(frame))
        return false;
    const H5Header h = h5_header_fields(frame);
    if (n != kH5HeaderBytes + h.length + (h.crc ? kH5CrcBytes : 0))
        return false;
    if (!h.crc)
        return true;
    const uint16_t crc = h5_frame_crc(frame, n - kH5CrcBytes);
    return crc == ((frame[n - 2] << 8) | frame[n - 1]);
}

void H5FrameDecoder::reset() {
    state_ = hunting;
    frame_end_ = 0;
    expected_length_ = -1;
    bytes_needed_ = 6;
}

void H5FrameDecoder::drop() {
    state_ = hunting;
    expected_length_ = -1;
    bytes_needed_ = 6;
}

void H5FrameDecoder::consume(const uint8_t* data, int length) {
    for (int i = 0; i < length; ++i) {
        uint8_t b = data[i];
        if (state_ == hunting) {
            if (b == kSlipDelimiter)
                state_ = after_delimiter;
            continue;
        }
        if (state_ == after_delimiter) {
            if (b == kSlipDelimiter)
                continue;
            frame_end_ = 0;
            expected_length_ = -1;
            state_ = in_frame;
        }
        if (state_ == in_frame) {
            if (b == kSlipDelimiter) {
                const int n = frame_end_;
                drop();
                function_(frame_, n, context_);
                continue;
            }
            if (b == kSlipEscape) {
                state_ = after_escape;
                continue;
            }
        } else {  // after_escape
            if (b != kSlipEscapedDelimiter && b != kSlipEscapedEscape) {
                drop();
                continue;
            }
            b = b == kSlipEscapedDelimiter ? kSlipDelimiter : kSlipEscape;
            state_ = in_frame;
        }
        if (frame_end_ == kH5MaxFrame) {
            // Too long for any frame: drop it with the rest of this read.
            drop();
            return;
        }
        frame_[frame_end_++] = b;
    }
    // Size the next read for what the frame in progress still needs.
    if (state_ == hunting) {
        bytes_needed_ = 6;
    } else if (state_ == after_delimiter) {
        bytes_needed_ = 5;
    } else if (frame_end_ < kH5HeaderBytes) {
        bytes_needed_ = kH5HeaderBytes - frame_end_;
    } else {
        if (expected_length_ < 0) {
            if (!h5_header_checksum_ok(frame_)) {
                drop();
                return;
            }
            const H5Header h = h5_header_fields(frame_);
            expected_length_ = kH5HeaderBytes + h.length + (h.crc ? kH5CrcBytes : 0) + 1;
        }
        bytes_needed_ = std::clamp(expected_length_ - frame_end_, 1, kReadLimit);
    }
}
