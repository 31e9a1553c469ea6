#include "transports/h5/h5_frame.h"

#include <algorithm>

#include "transports/vxsp/vxsp_frame.h"

uint32_t h5_header_word(const H5Header& h) {
    uint32_t w = 0;
    w = vxsp_hdr_set_seq(w, h.seq);
    w = vxsp_hdr_set_ack(w, h.ack);
    w = vxsp_hdr_set_crc_present(w, h.crc);
    w = vxsp_hdr_set_reliable(w, h.reliable);
    w = vxsp_hdr_set_channel(w, h.type);
    w = vxsp_hdr_set_length(w, h.length);
    return vxsp_hdr_set_checksum(w);
}

void h5_header_bytes(const H5Header& h, uint8_t out[kH5HeaderBytes]) {
    const uint32_t w = h5_header_word(h);
    for (int i = 0; i < kH5HeaderBytes; ++i)
        out[i] = vxsp_hdr_byte(w, i);
}

H5Header h5_header_fields(const uint8_t b[kH5HeaderBytes]) {
    const uint32_t w = vxsp_hdr_from_bytes(b);
    H5Header h;
    h.seq = vxsp_hdr_seq(w);
    h.ack = vxsp_hdr_ack(w);
    h.crc = vxsp_hdr_crc_present(w);
    h.reliable = !vxsp_hdr_unreliable(w);
    h.type = vxsp_hdr_channel(w);
    h.length = vxsp_hdr_length(w);
    return h;
}

bool h5_header_checksum_ok(const uint8_t b[kH5HeaderBytes]) {
    const uint32_t w = vxsp_hdr_from_bytes(b);
    return vxsp_hdr_checksum_of(w) == vxsp_hdr_checksum(w);
}

uint16_t h5_frame_crc(const uint8_t* data, int length) {
    return vxsp_crc_final(vxsp_crc_update(vxsp_crc_init(), data, static_cast<size_t>(length)));
}

void h5_encode_frame(const H5Header& header, const uint8_t* payload, std::vector<uint8_t>& out) {
    out.clear();
    vxsp_frame_encode(h5_header_word(header), payload, out);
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
        const uint8_t raw = data[i];
        if (state_ == hunting) {
            if (raw == kVxspDelimiter)
                state_ = after_delimiter;
            continue;
        }
        if (state_ == after_delimiter) {
            if (raw == kVxspDelimiter)
                continue;
            frame_end_ = 0;
            expected_length_ = -1;
            state_ = in_frame;
        }
        bool escaped = state_ == after_escape;
        uint8_t b = 0;
        switch (vxsp_slip_get_byte(escaped, raw, b)) {
            case VxspSlipByte::delimiter: {
                const int n = frame_end_;
                drop();
                function_(frame_, n, context_);
                continue;
            }
            case VxspSlipByte::more:
                state_ = after_escape;
                continue;
            case VxspSlipByte::bad_escape:
                drop();
                continue;
            case VxspSlipByte::data:
                state_ = in_frame;
                break;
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
