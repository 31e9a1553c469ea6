#include "runtime/timer.h"

#include <atomic>
#include <mutex>

#include "platform/clock.h"

namespace {
// Process-wide calibration, done once: every stack asks for it when it is
// made, and a second calibration would move the clock under the threads of
// the first. The flag is published after the values it guards.
std::once_flag calibration;
std::atomic<bool> counter_available{false};
int64_t counter_frequency = 0;
int64_t counter_offset = 0;
std::atomic<TimerClock> installed_clock{nullptr};

int64_t mul_div(int64_t a, int64_t b, int64_t c) {
    // Rounds to nearest like the Win32 MulDiv.
    int64_t p = a * b;
    return (p >= 0 ? p + c / 2 : p - c / 2) / c;
}
}  // namespace

void Timer::SetPeriod(int milliseconds) {
    state = idle;
    period = milliseconds;
}

void Timer::Start() {
    Start(timer_clock());
}

void Timer::Start(int now) {
    if (period == 0)
        return;
    state = running;
    deadline = static_cast<int>(static_cast<uint32_t>(now) + static_cast<uint32_t>(period));
}

unsigned Timer::Check(int now, bool* fired_flag) {
    if (state != running)
        return kNoDeadline;
    int diff = static_cast<int>(static_cast<uint32_t>(deadline) - static_cast<uint32_t>(now));
    if (diff > 0)
        return static_cast<unsigned>(diff);
    state = fired;
    *fired_flag = true;
    if (callback)
        callback->Invoke();
    return kNoDeadline;
}

void Timer::SetCallback(TimerCallback* cb) {
    if (cb != callback)
        delete callback;
    callback = cb;
}

unsigned timer_list_service_at(std::list<Timer*>* timers, unsigned limit_ms, int now) {
    for (;;) {
        bool fired = false;
        unsigned result = limit_ms;
        for (Timer* t : *timers) {
            unsigned left = t->Check(now, &fired);
            if (left < result)
                result = left;
        }
        if (!fired)
            return result;
    }
}

unsigned timer_list_service(std::list<Timer*>* timers, unsigned limit_ms) {
    return timer_list_service_at(timers, limit_ms, timer_clock());
}

void set_timer_clock(TimerClock clock) {
    installed_clock.store(clock);
}

int timer_clock() {
    TimerClock clock = installed_clock.load();
    if (clock)
        return clock();
    // Monotonic from the first reading: a step of the time of day must not
    // stall or fire a protocol timer.
    return static_cast<int>(static_cast<uint32_t>(platform::monotonic_ns() / 1000000));
}

int millisecond_clock() {
    if (counter_available.load(std::memory_order_acquire)) {
        int64_t counts = platform::performance_counter() + counter_offset;
        int64_t ms = counts * 1000 / static_cast<uint32_t>(counter_frequency);
        return static_cast<int>(static_cast<uint32_t>(ms));
    }
    platform::TimeOfDay t = platform::time_of_day();
    return static_cast<int>(static_cast<uint32_t>(t.time * 1000 + t.millitm));
}

int millisecond_clock_init(int* out) {
    std::call_once(calibration, [] {
        counter_frequency = platform::kCounterFrequency;
        int64_t counter = platform::performance_counter();
        platform::TimeOfDay t = platform::time_of_day();
        int64_t half = static_cast<uint32_t>(counter_frequency) / 2;
        counter_offset = (half * t.time) * 2 + mul_div(t.millitm, half, 500) - counter;
        counter_available.store(true, std::memory_order_release);
    });
    int tick = static_cast<int>(1000000000u / static_cast<uint32_t>(counter_frequency));
    if (out) {
        out[0] = 0;
        out[1] = tick;
    }
    return tick;
}

void sleep_ms(int milliseconds) {
    platform::sleep_milliseconds(milliseconds);
}
