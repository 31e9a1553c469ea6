// 1 MB of raw ACL data between two controllers of BlueZ's emulator through two
// transport facades (H4), against a minimal host run beside it: H4 straight
// on the two emulator sockets, one thread, one poll per round, sending as the
// Number Of Completed Packets events return credit.
//
// "facade_to_minimal" is the median over the iterations of the ratio of the
// two rates (the runs alternate). "*_syscalls_per_packet" counts every system
// call of the process during the transfer (read, write, recv, send, poll,
// futex, eventfd and the rest), "*_nothing_share" the share of them that
// found nothing (EAGAIN: an empty read or receive, an eventfd read with
// nothing set), both taken the same way in a counting run of each in a child
// process (platform/syscall_counter.h); "*_switches_per_packet" are the
// voluntary context switches of the process during the timed transfers.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/syscall_counter.h"
#include "tools/btvirt_service.h"
#include "tools/testing/btvirt_h4_config.h"
#include "transports/core/testing/acl_throughput.h"

namespace {

using platform::median;
using platform::voluntary_switches;

using Bytes = std::vector<uint8_t>;
using acl_throughput::cmd;

constexpr int kBytes = 1 << 20;
constexpr uint8_t kH4Command = 1, kH4Acl = 2, kH4Event = 4;
int g_mtu = 0;  // the emulator's ACL data length, as the last run read it

// The baseline: one controller, H4 on its socket, no thread of its own.
struct MinimalHost {
    int fd = BtvirtService::connect_controller();
    Bytes in;
    std::vector<Bytes> events;
    int acl_bytes = 0;  // ACL payload received
    int credits = 0;    // from Number Of Completed Packets

    ~MinimalHost() {
        if (fd >= 0)
            close(fd);
    }
    bool put(uint8_t type, const Bytes& b) {
        Bytes out{type};
        out.insert(out.end(), b.begin(), b.end());
        return write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    }
    // One read; every whole packet in it is taken.
    bool take() {
        uint8_t buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return n < 0 && errno == EAGAIN;
        in.insert(in.end(), buffer, buffer + n);
        size_t at = 0;
        for (;;) {
            const size_t left = in.size() - at;
            if (left >= 3 && in[at] == kH4Event && left >= 3u + in[at + 2]) {
                const uint8_t* e = &in[at + 1];
                if (e[0] == 0x13)
                    for (int i = 0; i < e[2]; ++i)
                        credits += e[5 + 4 * i] | e[6 + 4 * i] << 8;
                else
                    events.emplace_back(e, e + 2 + e[1]);
                at += 3u + in[at + 2];
            } else if (left >= 5 && in[at] == kH4Acl &&
                       left >= 5u + (in[at + 3] | in[at + 4] << 8)) {
                const int length = in[at + 3] | in[at + 4] << 8;
                acl_bytes += length;
                at += 5u + static_cast<size_t>(length);
            } else {
                break;
            }
        }
        in.erase(in.begin(), in.begin() + static_cast<long>(at));
        return true;
    }
    Bytes event(uint8_t code, int opcode = -1) const {
        for (const Bytes& e : events)
            if (e[0] == code && (opcode < 0 || (e.size() >= 5 && (e[3] | e[4] << 8) == opcode)))
                return e;
        return {};
    }
};

// One poll over both hosts and a read from each that has data.
bool round(MinimalHost& a, MinimalHost& b, int timeout_ms) {
    pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0)
        return false;
    return (!(fds[0].revents & POLLIN) || a.take()) && (!(fds[1].revents & POLLIN) || b.take());
}

template <class F>
bool until(MinimalHost& a, MinimalHost& b, F done) {
    for (int i = 0; i < 1000 && !done(); ++i)
        round(a, b, 10);
    return done();
}

