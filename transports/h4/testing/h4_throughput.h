#pragma once
// Benchmark support: the H4 baseline that other stacks' benchmarks measure
// themselves against, 10 MB of ACL data from one H4 stack to another.
#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/clock.h"
#include "transports/devices/fd_device.h"
#include "transports/h4/h4_stack.h"

namespace transports_testing {

inline constexpr size_t kTotal = 10u << 20;
inline constexpr size_t kPayload = 1021;  // the usual BR/EDR ACL buffer
inline constexpr size_t kPackets = kTotal / (4 + kPayload);

struct Counter {
    std::atomic<size_t> bytes{0};
    static void acl(const uint8_t*, int length, void* c) {
        static_cast<Counter*>(c)->bytes += static_cast<size_t>(length);
    }
};

inline void ignore(int, void*) {}

// Seconds for the same bytes as ACL packets from one H4 stack to another.
inline double h4_loop(int a, int b) {
    auto* tx_stream = new ByteStream(new FdDevice(dup(a)));
    auto* rx_stream = new ByteStream(new FdDevice(dup(b)));
    H4Stack tx(tx_stream), rx(rx_stream);
    Counter counter;
    rx.set_acl_callback(&counter, &Counter::acl);
    if (!tx.start() || !rx.start())
        std::abort();
    const size_t packets = kPackets;
    std::vector<uint8_t> packet(4 + kPayload, 0x5A);
    packet[0] = 0x01;
    packet[1] = 0x20;
    packet[2] = static_cast<uint8_t>(kPayload);
    packet[3] = static_cast<uint8_t>(kPayload >> 8);
    const int64_t t0 = platform::monotonic_ns();
    for (size_t i = 0; i < packets; ++i) {
        auto* c = new PacketCompletion;
        c->set(nullptr, &ignore);
        tx.send_acl(packet.data(), static_cast<int>(packet.size()), c);
    }
    const size_t want = packets * packet.size();
    while (counter.bytes < want)
        platform::sleep_milliseconds(1);
    double seconds = static_cast<double>(platform::monotonic_ns() - t0) / 1e9;
    tx.RequestStop();
    rx.RequestStop();
    return seconds * static_cast<double>(kTotal) / static_cast<double>(want);
}

}  // namespace transports_testing
