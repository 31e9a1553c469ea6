#pragma once
// Test support: two H4DS protocol objects wired back to back on a fake
// clock, without threads or I/O. Each side's writes are recorded and reach
// the other side whole, in order; a side that has not started drops what
// arrives, as the stack's thread drains the line before it starts.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/testing/fake_clock.h"
#include "transports/h4ds/h4ds_protocol.h"

namespace h4ds_testing {

using Bytes = std::vector<uint8_t>;

struct Recorder : H4DSStackCallbacks {
    std::vector<std::pair<int, Bytes>> packets;  // channel, bytes
    std::vector<int> statuses;
    std::vector<bool> sent;
    void packet_sent(bool written) override { sent.push_back(written); }
    void packet_received(Pdu& p) override {
        packets.emplace_back(p.channel(), Bytes(p.data(), p.data() + p.size()));
    }
    void status(int code) override { statuses.push_back(code); }
    std::vector<int64_t> regained;  // bytes skipped, per loss of step
    void sync_regained(int64_t skipped) override { regained.push_back(skipped); }
};

struct RecordingLine : H4DSLine {
    std::vector<Bytes> writes;  // every write, whole
    Bytes unread;               // written, not yet delivered
    bool complete = true;       // writes complete at once
    bool cts_on = false;
    bool write(const uint8_t* data, int length) override {
        writes.emplace_back(data, data + length);
        unread.insert(unread.end(), data, data + length);
        return complete;
    }
    bool cts() override { return cts_on; }
};

struct Side {
    // clock: the time the side's steps are given.
    Side(H4Side side, int baud, int burst_ms, const runtime_testing::FakeClock* clock)
        : clock(clock),
          protocol(std::make_unique<H4DSProtocol>(&line, &recorder, baud, burst_ms, side)) {}
    const runtime_testing::FakeClock* clock;
    RecordingLine line;
    Recorder recorder;
    std::unique_ptr<H4DSProtocol> protocol;
    bool started = false;

    uint32_t now() const { return static_cast<uint32_t>(clock->now()); }
    void received(const uint8_t* data, int count) { protocol->received(data, count, now()); }

    void start() {
        started = true;
        protocol->start_link(now());
    }
    // What the stack's thread does before it waits; true when it wrote.
    bool step() {
        if (!started)
            return false;
        const size_t before = line.writes.size();
        protocol->send_step(now());
        protocol->service_timers(now());
        protocol->send_step(now());
        return line.writes.size() != before;
    }
};

// Count of writes that were H4 packets: anything that is not a message or a
// burst starts with a type byte other than the message prefix.
inline size_t hci_writes(const std::vector<Bytes>& writes) {
    size_t n = 0;
    for (const Bytes& w : writes)
        n += !w.empty() && w[0] != kH4DSPrefix[0];
    return n;
}

inline Bytes message(int id) {
    const uint8_t* m = h4ds_message_bytes(id);
    return Bytes(m, m + kH4DSMessageLength);
}

struct Pair {
    explicit Pair(int baud = 115200, int burst_ms = 10)
        : host(H4Side::host, baud, burst_ms, &clock),
          chip(H4Side::controller, baud, burst_ms, &clock) {}

    runtime_testing::FakeClock clock;  // installed before the sides' timers start
    Side host;
    Side chip;
    // Set to stop delivery one way (a peer that does not listen).
    bool host_to_chip = true;
    bool chip_to_host = true;
    // Writes reach the other side a millisecond later, so that messages
    // of both sides cross on the line.
    bool delayed = false;

    static bool deliver(Side& from, Side& to, bool open) {
        if (from.line.unread.empty())
            return false;
        Bytes bytes;
        bytes.swap(from.line.unread);
        if (open && to.started)
            to.received(bytes.data(), static_cast<int>(bytes.size()));
        return true;
    }
    // Runs both sides at the current time until nothing moves.
    void settle() {
        for (int i = 0; i < 10000; ++i) {
            bool moved = host.step();
            moved |= chip.step();
            if (!delayed) {
                moved |= deliver(host, chip, host_to_chip);
                moved |= deliver(chip, host, chip_to_host);
            }
            if (!moved)
                return;
        }
    }
    void run_for(int ms) {
        settle();
        for (int i = 0; i < ms; ++i) {
            clock.advance(1);
            if (delayed) {
                Bytes to_chip, to_host;
                to_chip.swap(host.line.unread);
                to_host.swap(chip.line.unread);
                if (host_to_chip && chip.started && !to_chip.empty())
                    chip.received(to_chip.data(), static_cast<int>(to_chip.size()));
                if (chip_to_host && host.started && !to_host.empty())
                    host.received(to_host.data(), static_cast<int>(to_host.size()));
            }
            settle();
        }
    }
    bool link_up() const {
        return host.protocol->link_state() == H4DS_LINK_UP &&
               chip.protocol->link_state() == H4DS_LINK_UP;
    }
};

}  // namespace h4ds_testing
