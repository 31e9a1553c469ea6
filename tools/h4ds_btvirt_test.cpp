// H4DS against BlueZ's emulated controllers through the chip end of
// virtual-controllers --proto h4ds: one facade over H4DS on a pipe, one over
// H4DS on a pseudo-terminal run the whole exchange of btvirt_exchange.h, and
// the line falls asleep between its phases, so every phase starts with a
// wake-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/testing/eventually.h"
#include "tools/testing/btvirt_exchange.h"
#include "tools/testing/chip_end_host_fixture.h"
#include "transports/h4ds/h4ds_transport_config.h"
#include "transports/h4ds/testing/sleep_watch.h"

namespace {

using btvirt_exchange::run_exchange;
using btvirt_exchange::Side;
using h4ds_testing::SleepWatch;

// An H4DS configuration whose transport shows its line to a watch.
class WatchedH4DSConfig : public H4DSTransportConfig {
  public:
    WatchedH4DSConfig(const PortHandle& port, SleepWatch* watch)
        : H4DSTransportConfig(port, false, 10), watch_(watch) {}
    Transport* create_transport(TransportSinks* sinks) override {
        Transport* t = H4DSTransportConfig::create_transport(sinks);
        t->set_trace_observer(watch_);
        return t;
    }

  private:
    SleepWatch* watch_;
};

class H4DSOverBtvirt : public btvirt_exchange::PipeAndPty {
  protected:
    void SetUp() override { Start("h4ds-btvirt-test", {"--proto", "h4ds"}); }
    TransportConfig* make_pipe(const char* path) override {
        return new WatchedH4DSConfig(PortHandle(path), &pipe_watch_);
    }
    TransportConfig* make_pty(const wchar_t* path) override {
        return new WatchedH4DSConfig(PortHandle(path, 115200, 0, 1, true, 1), &pty_watch_);
    }
    // Between phases, both lines fall asleep.
    void pause() {
        EXPECT_TRUE(runtime_testing::eventually([this] { return pipe_watch_.asleep(); }));
        EXPECT_TRUE(runtime_testing::eventually([this] { return pty_watch_.asleep(); }));
    }
    void expect_sleep_cycles() {
        for (SleepWatch* w : {&pipe_watch_, &pty_watch_}) {
            EXPECT_GE(w->sleeps(), 3);
            // Each phase after a pause starts with this side or the chip waking the line.
            EXPECT_GE(w->host_wakes() + w->chip_wakes(), 3);
            EXPECT_GE(w->chip_wakes(), 1);
        }
    }

    SleepWatch pipe_watch_, pty_watch_;
};

TEST_F(H4DSOverBtvirt, PipeSideFindsAndCallsThePtySide) {
    Side pipe(pipe_config_), pty(pty_config_);
    run_exchange(pipe, pty, [this] { pause(); });
    expect_sleep_cycles();
}

TEST_F(H4DSOverBtvirt, PtySideFindsAndCallsThePipeSide) {
    Side pipe(pipe_config_), pty(pty_config_);
    run_exchange(pty, pipe, [this] { pause(); });
    expect_sleep_cycles();
}

// The user of a port goes without a word to its controller: the peer hears
// that the link ended.
using H4DSWhenASideGoes = btvirt_exchange::WhenASideGoes<H4DSOverBtvirt>;
TEST_P(H4DSWhenASideGoes, TheOtherSideHearsTheLinkEnd) {
    Run();
}
INSTANTIATE_TEST_SUITE_P(, H4DSWhenASideGoes, btvirt_exchange::ways_a_side_goes(),
                         btvirt_exchange::way_name);

// A host written by hand against the chip end: every message and packet
// below is spelled out here, as it must be on the line.
class H4DSChipEndBytes : public tools_testing::ChipEndHostFixture {
  protected:
    using Bytes = std::vector<uint8_t>;
    void SetUp() override { OpenChipEnd("h4ds-chip-test", "h4ds"); }

