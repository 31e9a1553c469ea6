#pragma once
// Benchmark support: the H4 baseline that other stacks' benchmarks measure
// themselves against (10 MB of ACL data from one H4 stack to another), and the
// way every stack benchmark takes its figures: a run timed in this process,
// then the same run once more in a child that counts its system calls and
// context switches (platform/syscall_counter.h) from the first send until the
// last byte has arrived, without the set-up and teardown of the stacks, so
// that a stack and its baseline are counted the same way.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/syscall_counter.h"
#include "transports/devices/fd_device.h"
#include "transports/devices/testing/paced_line.h"
#include "transports/h4/h4_stack.h"

namespace transports_testing {

inline constexpr size_t kTotal = 10u << 20;
inline constexpr size_t kPayload = 1021;  // the usual BR/EDR ACL buffer
inline constexpr size_t kPacket = 4 + kPayload;
inline constexpr size_t kPackets = kTotal / kPacket;
// On a paced line: about 3.5 s at 3 Mbaud, 2.8 s at 921 600 baud.
inline size_t paced_packets(int baud) {
    return baud >= 2000000 ? 1024 : 256;
}

inline std::vector<uint8_t> acl_packet() {
    std::vector<uint8_t> packet(kPacket, 0x5A);
    packet[0] = 0x01;
    packet[1] = 0x20;
    packet[2] = static_cast<uint8_t>(kPayload);
    packet[3] = static_cast<uint8_t>(kPayload >> 8);
    return packet;
}

inline double seconds_since(int64_t t0) {
    return static_cast<double>(platform::monotonic_ns() - t0) / 1e9;
}

// The span a stack's run is timed over: from its first send until its last
// byte has arrived, without the set-up and tear-down of its stacks. The
// counting run counts its system calls over it (platform::count_from_here),
// and on a paced line (PacedFigures) the line's own time is taken over it.
class RunSpan {
  public:
    RunSpan() : line_(paced_line()), late0_(line_ ? line_->late_ns(0) : 0) {
        platform::count_from_here();
        t0_ = platform::monotonic_ns();
    }
    // Where the last byte has arrived: the seconds since the start. The
    // line's lateness is read before the time, so that the seconds cover it.
    double end() {
        platform::count_until_here();
        if (line_)
            last_late_seconds() = double(line_->late_ns(0) - late0_) / 1e9;
        return seconds_since(t0_);
    }

    // The line the runs are made on while PacedFigures makes one, and what
    // its threads were late from a to b in the last span that ended on it.
    static const PacedLine*& paced_line() {
        static const PacedLine* line = nullptr;
        return line;
    }
    static std::optional<double>& last_late_seconds() {
        static std::optional<double> late;
        return late;
    }

  private:
    const PacedLine* const line_;
    const int64_t late0_;
    int64_t t0_ = 0;
};

// Bytes a receiving end has taken, counted on its thread. The waiter sleeps
// until the add that reaches its count wakes it: polling the count instead
// would put the waiter's own calls (one a millisecond) into every stack's
// count of system calls per packet.
class ByteCount {
  public:
    ByteCount& operator+=(size_t n) {
        if (bytes.fetch_add(n) + n >= want.load())
            wake();
        return *this;
    }
    operator size_t() const { return bytes.load(); }

    void wait_for(size_t n) {
        std::unique_lock guard(lock);
        want.store(n);
        reached.wait(guard, [&] { return bytes.load() >= n; });
        want.store(kNobody);
    }

  private:
    static constexpr size_t kNobody = ~size_t{0};
    void wake() {
        std::lock_guard guard(lock);
        reached.notify_all();
    }
    std::atomic<size_t> bytes{0};
    // The count the waiter needs; the adder sees it or the waiter sees the add.
    std::atomic<size_t> want{kNobody};
    std::mutex lock;
    std::condition_variable reached;
};

inline void wait_for_bytes(ByteCount& bytes, size_t want) {
    bytes.wait_for(want);
}

struct Counter {
    ByteCount bytes;
    static void acl(const uint8_t*, int length, void* c) {
        static_cast<Counter*>(c)->bytes += static_cast<size_t>(length);
    }
};

inline void ignore(int, void*) {}

// Seconds for packets ACL packets from one H4 stack (on a dup of a) to
// another (on a dup of b).
inline double h4_loop(int a, int b, size_t packets = kPackets) {
    auto* tx_stream = new ByteStream(new FdDevice(dup(a)));
    auto* rx_stream = new ByteStream(new FdDevice(dup(b)));
    H4Stack tx(tx_stream), rx(rx_stream);
    Counter counter;
    rx.set_acl_callback(&counter, &Counter::acl);
    if (!tx.start() || !rx.start())
        std::abort();
    const std::vector<uint8_t> packet = acl_packet();
    RunSpan span;
    for (size_t i = 0; i < packets; ++i) {
        auto* c = new PacketCompletion;
        c->set(nullptr, &ignore);
        tx.send_acl(packet.data(), static_cast<int>(packet.size()), c);
    }
    wait_for_bytes(counter.bytes, packets * packet.size());
    const double seconds = span.end();
    tx.RequestStop();
    rx.RequestStop();
    return seconds;
}

// The bound a send window puts on any reliable stack over a socket pair, what
// a stack's own figure is held against: two plain threads and blocking calls,
// the sender writing window frames of frame_bytes in one write and then
// waiting for an acknowledgement of ack_bytes, the receiver reading the window
// whole and answering. No framing, checksum, queue or timer: only the round
// trip, a sleep and a wake-up on each side, that every window costs. Seconds
// for the frames of packets ACL packets.
inline double window_bound_loop(size_t frame_bytes, int window, size_t ack_bytes,
                                size_t packets = kPackets) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        std::abort();
    const auto exactly = [](int fd, uint8_t* buffer, size_t n) {
        for (size_t got = 0; got < n;) {
            const ssize_t r = read(fd, buffer + got, n - got);
            if (r <= 0)
                std::abort();
            got += static_cast<size_t>(r);
        }
    };
    const size_t burst = frame_bytes * static_cast<size_t>(window);
    const size_t rounds = (packets + static_cast<size_t>(window) - 1) / static_cast<size_t>(window);
    std::vector<uint8_t> out(burst, 0x5A), in(burst), ack(ack_bytes, 0xC0);
    platform::count_from_here();
    const int64_t t0 = platform::monotonic_ns();
    std::thread receiver([&] {
        std::vector<uint8_t> answer(ack_bytes, 0xC0);
        for (size_t i = 0; i < rounds; ++i) {
            exactly(sv[1], in.data(), burst);
            if (write(sv[1], answer.data(), ack_bytes) != static_cast<ssize_t>(ack_bytes))
                std::abort();
        }
    });
    for (size_t i = 0; i < rounds; ++i) {
        if (write(sv[0], out.data(), burst) != static_cast<ssize_t>(burst))
            std::abort();
        exactly(sv[0], ack.data(), ack_bytes);
    }
    receiver.join();
    platform::count_until_here();
    const double seconds = seconds_since(t0);
    close(sv[0]);
    close(sv[1]);
    return seconds;
}

