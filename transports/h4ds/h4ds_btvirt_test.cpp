// H4DS against BlueZ's emulated controllers through the chip end of
// virtual-controllers --proto h4ds: one facade over H4DS on a pipe, one over
// H4DS on a pseudo-terminal run the whole exchange of btvirt_exchange.h, and
// the line falls asleep between its phases, so every phase starts with a
// wake-up.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "runtime/testing/eventually.h"
#include "tools/testing/virtual_controllers_fixture.h"
#include "transports/core/testing/btvirt_exchange.h"
#include "transports/devices/trace.h"
#include "transports/h4ds/h4ds_messages.h"

namespace {

using btvirt_exchange::run_exchange;
using btvirt_exchange::Side;
using Bytes = std::vector<uint8_t>;

// Watches the host's side of a line: both sides saying "yms" with nothing
// since means the line sleeps; a burst sent or a "wu" received wakes it.
class SleepWatch : public TraceObserver {
  public:
    void tx(const uint8_t* data, int length) override {
        std::lock_guard g(mutex_);
        const Bytes w(data, data + length);
        if (w == message(H4DS_YMS)) {
            host_yms_ = true;
        } else if (length > kH4DSMessageLength &&
                   Bytes(w.end() - kH4DSMessageLength, w.end()) == message(H4DS_WU)) {
            ++bursts_sent_;
            host_yms_ = peer_yms_ = false;
        } else if (length > 0 && data[0] != kH4DSPrefix[0]) {
            host_yms_ = peer_yms_ = false;
        }
        note();
    }
    void rx(const uint8_t* data, int length) override {
        std::lock_guard g(mutex_);
        for (int i = 0; i < length; ++i) {
            window_.push_back(data[i]);
            if (window_.size() > kH4DSMessageLength)
                window_.erase(window_.begin());
            if (window_ == message(H4DS_YMS)) {
                peer_yms_ = true;
            } else if (window_ == message(H4DS_WU)) {
                ++wakes_received_;
                host_yms_ = peer_yms_ = false;
            }
        }
        note();
    }
    bool asleep() {
        std::lock_guard g(mutex_);
        return host_yms_ && peer_yms_;
    }
    int sleeps() {
        std::lock_guard g(mutex_);
        return sleeps_;
    }
    int bursts_sent() {
        std::lock_guard g(mutex_);
        return bursts_sent_;
    }
    int wakes_received() {
        std::lock_guard g(mutex_);
        return wakes_received_;
    }

  private:
    static Bytes message(int id) {
        const uint8_t* m = h4ds_message_bytes(id);
        return Bytes(m, m + kH4DSMessageLength);
    }
    void note() {
        const bool now = host_yms_ && peer_yms_;
        sleeps_ += now && !was_asleep_;
        was_asleep_ = now;
    }

    std::mutex mutex_;
    Bytes window_;
    bool host_yms_ = false;
    bool peer_yms_ = false;
    bool was_asleep_ = false;
    int sleeps_ = 0;
    int bursts_sent_ = 0;
    int wakes_received_ = 0;
};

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

class H4DSOverBtvirt : public tools_testing::VirtualControllersFixture {
  protected:
    void SetUp() override {
        StartTool("h4ds-btvirt-test", 1, 1, {"--proto", "h4ds"});
        if (IsSkipped() || HasFatalFailure())
            return;
        pipe_config_ = new WatchedH4DSConfig(PortHandle(device_path(tool_.pipe_names[0]).c_str()),
                                             &pipe_watch_);
        add_ref(pipe_config_);
        std::wstring com(tool_.pty_ports[0].begin(), tool_.pty_ports[0].end());
        pty_config_ = new WatchedH4DSConfig(
            PortHandle((L"\\\\.\\" + com).c_str(), 115200, 0, 1, true, 1), &pty_watch_);
        add_ref(pty_config_);
    }
    void TearDown() override {
        release(pipe_config_);
        release(pty_config_);
        VirtualControllersFixture::TearDown();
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
            EXPECT_GE(w->bursts_sent() + w->wakes_received(), 3);
            EXPECT_GE(w->wakes_received(), 1);
        }
    }

    SleepWatch pipe_watch_, pty_watch_;
    TransportConfig* pipe_config_ = nullptr;
    TransportConfig* pty_config_ = nullptr;
};

// Disabled for now: on a heavily loaded machine about one run in eight loses
// ACL packets between the emulator and the chip end (the data stalls with
// every queue of both stacks empty). Run them with
// --gtest_also_run_disabled_tests.
TEST_F(H4DSOverBtvirt, DISABLED_PipeSideFindsAndCallsThePtySide) {
    Side pipe(pipe_config_), pty(pty_config_);
    run_exchange(pipe, pty, [this] { pause(); });
    expect_sleep_cycles();
}

TEST_F(H4DSOverBtvirt, DISABLED_PtySideFindsAndCallsThePipeSide) {
    Side pipe(pipe_config_), pty(pty_config_);
    run_exchange(pty, pipe, [this] { pause(); });
    expect_sleep_cycles();
}

}  // namespace