    static Bytes message(const Bytes& name) {
        Bytes m = {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50};
        m.insert(m.end(), name.begin(), name.end());
        return m;
    }
    // `ticks` "tick" messages, the empty one and "wu".
    static Bytes burst(int ticks) {
        Bytes b;
        for (int i = 0; i < ticks; ++i) {
            const Bytes tick = message({0x74, 0x69, 0x63, 0x6B});
            b.insert(b.end(), tick.begin(), tick.end());
        }
        for (const Bytes& m : {message({0, 0, 0, 0}), message({0x77, 0x75, 0, 0})})
            b.insert(b.end(), m.begin(), m.end());
        return b;
    }

    // Reads on until the chip end has sent `want` (after what an earlier call
    // found); false after about rounds × 50 ms. Like a host, it answers each
    // "wu" of the chip with "ia".
    bool until(const Bytes& want, int rounds = 100) {
        for (int i = 0; i <= rounds; ++i) {
            auto found = std::search(seen_.begin() + static_cast<long>(at_), seen_.end(),
                                     want.begin(), want.end());
            if (found != seen_.end()) {
                at_ = static_cast<size_t>(found - seen_.begin()) + want.size();
                return true;
            }
            const int n = read_some();
            seen_.insert(seen_.end(), buffer_, buffer_ + n);
            const Bytes wu = message({0x77, 0x75, 0, 0});
            for (auto w = seen_.begin() + static_cast<long>(answered_);
                 (w = std::search(w, seen_.end(), wu.begin(), wu.end())) != seen_.end(); w += 12) {
                send(kIa);
                answered_ = static_cast<size_t>(w - seen_.begin()) + 12;
            }
        }
        return false;
    }

    const Bytes kIa = message({0x69, 0x61, 0, 0});
    const Bytes kYms = message({0x79, 0x6D, 0x73, 0});
    const Bytes kSync = message({0x73, 0x79, 0x6E, 0x63});
    const Bytes kSack = message({0x53, 0x61, 0x63, 0x6B});
    const Bytes kConf = message({0x63, 0x6F, 0x6E, 0x66});
    const Bytes kCack = message({0x43, 0x61, 0x63, 0x6B});
    // A pipe counts as 1000000 baud: 83 ticks fill the chip end's 10 ms.
    const Bytes kChipBurst = burst(83);
    Bytes seen_;
    size_t at_ = 0;
    size_t answered_ = 0;
};

TEST_F(H4DSChipEndBytes, WakeUpLinkSetUpSleepAndAResetInKnownBytes) {
    // The host wakes the chip (repeatedly: the chip end drains its line when
    // it starts); the chip wakes the host with its own burst, and its "wu" is
    // answered with "ia".
    Bytes wake = kChipBurst;
    wake.insert(wake.end(), kIa.begin(), kIa.end());
    bool woke = false;
    for (runtime_testing::HangBound bound; bound.running() && !woke;) {
        send(burst(9));
        woke = until(wake, 2);
    }
    ASSERT_TRUE(woke);
    // Link establishment both ways.
    ASSERT_TRUE(until(kSync));
    send(kSync);
    ASSERT_TRUE(until(kSack));
    send(kSack);
    ASSERT_TRUE(until(kConf));
    send(kConf);
    ASSERT_TRUE(until(kCack));
    send(kCack);
    // HCI Reset to the emulated controller, and its Command Complete.
    send({0x01, 0x03, 0x0C, 0x00});
    ASSERT_TRUE(until({0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    // Idle, the chip says "yms"; agreeing, the host lets the line sleep.
    ASSERT_TRUE(until(kYms));
    send(kYms);
    // Woken by the host's burst, the chip bursts and says "ia"; then it takes
    // Read_BD_ADDR.
    send(burst(9));
    ASSERT_TRUE(until(wake));
    send({0x01, 0x09, 0x10, 0x00});
    ASSERT_TRUE(until({0x04, 0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00}));
}

}  // namespace
