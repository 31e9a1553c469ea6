/*
 * Builds and checks H5 frames on top of the shared SLIP frame helpers, and drives a
 * SlipFrameParser to cut received bytes into whole frames. Encoding packs an H5Header into one
 * header word and hands it with the payload to slip_frame_encode. h5_frame_ok checks an already
 * unstuffed frame in the order checksum, length, CRC. The decoder gives the parser a payload
 * buffer once a header is known, then rebuilds header and CRC into frame_ before calling the frame
 * function.
 */
#include "transports/h5/h5_frame.h"

#include <algorithm>

uint32_t h5_header_word(const H5Header& h) {
    uint32_t w = 0;
    w = slip_hdr_set_seq(w, h.seq);
    w = slip_hdr_set_ack(w, h.ack);
    w = slip_hdr_set_crc_present(w, h.crc);
    w = slip_hdr_set_reliable(w, h.reliable);
    w = slip_hdr_set_channel(w, h.type);
    w = slip_hdr_set_length(w, h.length);
    // The checksum is set after every field, because it is computed from the word that holds them.
    return slip_hdr_set_checksum(w);
}

void h5_header_bytes(const H5Header& h, uint8_t out[kH5HeaderBytes]) {
    const uint32_t w = h5_header_word(h);
    for (int i = 0; i < kH5HeaderBytes; ++i)
        out[i] = slip_hdr_byte(w, i);
}

H5Header h5_header_fields(const uint8_t b[kH5HeaderBytes]) {
    const uint32_t w = slip_hdr_from_bytes(b);
    H5Header h;
    h.seq = slip_hdr_seq(w);
    h.ack = slip_hdr_ack(w);
    h.crc = slip_hdr_crc_present(w);
    // The header word keeps an unreliable flag; reliable is its negation.
    h.reliable = !slip_hdr_unreliable(w);
    h.type = slip_hdr_channel(w);
    h.length = slip_hdr_length(w);
    return h;
}

bool h5_header_checksum_ok(const uint8_t b[kH5HeaderBytes]) {
    const uint32_t w = slip_hdr_from_bytes(b);
    return slip_hdr_checksum_of(w) == slip_hdr_checksum(w);
}

uint16_t h5_frame_crc(const uint8_t* data, int length) {
    return slip_crc_final(slip_crc_update(slip_crc_init(), data, static_cast<size_t>(length)));
}

void h5_encode_frame(const H5Header& header, const uint8_t* payload, std::vector<uint8_t>& out) {
    out.clear();
    slip_frame_encode(h5_header_word(header), payload, out);
}

bool h5_frame_ok(const uint8_t* frame, int n) {
    if (n < kH5HeaderBytes || !h5_header_checksum_ok(frame))
        return false;
    const H5Header h = h5_header_fields(frame);
    // The length must match exactly: a 4-byte payload with CRC needs 4 + 4 + 2 = 10 bytes, so one
    // byte more or less fails.
    if (n != kH5HeaderBytes + h.length + (h.crc ? kH5CrcBytes : 0))
        return false;
    if (!h.crc)
        return true;
    // The CRC covers header and payload, everything but its own two bytes, and is compared high
    // byte first.
    const uint16_t crc = h5_frame_crc(frame, n - kH5CrcBytes);
    return crc == ((frame[n - 2] << 8) | frame[n - 1]);
}

int H5FrameDecoder::wanted() const {
    // A reader always asks for at least one byte and never more than kReadLimit, even while a
    // 4000-byte payload is in progress.
    return std::clamp(parser_.wanted(), 1, kReadLimit);
}

H5FrameDecoder::State H5FrameDecoder::state() const {
    if (parser_.hunting())
        return hunting;
    if (parser_.between_frames())
        return after_delimiter;
    return parser_.escaped() ? after_escape : in_frame;
}

void H5FrameDecoder::consume(const uint8_t* data, int length) {
    size_t at = 0;
    const size_t n = length > 0 ? size_t(length) : 0;
    while (at < n) {
        SlipFrameParser::Event e;
        // push_some returns how many bytes it used and reports through e what that stretch ended
        // with, so the loop handles each header or frame before going on.
        at += parser_.push_some(data + at, n - at, &e);
        if (e == SlipFrameParser::Event::header) {
            // The payload lands behind the header, the CRC behind it: the
            // frame whole in one buffer.
            const uint32_t h = parser_.header();
            // Empty payloads never reach the place function; without a place, the payload goes
            // into frame_ right after the header's four bytes.
            uint8_t* place = place_ && slip_hdr_length(h) > 0 ? place_(h, context_) : nullptr;
            parser_.set_payload(place ? place : frame_ + kH5HeaderBytes);
        } else if (e == SlipFrameParser::Event::frame) {
            const uint32_t h = parser_.header();
            // The header bytes are rebuilt from the parsed word, since the parser keeps the header
            // only as that word.
            for (int i = 0; i < kH5HeaderBytes; ++i)
                frame_[i] = slip_hdr_byte(h, i);
            int end = kH5HeaderBytes + slip_hdr_length(h);
            if (slip_hdr_crc_present(h)) {
                frame_[end++] = uint8_t(parser_.received_crc() >> 8);
                frame_[end++] = uint8_t(parser_.received_crc());
            }
            function_(frame_, end, context_);
        }
    }
}
