#pragma once
// Test support: the far end of a socket pair, speaking H5 frames by hand. The
// test writes frames it built and reads back whole unstuffed frames.
#include <poll.h>
#include <sys/socket.h>

#include <deque>
#include <vector>

#include "transports/devices/testing/socket_peer.h"
#include "transports/h5/h5_frame.h"
#include "transports/h5/h5_stack.h"

namespace h5_testing {

using Bytes = std::vector<uint8_t>;

inline Bytes frame_bytes(const H5Header& h, const Bytes& payload) {
    Bytes out;
    h5_encode_frame(h, payload.data(), out);
    return out;
}

inline H5Header make_header(int seq, int ack, bool crc, bool reliable, int type, size_t length) {
    H5Header h;
    h.seq = seq;
    h.ack = ack;
    h.crc = crc;
    h.reliable = reliable;
    h.type = type;
    h.length = static_cast<int>(length);
    return h;
}

inline Bytes link_payload(H5LinkMessage m) {
    return {kH5LinkMessageBytes[m][0], kH5LinkMessageBytes[m][1]};
}

// A link-control frame as a stack sends it: unreliable, no CRC.
inline Bytes link_frame(const Bytes& payload, int ack = 0) {
    return frame_bytes(make_header(0, ack, false, false, kH5TypeLink, payload.size()), payload);
}
inline Bytes link_frame(H5LinkMessage m, int ack = 0) {
    return link_frame(link_payload(m), ack);
}

// One received frame, unstuffed.
struct Frame {
    H5Header header;
    Bytes payload;
    bool sound = false;
    Bytes raw;  // unstuffed: header, payload, CRC
    bool is_link(H5LinkMessage m) const {
        return header.type == kH5TypeLink && payload.size() >= 2 &&
               payload[0] == kH5LinkMessageBytes[m][0] && payload[1] == kH5LinkMessageBytes[m][1];
    }
    // A sound frame that only acknowledges: unreliable, no payload.
    bool is_bare_ack() const {
        return sound && header.type == kH5TypeAck && !header.reliable && payload.empty();
    }
};

// A frame as the decoder hands it over (n bytes at f); the payload only when
// the frame is sound.
inline Frame decoded_frame(const uint8_t* f, int n) {
    Frame frame{H5Header{}, {}, h5_frame_ok(f, n), Bytes(f, f + n)};
    if (n >= kH5HeaderBytes) {
        frame.header = h5_header_fields(f);
        if (frame.sound)
            frame.payload.assign(f + kH5HeaderBytes, f + kH5HeaderBytes + frame.header.length);
    }
    return frame;
}

class FramePeer {
  public:
    FramePeer() : decoder(&FramePeer::on_frame, this) {}
    FramePeer(const FramePeer&) = delete;
    FramePeer& operator=(const FramePeer&) = delete;

    // The near end, for the stack's byte stream. Once only.
    FdDevice* device() { return socket.device(); }
    void send(const Bytes& wire) { socket.send(wire); }

    // The next frame the stack sent, waiting up to about five seconds; a
    // frame with a zero-length header when none came.
    Frame next(int limit_ms = 5000) {
        for (int i = 0; i <= limit_ms / 10 && frames.empty(); ++i)
            pump(10);
        if (frames.empty())
            return Frame{H5Header{}, {}, false, {}};
        Frame f = frames.front();
        frames.pop_front();
        return f;
    }
    // The next frame that is not a bare acknowledgement.
    Frame next_non_ack(int limit_ms = 5000) {
        for (;;) {
            Frame f = next(limit_ms);
            if (!f.is_bare_ack())
                return f;
        }
    }
    // Frames that arrived by now, without waiting.
    std::vector<Frame> take_ready() {
        pump(0);
        std::vector<Frame> out(frames.begin(), frames.end());
        frames.clear();
        return out;
    }
    void hang_up() { socket.hang_up(); }
    // Whether the stack has written bytes that this end has not read yet.
    bool bytes_waiting() {
        uint8_t byte;
        return recv(socket.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 1;
    }

  private:
    void pump(int wait_ms) {
        pollfd p{socket.fd(), POLLIN, 0};
        poll(&p, 1, wait_ms);
        uint8_t buf[8192];
        for (;;) {
            ssize_t n = recv(socket.fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return;
            decoder.consume(buf, static_cast<int>(n));
        }
    }
    static void on_frame(const uint8_t* f, int n, void* c) {
        static_cast<FramePeer*>(c)->frames.push_back(decoded_frame(f, n));
    }

    transports_testing::SocketPeer socket;
    H5FrameDecoder decoder;
    std::deque<Frame> frames;
};

}  // namespace h5_testing