// Seconds for `bytes` of ACL data from one minimal host to the other.
double minimal_run(int bytes, std::string* error, const std::function<void()>& begin = {},
                   const std::function<void()>& end = {}) {
    MinimalHost master, slave;
    if (master.fd < 0 || slave.fd < 0) {
        *error = "no controller";
        return -1;
    }
    master.put(kH4Command, cmd(HciReadBufferSizeCommandPdu::kOpcode));
    slave.put(kH4Command, cmd(HciReadBdAddrCommandPdu::kOpcode));
    slave.put(kH4Command, cmd(HciWriteScanEnableCommandPdu::kOpcode, {0x02}));
    until(master, slave, [&] {
        return !master.event(0x0E, HciReadBufferSizeCommandPdu::kOpcode).empty() &&
               !slave.event(0x0E, HciWriteScanEnableCommandPdu::kOpcode).empty();
    });
    Bytes address = slave.event(0x0E, HciReadBdAddrCommandPdu::kOpcode);
    Bytes sizes = master.event(0x0E, HciReadBufferSizeCommandPdu::kOpcode);
    if (address.size() < 12 || sizes.size() < 13) {
        *error = "no answer";
        return -1;
    }
    const int mtu = sizes[6] | sizes[7] << 8;
    g_mtu = mtu;
    master.credits = sizes[9] | sizes[10] << 8;
    Bytes create(address.begin() + 6, address.end());
    create.insert(create.end(), {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01});
    master.put(kH4Command, cmd(HciCreateConnectionCommandPdu::kOpcode, create));
    until(master, slave, [&] { return slave.event(0x04).size() >= 8; });
    Bytes request = slave.event(0x04);
    if (request.size() < 8) {
        *error = "no connection request";
        return -1;
    }
    Bytes accept(request.begin() + 2, request.begin() + 8);
    accept.push_back(0x01);
    slave.put(kH4Command, cmd(HciAcceptConnectionReqCommandPdu::kOpcode, accept));
    until(master, slave, [&] { return !master.event(0x03).empty() && !slave.event(0x03).empty(); });
    Bytes complete = master.event(0x03);
    if (complete.size() < 5 || complete[2] != 0) {
        *error = "connection failed";
        return -1;
    }
    Bytes packet(4 + static_cast<size_t>(mtu), 0x5A);
    packet[0] = complete[3];
    packet[1] = static_cast<uint8_t>(0x20 | complete[4]);
    packet[2] = static_cast<uint8_t>(mtu);
    packet[3] = static_cast<uint8_t>(mtu >> 8);
    const int expected = (bytes + mtu - 1) / mtu * mtu;
    if (begin)
        begin();
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    while (slave.acl_bytes < expected) {
        for (; master.credits > 0 && sent < bytes; sent += mtu, --master.credits)
            if (!master.put(kH4Acl, packet)) {
                *error = "write failed";
                return -1;
            }
        if (!round(master, slave, 10000)) {
            *error = "data did not arrive";
            return -1;
        }
    }
    const auto stop = std::chrono::steady_clock::now();
    if (end)
        end();
    return std::chrono::duration<double>(stop - start).count();
}

void FacadeRawAcl(benchmark::State& state) {
    BtvirtService service;
    std::string error;
    if (!BtvirtService::btvirt_installed() || !service.join(&error)) {
        state.SkipWithError("btvirt is not available");
        return;
    }
    auto* config = new BtvirtH4Config(true);
    add_ref(config);
    std::vector<double> facade, minimal, ratio;
    long facade_switches = 0, minimal_switches = 0;
    long mark = 0;
    auto from = [&] { mark = voluntary_switches(); };
    for (auto _ : state) {
        const double m = minimal_run(kBytes, &error, from,
                                     [&] { minimal_switches += voluntary_switches() - mark; });
        const double f = acl_throughput::measure(config, config, kBytes, &error, from, [&] {
            facade_switches += voluntary_switches() - mark;
        });
        if (m < 0 || f < 0) {
            state.SkipWithError(error.c_str());
            break;
        }
        minimal.push_back(m);
        facade.push_back(f);
        ratio.push_back(m / f);
        state.SetIterationTime(f);
    }
    const int packets = g_mtu > 0 ? (kBytes + g_mtu - 1) / g_mtu : 1;
    const double moved = static_cast<double>(packets) * static_cast<double>(facade.size());
    if (!facade.empty()) {
        state.counters["facade_bytes_per_second"] = kBytes / median(facade);
        state.counters["minimal_bytes_per_second"] = kBytes / median(minimal);
        state.counters["facade_to_minimal"] = median(ratio);
        state.counters["facade_switches_per_packet"] = facade_switches / moved;
        state.counters["minimal_switches_per_packet"] = minimal_switches / moved;
    }
    platform::SyscallCounts f, m;
    auto counted = [&](bool facade_side, platform::SyscallCounts* out) {
        return platform::count_syscalls(
            [&] {
                std::string unused;
                if (facade_side) {
                    acl_throughput::measure(config, config, kBytes, &unused,
                                            platform::count_from_here, platform::count_until_here);
                } else {
                    minimal_run(kBytes, &unused, platform::count_from_here,
                                platform::count_until_here);
                }
            },
            out);
    };
    if (counted(true, &f) && counted(false, &m)) {
        state.counters["facade_syscalls_per_packet"] = f.calls / double(packets);
        state.counters["minimal_syscalls_per_packet"] = m.calls / double(packets);
        state.counters["facade_futex_per_packet"] = f.futex / double(packets);
        state.counters["minimal_futex_per_packet"] = m.futex / double(packets);
        state.counters["facade_nothing_share"] = f.calls ? f.nothing / double(f.calls) : 0;
        state.counters["minimal_nothing_share"] = m.calls ? m.nothing / double(m.calls) : 0;
    }
    release(config);
}
BENCHMARK(FacadeRawAcl)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

// "facade_bench once [MB]" runs one facade transfer and nothing else, for
// strace -c or perf.
int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "once") {
        const int bytes = argc > 2 ? std::atoi(argv[2]) << 20 : kBytes;
        BtvirtService service;
        std::string error;
        if (!service.join(&error))
            return 1;
        auto* config = new BtvirtH4Config(true);
        add_ref(config);
        const double seconds = acl_throughput::measure(config, config, bytes, &error);
        release(config);
        std::printf("%.3f s %s\n", seconds, error.c_str());
        return seconds < 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
