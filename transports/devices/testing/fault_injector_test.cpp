/*
 * Checks FaultInjector and FaultRelay. Without faults, bytes pass unchanged. Byte faults come at
 * about their rates and repeat with the seed, frames are dropped or doubled whole, and delayed
 * chunks keep their order. A relay damages only the faulted way and counts what it did. The
 * injector tests push all input at one time and take with the largest time, so every held chunk is
 * released.
 */
#include "transports/devices/testing/fault_injector.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/testing/eventually.h"
#include "transports/devices/testing/fault_relay.h"

namespace transports_testing {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes counting(size_t n) {
    Bytes b(n);
    // Values cycle through 0..250, so 0xC0 occurs every 251 bytes.
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i % 251);
    return b;
}

Bytes run(const FaultRates& rates, uint32_t seed, const Bytes& in, FaultCounts* counts = nullptr) {
    FaultInjector f(rates, seed);
    for (size_t at = 0; at < in.size(); at += 100)
        f.push(in.data() + at, std::min<size_t>(100, in.size() - at), 0);
    if (counts)
        *counts = f.counts();
    // ~0ull is past any release time, so delayed chunks are included.
    return f.take(~0ull);
}

TEST(FaultInjector, WithoutFaultsBytesPassUnchanged) {
    const Bytes in = counting(10000);
    EXPECT_EQ(run(FaultRates{}, 1, in), in);
    FaultRates framed;
    framed.frame_delimiter = 0xC0;
    Bytes with_delims = in;
    // The counting data already holds 0xC0, so it splits into frames. The final delimiter ends the
    // last frame, whose bytes would otherwise stay buffered and never be taken.
    with_delims.push_back(0xC0);
    EXPECT_EQ(run(framed, 1, with_delims), with_delims);
}

TEST(FaultInjector, ByteFaultsHappenAtAboutTheirRatesAndRepeatWithTheSeed) {
    const Bytes in = counting(100000);
    struct Case {
        FaultRates rates;
        uint64_t FaultCounts::*count;
        long size_change;  // per fault
    };
    FaultRates corrupt, drop, dup;
    corrupt.corrupt_byte = 0.01;
    drop.drop_byte = 0.01;
    dup.duplicate_byte = 0.01;
    const Case cases[] = {{corrupt, &FaultCounts::corrupted, 0},
                          {drop, &FaultCounts::dropped, -1},
                          {dup, &FaultCounts::duplicated, 1}};
    for (const Case& c : cases) {
        FaultCounts counts;
        Bytes out = run(c.rates, 7, in, &counts);
        // A rate of 0.01 over 100000 bytes expects about 1000 faults.
        EXPECT_GT(counts.*c.count, 800u);
        EXPECT_LT(counts.*c.count, 1200u);
        // Corruption keeps the size; each drop removes one byte and each duplicate adds one.
        EXPECT_EQ(long(out.size()) - long(in.size()), c.size_change * long(counts.*c.count));
        EXPECT_EQ(run(c.rates, 7, in), out);
        EXPECT_NE(run(c.rates, 8, in), out);
    }
}

TEST(FaultInjector, FramesAreDroppedOrSentTwiceWhole) {
    // Frames "C0 n n n C0", each with its own opening delimiter.
    Bytes in;
    // Values stop at 180, below 0xC0, so no body byte is a delimiter. Each opening 0xC0 is a lone
    // delimiter and is passed on as is; "n n n C0" is the frame.
    for (int i = 1; i <= 180; ++i)
        in.insert(in.end(), {0xC0, uint8_t(i), uint8_t(i), uint8_t(i), 0xC0});
    FaultRates rates;
    rates.frame_delimiter = 0xC0;
    rates.drop_frame = 0.1;
    rates.duplicate_frame = 0.1;
    FaultCounts counts;
    Bytes out = run(rates, 3, in, &counts);
    EXPECT_GT(counts.frames_dropped, 5u);
    EXPECT_GT(counts.frames_duplicated, 5u);
    // Read back as frames: every frame whole, in order, some missing, some twice.
    std::vector<int> seen;
    Bytes body;
    for (uint8_t b : out) {
        if (b != 0xC0) {
            body.push_back(b);
            continue;
        }
        // Empty bodies come from adjacent delimiters, such as the one left by a dropped frame or a
        // copy's opening delimiter.
        if (!body.empty()) {
            ASSERT_EQ(body.size(), 3u);
            ASSERT_TRUE(body[0] == body[1] && body[1] == body[2]);
            seen.push_back(body[0]);
        }
        body.clear();
    }
    EXPECT_EQ(seen.size(), 180 - counts.frames_dropped + counts.frames_duplicated);
    for (size_t i = 1; i < seen.size(); ++i)
        ASSERT_LE(seen[i - 1], seen[i]);
}

TEST(FaultInjector, DelayedChunksKeepTheirOrder) {
    FaultRates rates;
    rates.delay_chunk = 0.5;
    rates.delay_ms = 30;
    FaultInjector f(rates, 11);
    const Bytes in = counting(1000);
    for (size_t at = 0; at < in.size(); at += 10)
        f.push(in.data() + at, 10, at / 10);
    Bytes out;
    for (uint64_t t = 0; t < 200; ++t) {
        Bytes got = f.take(t);
        out.insert(out.end(), got.begin(), got.end());
    }
    EXPECT_GT(f.counts().delayed, 20u);
    EXPECT_EQ(out, in);
    uint64_t at;
    EXPECT_FALSE(f.next_release(&at));
}

TEST(FaultRelay, CarriesBothWaysAndCountsWhatItDid) {
    FaultRates rates;
    rates.corrupt_byte = 0.01;
    FaultRelay relay(rates, FaultRates{}, 5);
    int a = relay.take_end_a();
    int b = relay.take_end_b();
    const Bytes in = counting(20000);
    auto pump = [](int from, int to, const Bytes& data) {
        Bytes got;
        size_t sent = 0;
        // Sends without blocking as the socket allows and reads what arrived, until all of it has
        // come or the hang bound ends.
        for (runtime_testing::HangBound bound; bound.running() && got.size() < data.size();) {
            if (sent < data.size()) {
                ssize_t n =
                    send(from, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    sent += size_t(n);
            }
            pollfd p{to, POLLIN, 0};
            poll(&p, 1, 10);
            uint8_t buf[4096];
            ssize_t n = recv(to, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
        }
        return got;
    };
    Bytes ab = pump(a, b, in);
    ASSERT_EQ(ab.size(), in.size());
    size_t differ = 0;
    for (size_t i = 0; i < in.size(); ++i)
        differ += ab[i] != in[i];
    // XOR with 1..255 always changes the byte, and no byte is dropped or added, so each corruption
    // is exactly one differing position. A rate of 0.01 over 20000 bytes expects about 200.
    EXPECT_EQ(differ, relay.counts(0).corrupted);
    EXPECT_GT(differ, 100u);
    EXPECT_EQ(pump(b, a, in), in);
    EXPECT_EQ(relay.counts(1).bytes_in, in.size());
    // The taken ends belong to the test.
    close(a);
    close(b);
}

}  // namespace
}  // namespace transports_testing
