#pragma once
// The bytes of a VXSP frame on the wire, under the names the VXSP engine
// uses: the shared SLIP frame (delimiters and escapes, the four-byte header
// word with its checksum and accessors, the CRC, the parser), plus what is
// VXSP's own: sixteen channels and the four link-establishment messages.
// No state and no I/O; see slip_frame.h for threads and failure.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transports/slip/slip_frame.h"

constexpr uint8_t kVxspDelimiter = kSlipDelimiter;
constexpr uint8_t kVxspEscape = kSlipEscape;
constexpr uint8_t kVxspEscapedDelimiter = kSlipEscapedDelimiter;
constexpr uint8_t kVxspEscapedEscape = kSlipEscapedEscape;

constexpr int kVxspChannels = 16;
constexpr int kVxspMaxPayload = kSlipMaxPayload;
constexpr int kVxspHeaderBytes = kSlipHeaderBytes;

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

// The header word's accessors.
inline constexpr auto& vxsp_hdr_seq = slip_hdr_seq;
inline constexpr auto& vxsp_hdr_set_seq = slip_hdr_set_seq;
inline constexpr auto& vxsp_hdr_ack = slip_hdr_ack;
inline constexpr auto& vxsp_hdr_set_ack = slip_hdr_set_ack;
inline constexpr auto& vxsp_hdr_crc_present = slip_hdr_crc_present;
inline constexpr auto& vxsp_hdr_set_crc_present = slip_hdr_set_crc_present;
inline constexpr auto& vxsp_hdr_unreliable = slip_hdr_unreliable;
inline constexpr auto& vxsp_hdr_set_reliable = slip_hdr_set_reliable;
inline constexpr auto& vxsp_hdr_channel = slip_hdr_channel;
inline constexpr auto& vxsp_hdr_set_channel = slip_hdr_set_channel;
inline constexpr auto& vxsp_hdr_length = slip_hdr_length;
inline constexpr auto& vxsp_hdr_length_of = slip_hdr_length_of;
inline constexpr auto& vxsp_hdr_set_length = slip_hdr_set_length;
inline constexpr auto& vxsp_hdr_checksum = slip_hdr_checksum;
inline constexpr auto& vxsp_hdr_checksum_of = slip_hdr_checksum_of;
inline constexpr auto& vxsp_hdr_set_checksum = slip_hdr_set_checksum;
inline constexpr auto& vxsp_hdr_byte = slip_hdr_byte;

// The CRC and the stuffing.
inline constexpr auto& vxsp_crc_init = slip_crc_init;
inline uint16_t vxsp_crc_update(uint16_t crc, uint8_t byte) {
    return slip_crc_update(crc, byte);
}
inline uint16_t vxsp_crc_update(uint16_t crc, const uint8_t* data, size_t length) {
    return slip_crc_update(crc, data, length);
}
inline constexpr auto& vxsp_crc_reverse = slip_crc_reverse;
inline constexpr auto& vxsp_crc_final = slip_crc_final;
inline constexpr auto& vxsp_slip_put_byte = slip_put_byte;
inline constexpr auto& vxsp_plain_run = slip_plain_run;
inline constexpr auto& vxsp_slip_get_byte = slip_get_byte;

// A whole frame, delimiters included: the header as given (the caller has set
// its checksum), the payload of the header's length, and the CRC when the
// header says so. Appends to out.
inline constexpr auto& vxsp_frame_encode = slip_frame_encode;

// Frames found one byte at a time, as the engine's receiver takes them: two
// delimiters in a row are one boundary, a third ends an empty frame.
using VxspFrameParser = SlipFrameParser;
