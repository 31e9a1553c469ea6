/*
 * Helpers for files in a folder that other local users may also write in. They check that the
 * folder and each opened file belong to this user or root and are of the expected kind, open files
 * without following links or blocking on FIFOs, and take flock() locks with a bounded wait that
 * can name the holding process from /proc/locks. Failures come back as one readable line in
 * *error. Wait bounds read from the environment, a socket peer's credentials and a pidfd for a
 * process are also provided.
 */
#include "platform/shared_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/clock.h"

namespace platform {

namespace {

// Permission and special bits only, as four octal digits: 041777 gives "1777".
std::string mode_text(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

// A regular file, or any kind not listed here, gets the generic text.
std::string not_a_plain_file(const std::string& path, mode_t mode) {
    const char* kind = S_ISDIR(mode)                    ? "a folder"
                       : S_ISLNK(mode)                  ? "a link"
                       : S_ISFIFO(mode)                 ? "a FIFO"
                       : S_ISSOCK(mode)                 ? "a socket"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                        : nullptr;
    return kind ? path + " is " + kind + ", not a plain file" : path + " is not a plain file";
}

// lstat, so a link is reported as a link rather than as its target.
std::string not_a_plain_file(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? not_a_plain_file(path, st.st_mode)
                                         : path + " is not a plain file";
}

bool trusted_owner(uid_t uid) {
    return uid == geteuid() || uid == 0;
}

bool shared_folder_usable(const std::string& dir, std::string* error) {
    struct stat st {};
    // lstat, not stat, so a link to a folder is seen and refused instead of followed.
    if (lstat(dir.c_str(), &st) != 0) {
        *error = dir + ": " + strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *error = dir + " is a link; refused";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = dir + " is not a folder; refused";
        return false;
    }
    if (!trusted_owner(st.st_uid)) {
        *error =
            dir + " belongs to uid " + std::to_string(st.st_uid) + ", not to you or root; refused";
        return false;
    }
    // Group or other write access passes only with the sticky bit: 1777 passes, 0777 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        *error = dir + " has mode " + mode_text(st.st_mode) +
                 ": others may write in it and it is not sticky; refused";
        return false;
    }
    return true;
}

// Opens path with only the access mode taken from flags, creating it with mode when asked and
// absent. Returns the descriptor, or -1 with *error set; errno is EPERM when the opened file
// itself was refused. *created tells whether this call made the file.
int open_owned_file(const std::string& path, int flags, bool create, mode_t mode, bool* created,
                    std::string* error) {
    // O_NOFOLLOW makes a link in the last path step fail with ELOOP; O_NONBLOCK keeps open() from
    // waiting on a FIFO.
    const int base = (flags & O_ACCMODE) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool made = false;
    int fd = open(path.c_str(), base);
    if (fd < 0 && errno == ENOENT && create) {
        fd = open(path.c_str(), base | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            made = true;
            // Ours and new: the umask must not decide who may open it.
            fchmod(fd, mode);
        } else if (errno == EEXIST) {
            fd = open(path.c_str(), base);
        }
    }
    if (fd < 0) {
        if (errno == ELOOP)
            *error = path + " is a link; refused";
        else if (errno == ENXIO || errno == EISDIR)  // a FIFO without reader, a socket, a folder
            *error = not_a_plain_file(path) + "; refused";
        else
            *error = path + ": " + strerror(errno);
        return -1;
    }
    struct stat st {};
    std::string why;
    if (fstat(fd, &st) != 0)
        why = path + ": " + strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = not_a_plain_file(path, st.st_mode) + "; refused";
    else if (!trusted_owner(st.st_uid))
        why =
            path + " belongs to uid " + std::to_string(st.st_uid) + ", not to you or root; refused";
    else if (st.st_nlink != 1)
        why = path + " has " + std::to_string(st.st_nlink) + " names; refused";
    if (!why.empty()) {
        close(fd);
        *error = why;
        errno = EPERM;
        return -1;
    }
    // Only the open itself may block on nothing: reads and writes block.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (created)
        *created = made;
    return fd;
}

// Retries a non-blocking flock until it succeeds or ms have passed, sleeping 1, 2, 4 … up to 50 ms
// between tries but never past the deadline; with ms 0 there is exactly one try. A timeout leaves
// errno EWOULDBLOCK, and EINTR is retried.
bool lock_file_within(int fd, int op, int ms) {
    const int64_t deadline = monotonic_ns() + static_cast<int64_t>(ms) * 1000000;
    int step = 1;
    for (;;) {
        if (flock(fd, op | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        // Whole milliseconds, rounded down, so less than 1 ms left ends the wait instead of
        // sleeping 0.
        const int64_t left = (deadline - monotonic_ns()) / 1000000;
        if (left <= 0) {
            errno = EWOULDBLOCK;
            return false;
        }
        sleep_milliseconds(static_cast<int>(std::min<int64_t>(step, left)));
        step = std::min(step * 2, 50);
    }
}

namespace {

std::string duration_text(int ms) {
    return ms >= 1000 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

// Like lock_file_within, but first tells waiting once, naming the holder, and on failure puts a
// one-line reason in *error.
bool lock_file_told(int fd, int op, int ms, const std::string& name,
                    const std::function<void(const std::string&)>& waiting, std::string* error) {
    if (flock(fd, op | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK || errno == EINTR) {
        if (waiting) {
            const std::string holder = lock_holder(fd);
            waiting(name + " is held by " + (holder.empty() ? "another process" : holder) +
                    "; waiting up to " + duration_text(ms));
        }
        if (lock_file_within(fd, op, ms))
            return true;
    }
    if (errno != EWOULDBLOCK) {
        *error = "cannot lock " + name + ": " + strerror(errno);
        return false;
    }
    // Asked again: the holder may have changed during the wait.
    const std::string holder = lock_holder(fd);
    *error = name + " is held by " + (holder.empty() ? "another process" : holder) +
             "; gave up after " + duration_text(ms);
    return false;
}

// An unset or empty variable gives most, and so does any text strtol does not read in full as a
// number from 0 to most: "1.5" or "-3".
int wait_bound_ms(const char* variable, int most) {
    const char* value = std::getenv(variable);
    if (!value || !*value)
        return most;
    char* end = nullptr;
    errno = 0;
    const long ms = std::strtol(value, &end, 10);
    if (*end == '\0' && errno == 0 && ms >= 0 && ms <= most)
        return static_cast<int>(ms);
    // A mistyped bound would otherwise wait the full time without a word;
    // said once a process for each variable and value.
    static std::mutex said_lock;
    // Never destroyed, so it stays usable in calls made while static objects are torn down at
    // exit.
    static auto* said = new std::set<std::string>;
    const std::string line = std::string(variable) + "=" + value +
                             " is not a whole number of milliseconds from 0 to " +
                             std::to_string(most) + "; waiting up to " + duration_text(most);
    bool first;
    {
        std::lock_guard hold(said_lock);
        first = said->insert(line).second;
    }
    if (first)
        fprintf(stderr, "%s\n", line.c_str());
    return most;
}

// Matches this file's device:inode against the FLOCK lines of /proc/locks and returns "pid N of
// uid U", taking the uid from the owner of /proc/N; waiters' lines are skipped, and the result is
// empty when no holder is found.
std::string lock_holder(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return {};
    char device[32];
    snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters show "->".
        std::istringstream in(line);
        std::string number, kind, advisory, access, pid, file;
        if (!(in >> number >> kind) || kind == "->" || kind != "FLOCK")
            continue;
        if (!(in >> advisory >> access >> pid >> file) || file != device)
            continue;
        // A process that has gone, or whose /proc entry cannot be examined, still gives its pid
        // without a uid.
        struct stat process {};
        std::string text = "pid " + pid;
        if (stat(("/proc/" + pid).c_str(), &process) == 0)
            text += " of uid " + std::to_string(process.st_uid);
        return text;
    }
    return {};
}

bool socket_peer(int fd, uid_t* uid, pid_t* pid) {
    ucred cred{};
    socklen_t length = sizeof cred;
    // A short answer counts as failure and leaves *uid and *pid untouched.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return false;
    *uid = cred.uid;
    *pid = cred.pid;
    return true;
}

// The descriptor becomes readable when the process ends; -1 for a pid of 0 or below and when the
// system call fails.
int process_end_fd(pid_t pid) {
    if (pid <= 0)
        return -1;
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace platform
