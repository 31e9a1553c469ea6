/*
 * Splits a byte stream into H4 packets, one stage at a time. A type byte picks a row in the type
 * table, the row gives the header length and where in the header the payload length sits, and the
 * payload follows. Callers either use next_buffer() to learn where their next bytes go, then
 * consume() with the count, or hand whole buffers to feed(), which does both in a loop. A type
 * byte the configured side does not accept is dropped alone, and on_sync_lost_ runs once for each
 * unbroken run of such bytes. Each complete packet, header included, goes to on_packet_, and
 * parsing starts again at a type byte.
 */
#include "transports/devices/h4_parser.h"

#include <algorithm>
#include <cstring>

namespace {

// Commands go only from the host: one arriving means the stream is out of step.
constexpr H4Parser::TypeInfo kTypes[] = {
    {false, true, 3, 2, 1},  // 1 command
    {true, true, 4, 2, 2},   // 2 ACL data
    {true, true, 3, 2, 1},   // 3 SCO data
    {true, false, 2, 1, 1},  // 4 event
};

}  // namespace

// Rows are indexed by type - H4_COMMAND; a byte outside the command-to-event range has no row and
// gets nullptr.
const H4Parser::TypeInfo* H4Parser::type_info(uint8_t type) {
    if (type < H4_COMMAND || type > H4_EVENT)
        return nullptr;
    return &kTypes[type - H4_COMMAND];
}

// The host side checks one flag of the row and the other side checks the other; an unknown type is
// never accepted.
bool H4Parser::accepts(H4Side side, uint8_t type) {
    const TypeInfo* info = type_info(type);
    return info && (side == H4Side::host ? info->accepted : info->to_controller);
}

// Bytes still needed to finish the current stage. In the payload stage received_ counts the header
// too, so total_ - received_ is what is left of the whole packet.
int H4Parser::missing() const {
    switch (state_) {
        case State::type:
            return 1;
        case State::header:
            return header_length_ - received_;
        default:
            return total_ - received_;
    }
}

void H4Parser::reset() {
    packet_.clear();
    start_type();
}

void H4Parser::start_type() {
    state_ = State::type;
    want_ = 1;
}

// The header goes into scratch_, because the packet size is unknown until the header is complete.
// Payload bytes go into packet_ at received_, after the header that header_done() copied there.
uint8_t* H4Parser::next_buffer() {
    switch (state_) {
        case State::type:
            return &type_;
        case State::header:
            return scratch_ + received_;
        default:
            return packet_.data() + received_;
    }
}

// got is clamped to 0..want_, so a failed read (negative) or an overlong count cannot push
// received_ past the current stage.
void H4Parser::consume(int got) {
    if (got < 0)
        got = 0;
    if (got > want_)
        got = want_;
    switch (state_) {
        case State::type: {
            if (got != 1)
                return;  // no byte: read the type again
            const TypeInfo* info = type_info(type_);
            if (!accepts(side_, type_)) {
                // Skip it; the next byte is read as a type byte.
                if (!sync_lost_) {
                    sync_lost_ = true;
                    if (on_sync_lost_)
                        on_sync_lost_(context_);
                }
                return;
            }
            // Clearing the flag on an accepted type means the next run of bad bytes calls
            // on_sync_lost_ again.
            sync_lost_ = false;
            info_ = info;
            header_length_ = info->header;
            received_ = 0;
            state_ = State::header;
            want_ = header_length_;
            return;
        }
        case State::header:
            received_ += got;
            want_ = header_length_ - received_;
            if (want_ == 0)
                header_done();
            return;
        case State::payload:
            received_ += got;
            // Payload arrives in reads of at most kReadChunk bytes until received_ reaches total_.
            if (received_ < total_) {
                want_ = std::min(total_ - received_, kReadChunk);
                return;
            }
            break;
    }
    on_packet_(type_, packet_.data(), total_, context_);
    start_type();
}

// The payload length is read little-endian from the header: bytes 0x10, 0x01 give 0x0110 = 272, so
// total_ is the header length plus 272. A zero-length payload is delivered at once without a
// payload stage.
void H4Parser::header_done() {
    int payload = scratch_[info_->length_at];
    if (info_->length_size == 2)
        payload |= scratch_[info_->length_at + 1] << 8;
    total_ = header_length_ + payload;
    packet_.resize(static_cast<size_t>(total_));
    std::memcpy(packet_.data(), scratch_, static_cast<size_t>(header_length_));
    if (payload == 0) {
        on_packet_(type_, packet_.data(), total_, context_);
        start_type();
        return;
    }
    state_ = State::payload;
    // Header and first chunk together are one chunk.
    want_ = std::min(total_, kReadChunk) - received_;
}

// Each step copies at most want_ bytes into where the current stage expects them, then consume()
// moves to the next stage. One call can complete several packets, or stop partway through one.
void H4Parser::feed(const uint8_t* data, size_t length) {
    while (length > 0) {
        size_t n = std::min(length, static_cast<size_t>(want_));
        std::memcpy(next_buffer(), data, n);
        data += n;
        length -= n;
        consume(static_cast<int>(n));
    }
}
