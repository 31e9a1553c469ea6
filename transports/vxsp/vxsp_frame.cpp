#include "transports/vxsp/vxsp_frame.h"

#include <cstring>

const uint8_t kVxspSync[kVxspLinkMessageBytes] = {0xDA, 0xDC, 0xED, 0xED};
const uint8_t kVxspSyncResponse[kVxspLinkMessageBytes] = {0xAC, 0xAF, 0xEF, 0xEE};
const uint8_t kVxspConf[kVxspLinkMessageBytes] = {0xAD, 0xEF, 0xAC, 0xED};
const uint8_t kVxspConfResponse[kVxspLinkMessageBytes] = {0xDE, 0xAD, 0xD0, 0xD0};

VxspLinkMessage vxsp_link_message(const uint8_t* payload, int length) {
    if (length != kVxspLinkMessageBytes)
        return VxspLinkMessage::none;
    struct Known {
        const uint8_t* bytes;
        VxspLinkMessage message;
    };
    static const Known kKnown[] = {{kVxspSync, VxspLinkMessage::sync},
                                   {kVxspSyncResponse, VxspLinkMessage::sync_response},
                                   {kVxspConf, VxspLinkMessage::conf},
                                   {kVxspConfResponse, VxspLinkMessage::conf_response}};
    for (const Known& k : kKnown) {
        if (std::memcmp(payload, k.bytes, kVxspLinkMessageBytes) == 0)
            return k.message;
    }
    return VxspLinkMessage::none;
}

namespace {

// The register's change for each 4-bit input under the reflected polynomial 0x8408.
constexpr uint16_t kCrcNibbles[16] = {0x0000, 0x1081, 0x2102, 0x3183, 0x4204, 0x5285,
                                      0x6306, 0x7387, 0x8408, 0x9489, 0xA50A, 0xB58B,
                                      0xC60C, 0xD68D, 0xE70E, 0xF78F};

}  // namespace

uint16_t vxsp_crc_update(uint16_t crc, uint8_t byte) {
    crc = uint16_t((crc >> 4) ^ kCrcNibbles[(crc ^ byte) & 0xF]);
    crc = uint16_t((crc >> 4) ^ kCrcNibbles[(crc ^ (byte >> 4)) & 0xF]);
    return crc;
}

uint16_t vxsp_crc_update(uint16_t crc, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i)
        crc = vxsp_crc_update(crc, data[i]);
    return crc;
}

uint16_t vxsp_crc_reverse(uint16_t crc) {
    uint16_t out = 0;
    for (int i = 0; i < 16; ++i) {
        out = uint16_t(out << 1 | (crc & 1));
        crc = uint16_t(crc >> 1);
    }
    return out;
}

void vxsp_frame_encode(uint32_t header, const uint8_t* payload, std::vector<uint8_t>& out) {
    uint8_t stuffed[2];
    auto put = [&](uint8_t b) {
        int n = vxsp_slip_put_byte(b, stuffed);
        out.insert(out.end(), stuffed, stuffed + n);
    };
    const bool with_crc = vxsp_hdr_crc_present(header);
    const uint16_t length = vxsp_hdr_length(header);
    uint16_t crc = vxsp_crc_init();
    out.push_back(kVxspDelimiter);
    for (int i = 0; i < kVxspHeaderBytes; ++i) {
        uint8_t b = vxsp_hdr_byte(header, i);
        crc = vxsp_crc_update(crc, b);
        put(b);
    }
    for (uint16_t i = 0; i < length; ++i) {
        if (with_crc)
            crc = vxsp_crc_update(crc, payload[i]);
        put(payload[i]);
    }
    if (with_crc) {
        uint16_t sent = vxsp_crc_final(crc);
        put(uint8_t(sent >> 8));
        put(uint8_t(sent));
    }
    out.push_back(kVxspDelimiter);
}

void VxspFrameParser::reset() {
    state_ = State::hunt;
    escaped_ = false;
    destination_ = nullptr;
}

VxspFrameParser::Event VxspFrameParser::drop(Drop why) {
    last_drop_ = why;
    ++drop_counts_[int(why)];
    reset();
    return Event::dropped;
}

// After the header or the payload: the CRC, or the closing delimiter.
VxspFrameParser::Event VxspFrameParser::begin_payload() {
    got_ = 0;
    if (vxsp_hdr_length(header_) > 0) {
        state_ = State::payload;
    } else {
        state_ = vxsp_hdr_crc_present(header_) ? State::crc : State::end;
    }
    return Event::none;
}

VxspFrameParser::Event VxspFrameParser::push(uint8_t raw) {
    switch (state_) {
        case State::hunt:
            if (raw == kVxspDelimiter)
                state_ = State::start;
            return Event::none;
        case State::end:
            if (raw != kVxspDelimiter)
                return drop(Drop::no_delimiter);
            if (!payload_start_)
                payload_start_ = own_payload_.data();
            reset();
            return Event::frame;
        case State::start:
            state_ = State::header;
            got_ = 0;
            escaped_ = false;
            crc_ = vxsp_crc_init();
            // The end of one frame and the start of the next.
            if (raw == kVxspDelimiter)
                return Event::none;
            break;
        default:
            break;
    }
    uint8_t byte = 0;
    switch (vxsp_slip_get_byte(escaped_, raw, byte)) {
        case VxspSlipByte::more:
            return Event::none;
        case VxspSlipByte::delimiter:
            return drop(Drop::cut_short);
        case VxspSlipByte::bad_escape:
            return drop(Drop::bad_escape);
        case VxspSlipByte::data:
            break;
    }
    switch (state_) {
        case State::header:
            header_bytes_[got_++] = byte;
            crc_ = vxsp_crc_update(crc_, byte);
            if (got_ < kVxspHeaderBytes)
                return Event::none;
            header_ = vxsp_hdr_from_bytes(header_bytes_);
            if (vxsp_hdr_checksum(header_) != vxsp_hdr_checksum_of(header_))
                return drop(Drop::checksum);
            destination_ = nullptr;
            payload_start_ = nullptr;
            begin_payload();
            return Event::header;
        case State::payload:
            if (got_ == 0) {
                if (!destination_) {
                    own_payload_.resize(vxsp_hdr_length(header_));
                    destination_ = own_payload_.data();
                }
                payload_start_ = destination_;
            }
            destination_[got_++] = byte;
            if (vxsp_hdr_crc_present(header_))
                crc_ = vxsp_crc_update(crc_, byte);
            if (got_ < vxsp_hdr_length(header_))
                return Event::none;
            got_ = 0;
            state_ = vxsp_hdr_crc_present(header_) ? State::crc : State::end;
            return Event::none;
        case State::crc: {
            received_crc_ = uint16_t(received_crc_ << 8 | byte);
            if (++got_ < 2)
                return Event::none;
            if (received_crc_ != vxsp_crc_final(crc_))
                return drop(Drop::crc);
            state_ = State::end;
            return Event::none;
        }
        default:
            return Event::none;
    }
}

void VxspFrameParser::feed(const uint8_t* data, size_t length, FrameFunction on_frame,
                           void* context) {
    for (size_t i = 0; i < length; ++i) {
        if (push(data[i]) == Event::frame)
            on_frame(header_, payload_start_, vxsp_hdr_length(header_), context);
    }
}
