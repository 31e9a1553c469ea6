#pragma once
// Test support: watches both directions of an H4DS line, byte for byte, and
// tells when it sleeps and how often each side woke the other. The line
// sleeps once the last thing each side sent is "yms"; a "wu" is a wake-up.
// The messages are written out here by hand, not taken from the stack.
// It can watch a transport (as its trace observer: tx is the host's side) or
// be fed by a relay; any thread may read it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "transports/devices/trace.h"

namespace h4ds_testing {

class SleepWatch : public TraceObserver {
  public:
    using Message = std::array<uint8_t, 12>;
    static constexpr Message kYms = {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0,
                                     0xF0, 0x50, 0x79, 0x6D, 0x73, 0x00};
    static constexpr Message kWu = {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0,
                                    0xF0, 0x50, 0x77, 0x75, 0x00, 0x00};

    void from_host(const uint8_t* data, int length) { feed(host_, data, length); }
    void from_chip(const uint8_t* data, int length) { feed(chip_, data, length); }
    void tx(const uint8_t* data, int length) override { from_host(data, length); }
    void rx(const uint8_t* data, int length) override { from_chip(data, length); }

    bool asleep() {
        std::lock_guard g(mutex_);
        return was_asleep_;
    }
    // Times the line fell asleep.
    int sleeps() {
        std::lock_guard g(mutex_);
        return sleeps_;
    }
    // Wake-ups ("wu") the host sent, and the chip.
    int host_wakes() {
        std::lock_guard g(mutex_);
        return host_.wakes;
    }
    int chip_wakes() {
        std::lock_guard g(mutex_);
        return chip_.wakes;
    }

  private:
    struct Direction {
        Message tail{};  // the last 12 bytes, oldest first
        int held = 0;
        int wakes = 0;
        bool said_yms() const { return held == 12 && tail == kYms; }
    };

    void feed(Direction& d, const uint8_t* data, int length) {
        std::lock_guard g(mutex_);
        for (int i = 0; i < length; ++i) {
            std::rotate(d.tail.begin(), d.tail.begin() + 1, d.tail.end());
            d.tail.back() = data[i];
            d.held = std::min(d.held + 1, 12);
            d.wakes += d.held == 12 && d.tail == kWu;
        }
        const bool now = host_.said_yms() && chip_.said_yms();
        sleeps_ += now && !was_asleep_;
        was_asleep_ = now;
    }

    std::mutex mutex_;
    Direction host_, chip_;
    bool was_asleep_ = false;
    int sleeps_ = 0;
};

}  // namespace h4ds_testing
