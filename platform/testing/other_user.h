#pragma once
// Test support: the second local user of the tests (nobody) and the switch
// to it. Only root can switch users; a child process switches after fork,
// the test's own process never does. cannot_become() gives the reason a test
// skips with where no switch is possible. No state; safe from any thread.
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace platform_testing {

constexpr uid_t kOtherUser = 65534;  // nobody

// Switches the calling process, a child after fork, to user for good.
inline bool become_user(uid_t user) {
    return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0;
}

// Why this process cannot run anything as user; "" when it can.
inline std::string cannot_become(uid_t user) {
    if (geteuid() != 0)
        return "a second user needs root to run as uid " + std::to_string(user);
    return "";
}

}  // namespace platform_testing
