#pragma once
#include <cstdint>
#include <list>

class TimerCallback {
  public:
    virtual ~TimerCallback() = default;
    virtual void Invoke() = 0;
};

// Calls a member function of one target; its result is ignored.
template <class T, class R = int>
class MemberCallback : public TimerCallback {
  public:
    using Method = R (T::*)();
    MemberCallback(T* target, Method m) : object(target), method(m) {}
    void Invoke() override {
        if (object && method)
            (object->*method)();
    }

    T* object;
    Method method;
};

// A one-shot millisecond timer that owns its callback.
class Timer {
  public:
    enum State { idle = 0, running = 1, fired = 2 };
    static constexpr unsigned kNoDeadline = 0x7FFFFFFF;

    Timer() = default;
    virtual ~Timer() { delete callback; }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void SetPeriod(int milliseconds);
    // Arms the timer from the current clock; a period of 0 leaves it alone.
    void Start();
    // The same from a clock reading the caller holds.
    void Start(int now);
    void Stop() { state = idle; }
    // Milliseconds to the deadline, or kNoDeadline after firing or when not running.
    unsigned Check(int now, bool* fired);
    // Replaces the callback, deleting the one held before.
    void SetCallback(TimerCallback* cb);

    int deadline = 0;
    int period = 0;
    TimerCallback* callback = nullptr;
    int state = idle;
};

// Fires every due timer of the list and returns the milliseconds to the
// earliest pending deadline, at most limit_ms.
unsigned timer_list_service(std::list<Timer*>* timers, unsigned limit_ms);
// The same at a given clock reading, for callers (and tests) that hold one.
unsigned timer_list_service_at(std::list<Timer*>* timers, unsigned limit_ms, int now);

// Milliseconds since 1970-01-01 UTC, modulo 2^32.
int millisecond_clock();
// What Timer::Start and timer_list_service read: monotonic milliseconds (an
// arbitrary start), unless a test has installed a clock of its own (null puts the real one back),
// so that protocol timers can be driven without waiting.
using TimerClock = int (*)();
void set_timer_clock(TimerClock clock);
int timer_clock();
// Calibrates the clock against the time of day; returns the tick length in ns
// and, when out is given, stores {0, tick length} there.
int millisecond_clock_init(int* out);
void sleep_ms(int milliseconds);
