#pragma once
// Test support: a forked child, optionally running as another local user,
// that does one thing (makes a folder, plants a link, holds a lock, listens
// on a socket) and then keeps what it made open until the test lets it go.
// Nothing is executed, so the child needs no copy of a program it could
// reach from a private clone. Used by one test thread; the child is killed
// when the object goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "platform/testing/other_user.h"

namespace platform_testing {

class ChildAsUser {
  public:
    ChildAsUser() = default;
    ChildAsUser(const ChildAsUser&) = delete;
    ChildAsUser& operator=(const ChildAsUser&) = delete;
    ~ChildAsUser() { kill_now(); }

    // Forks a child that runs as uid (-1: as we do), calls body and reports
    // whether it returned true; true once it has. The child then waits
    // until release() or kill_now(), keeping its descriptors.
    bool start(int uid, const std::function<bool()>& body) {
        // Close-on-exec: a program the test starts meanwhile must not keep
        // the hold pipe open, or release() would wait for that program too.
        int ready[2], hold[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return false;
        if (pipe2(hold, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Only its own two pipe ends: a held copy of an earlier child's
            // pipe would keep that child from ending when released.
            const unsigned low = static_cast<unsigned>(std::min(ready[1], hold[0]));
            const unsigned high = static_cast<unsigned>(std::max(ready[1], hold[0]));
            if (low > 3)
                close_range(3, low - 1, 0);
            if (high > low + 1)
                close_range(low + 1, high - 1, 0);
            close_range(high + 1, ~0U, 0);
            bool ok = uid == -1 || become_user(static_cast<uid_t>(uid));
            ok = ok && body();
            char answer = ok ? 'y' : 'n';
            if (write(ready[1], &answer, 1) != 1)
                _exit(1);
            char none;
            while (read(hold[0], &none, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        char answer = 'n';
        const bool told = pid_ > 0 && read(ready[0], &answer, 1) == 1;
        close(ready[0]);
        return told && answer == 'y';
    }

    // Runs body as uid in a child and waits for it: whether it returned true.
    static bool run(int uid, const std::function<bool()>& body) {
        ChildAsUser child;
        const bool ok = child.start(uid, body);
        child.release();
        return ok;
    }

    pid_t pid() const { return pid_; }

    // Lets the child end in its own time and waits for it.
    void release() {
        if (hold_ >= 0)
            close(hold_);
        hold_ = -1;
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Ends the child at once, as a crash would, and reaps it.
    void kill_now() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        if (hold_ >= 0)
            close(hold_);
        hold_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

// The body of a child that holds an exclusive lock on a file or a folder
// (the lock of a module or of the emulator's files) until it is let go.
inline std::function<bool()> holds_lock(const std::string& path) {
    return [path] {
        const int fd = open(path.c_str(), O_RDONLY);
        return fd >= 0 && flock(fd, LOCK_EX) == 0;
    };
}

// How a lock's holder is named while another process keeps it: "NAME is
// held by pid N of uid U".
inline std::string held_by(const std::string& name, pid_t pid, int uid) {
    return name + " is held by pid " + std::to_string(pid) + " of uid " + std::to_string(uid);
}

}  // namespace platform_testing