// A run's figures over the iterations: the timed runs' seconds, and the
// counting runs' system calls and voluntary switches.
struct Figures {
    double seconds = 0;
    long calls = 0;
    long futex = 0;
    long switches = 0;
    // PARLET_BENCH_COUNT=0 leaves the counting runs out (for a profiler).
    bool counted =
        !std::getenv("PARLET_BENCH_COUNT") || std::getenv("PARLET_BENCH_COUNT")[0] != '0';

    // Times run(), then counts one more run() in a child.
    template <class Run>
    double add(Run run) {
        const double s = run();
        seconds += s;
        platform::SyscallCounts c;
        if (counted && platform::count_syscalls([&] { (void)run(); }, &c)) {
            calls += c.calls;
            futex += c.futex;
            switches += c.switches;
        } else {
            counted = false;
        }
        return s;
    }

    // name_MB_per_s, and per packet name_syscalls (-1 where they cannot be
    // counted), name_futex and name_switches.
    void report(benchmark::State& state, const std::string& name, size_t bytes_per_run,
                size_t packets_per_run) const {
        const double n = static_cast<double>(state.iterations());
        const double packets = n * static_cast<double>(packets_per_run);
        state.counters[name + "_MB_per_s"] =
            static_cast<double>(bytes_per_run) / 1e6 / (seconds / n);
        state.counters[name + "_syscalls_per_packet"] = counted ? calls / packets : -1;
        state.counters[name + "_futex_per_packet"] = counted ? futex / packets : -1;
        state.counters[name + "_switches_per_packet"] = counted ? switches / packets : -1;
    }
};

// A stack's figure on a paced line: packets from end a to end b of a line of
// baud, with wire_bytes_per_packet on the wire each (framing included). The
// line bound is the time the line needs for those bytes; "name_to_line_bound"
// is that time over the time the line itself counted while the run carried
// them (LineSpan), so that it says how close the stack comes to its line
// however late the line's threads were; "name_line_late_ms" is what they
// were late, the run's wall-clock time less the line's.
struct PacedFigures {
    int baud;
    size_t wire_bytes_per_packet;
    double seconds = 0;       // wall-clock
    double line_seconds = 0;  // the line's own, a to b
    double carried = 0;
    int runs = 0;

    // run(a, b, packets) with the two ends of a new line; it dups them, and
    // times its span with a RunSpan.
    template <class Run>
    void add(Run run) {
        PacedLine line(baud);
        const int a = line.take_end_a(), b = line.take_end_b();
        RunSpan::paced_line() = &line;
        RunSpan::last_late_seconds().reset();
        const double s = run(a, b, paced_packets(baud));
        RunSpan::paced_line() = nullptr;
        if (!RunSpan::last_late_seconds())
            std::abort();  // a run that does not time itself with a RunSpan
        seconds += s;
        line_seconds += s - *RunSpan::last_late_seconds();
        carried += static_cast<double>(line.carried(0));
        ++runs;
        close(a);
        close(b);
    }

    double to_line_bound() const {
        const double packets = static_cast<double>(paced_packets(baud));
        return line_bound_share(packets * static_cast<double>(wire_bytes_per_packet), baud,
                                line_seconds / runs);
    }
    double line_late_seconds() const { return (seconds - line_seconds) / runs; }

    void report(benchmark::State& state, const std::string& name) const {
        const double packets = static_cast<double>(paced_packets(baud));
        state.counters[name + "_to_line_bound"] = to_line_bound();
        state.counters[name + "_line_late_ms"] = line_late_seconds() * 1e3;
        // Above the framing: link set-up, acknowledgements' share, retransmissions.
        state.counters[name + "_wire_bytes_per_packet"] = carried / runs / packets;
    }
};

}  // namespace transports_testing
