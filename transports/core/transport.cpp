/*
 * Implements the behaviour every transport shares: it registers for the sink's room callback for
 * the transport's lifetime, hands received packets and codes upwards, and makes send_and_wait
 * callers take turns. It also runs the vendor-command tunnel. Packets on a channel the link cannot
 * carry go out as HCI-channel commands of at most 254 payload bytes, each with a descriptor
 * holding the channel and first/last flags. Incoming tunnel events are collected in a reassembly
 * buffer per channel and delivered when the last fragment arrives.
 */
#include "transports/core/transport.h"

#include <algorithm>

Transport::Transport(const char* name, bool tunnel, TransportSinks* sinks)
    : name_(name),
      packet_sink_(sinks ? sinks->packets : nullptr),
      status_sink_(sinks ? sinks->status : nullptr),
      sent_node_(&sent_signal_),
      tunnel_(tunnel) {
    // The callback takes this transport as its context and is removed again in the destructor.
    if (packet_sink_)
        packet_sink_->set_room_callback(&Transport::room_again, this);
}

Transport::~Transport() {
    if (packet_sink_)
        packet_sink_->set_room_callback(nullptr, nullptr);
}

void Transport::room_again(void* context) {
    static_cast<Transport*>(context)->on_receive_room();
}

bool Transport::length_unsuitable(const Pdu&) {
    return false;
}
bool Transport::set_sleep(bool) {
    return false;
}
bool Transport::has_capability(int) {
    return false;
}
bool Transport::set_sco_rate(int) {
    return false;
}

// The lock makes concurrent callers take turns, so a second caller waits until the first one's
// packet has gone or its time-out has passed. Lowering the node before sending discards a raise
// left by an earlier plain send, so only this packet's raise_sent ends the wait. A negative
// time-out counts as zero.
void Transport::send_and_wait(const Pdu& packet, int timeout_ms) {
    CriticalSectionGuard guard(lock_);
    sent_signal_.Lower(&sent_node_);
    send(packet);
    sent_signal_.Wait(static_cast<uint32_t>(std::max(timeout_ms, 0)));
}

void Transport::deliver(int channel, const uint8_t* data, int length) {
    if (length < 0 || (!data && length > 0))
        return;
    // With the tunnel on, every HCI-channel packet is checked for tunnel events, and a reassembled
    // channel-5 message comes back through here and is checked again.
    if (tunnel_ && channel == PDU_CHANNEL_HCI) {
        tunnel_receive(data, length);
    } else if (packet_sink_) {
        packet_sink_->receive(channel, data, length);
    }
}

void Transport::report_status(int code) {
    if (status_sink_)
        status_sink_->on_status(code);
}

void Transport::tunnel_send(const Pdu& packet) {
    if (!tunnel_)
        return;
    // The descriptor holds six bits of channel; a wider number would arrive on
    // another channel, so such packets are not sent.
    const int channel = packet.channel();
    if (channel < 0 || channel >= kTransportChannels)
        return;
    const uint32_t size = packet.size();
    uint32_t p = 0;
    // Example: 300 bytes on channel 2 give a 254-byte slice with length byte 0xFF and descriptor
    // 0x42, then a 46-byte slice with 0x2F and 0x82. A zero-size packet sends nothing.
    while (p < size) {
        uint32_t n = std::min<uint32_t>(size - p, kTunnelMaxPayload);
        for (;;) {
            uint8_t descriptor = static_cast<uint8_t>(channel);
            if (p == 0)
                descriptor |= kTunnelFirst;
            if (p + n == size)
                descriptor |= kTunnelLast;
            Pdu fragment(PDU_CHANNEL_HCI, n + 4);
            fragment.set_u16(0, kTunnelOpcode);
            fragment.set_u8(2, n + 1);
            fragment.set_u8(3, descriptor);
            packet.copy_out(fragment.ptr(4), p, n);
            // A refused fragment is rebuilt one byte shorter and its flags are worked out again,
            // so a slice that now stops before the end loses its last flag; the next slice starts
            // where the shortened one ended.
            if (length_unsuitable(fragment)) {
                // A link that refuses every size would otherwise never move on.
                if (--n == 0)
                    return;
                continue;
            }
            send(fragment);
            break;
        }
        p += n;
    }
}

void Transport::tunnel_receive(const uint8_t* data, int length) {
    // Anything that is not a well-formed tunnel event, meaning code 0xFF with a length byte equal
    // to the number of bytes that follow, goes up unchanged as an HCI packet. Checking the length
    // first keeps an empty or one-byte read from being indexed.
    if (length < 3 || data[0] != kTunnelEventCode || data[1] != length - 2) {
        if (packet_sink_)
            packet_sink_->receive(PDU_CHANNEL_HCI, data, length);
        return;
    }
    const int channel = data[2] & kTunnelChannelMask;
    const bool first = data[2] & kTunnelFirst;
    const bool last = data[2] & kTunnelLast;
    const uint8_t* payload = data + 3;
    const size_t payload_length = static_cast<size_t>(length - 3);
    // A fragment that is both first and last needs no buffer, even when it is empty, and leaves
    // the channel's reassembly state alone.
    if (first && last) {
        deliver(channel, payload, static_cast<int>(payload_length));
        return;
    }
    Reassembly& r = reassembly_[channel];
    // A first fragment always starts a new message and ends any discarding. A continuation without
    // a first flag appends to whatever the buffer holds, even a message that was already
    // delivered.
    if (first) {
        r.bytes.clear();
        r.discarding = false;
    }
    append_fragment(channel, payload, payload_length);
    if (last)
        deliver_reassembled(channel);
}

void Transport::append_fragment(int channel, const uint8_t* data, size_t length) {
    Reassembly& r = reassembly_[channel];
    if (r.discarding)
        return;
    // Past 1 MiB the bytes are freed, and the channel drops every fragment, including the last
    // one, until the next first fragment arrives.
    if (r.bytes.size() + length > kTunnelMaxMessage) {
        r.bytes.clear();
        r.bytes.shrink_to_fit();
        r.discarding = true;
        return;
    }
    r.bytes.insert(r.bytes.end(), data, data + length);
}

void Transport::deliver_reassembled(int channel) {
    Reassembly& r = reassembly_[channel];
    if (r.discarding)
        return;
    if (channel == PDU_CHANNEL_HCI) {
        // A channel-5 message is examined again and may hold tunnel events of
        // its own, which would change this buffer while it is being delivered.
        const std::vector<uint8_t> message = r.bytes;
        deliver(channel, message.data(), static_cast<int>(message.size()));
    } else {
        deliver(channel, r.bytes.data(), static_cast<int>(r.bytes.size()));
    }
}
