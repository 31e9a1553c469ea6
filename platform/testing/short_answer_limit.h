#pragma once
// Test support: a one-second answer limit for the USB device handles opened
// while it lives, for tests that stop or hang a driver stand-in on purpose and
// wait for the handles to be taken for dead. The limit before it comes back at
// its end.
#include "platform/device_io.h"

namespace platform_testing {

class ShortAnswerLimit {
  public:
    explicit ShortAnswerLimit(int ms = 1000) : before_(platform::stand_in_answer_limit_ms()) {
        platform::set_stand_in_answer_limit_ms(ms);
    }
    ~ShortAnswerLimit() { platform::set_stand_in_answer_limit_ms(before_); }
    ShortAnswerLimit(const ShortAnswerLimit&) = delete;
    ShortAnswerLimit& operator=(const ShortAnswerLimit&) = delete;

  private:
    int before_;
};

// An answer limit of ten minutes, past any wait of a test: for a test that
// shows that something other than the answer limit ends a wait.
class NoAnswerLimit : public ShortAnswerLimit {
  public:
    NoAnswerLimit() : ShortAnswerLimit(600000) {}
};

}  // namespace platform_testing
