#include "tools/btvirt_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/clock.h"
#include "platform/device_names.h"
#include "platform/shared_folder.h"

namespace {

// Global like the emulator's own sockets; a test moves them elsewhere.
constexpr const char* kFilesFolder = "/tmp";
constexpr const char* kAdminLock = "parlet-btvirt.lock";
constexpr const char* kUsersLock = "parlet-btvirt.users";
constexpr const char* kPidFile = "parlet-btvirt.pid";
// Long enough for every user of ours that starts or stops the emulator
// meanwhile (a start takes up to 5 s, a stop 2 s, one after the other).
constexpr int kLockWaitMs = 60000;
constexpr int kSocketBufferWanted = 64 << 20;
// What btvirt -s creates and leaves behind.
constexpr const char* kBtvirtSockets[] = {"/tmp/bt-server-bredr", "/tmp/bt-server-amp",
                                          "/tmp/bt-server-le", "/tmp/bt-server-bredrle",
                                          "/tmp/bt-server-mon"};

std::string files_folder() {
    return platform::setting("PARLET_BTVIRT_DIR", kFilesFolder);
}

std::string file_path(const char* name) {
    return files_folder() + "/" + name;
}

// The emulator's socket was named for a test: nothing may be started for it.
bool socket_moved() {
    return !platform::setting("PARLET_BTVIRT_SOCKET", "").empty();
}

// A lock file of ours or root's; others may share one that root made, so it
// is readable by all (flock needs no more) and writable by nobody else.
int open_lock(const std::string& path, std::string* error) {
    return platform::open_owned_file(path, O_RDONLY, true, 0644, nullptr, error);
}

// Takes the lock within the time allowed, saying at once when it waits for
// another process; else says who holds it.
bool take_lock(int fd, int op, const std::string& path, std::string* error) {
    return platform::lock_file_told(
        fd, op, platform::wait_bound_ms("PARLET_BTVIRT_LOCK_WAIT_MS", kLockWaitMs), path,
        [](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); }, error);
}

// An emulator we started, still alive and still btvirt.
pid_t started_emulator() {
    std::string error;
    int fd = platform::open_owned_file(file_path(kPidFile), O_RDONLY, false, 0, nullptr, &error);
    if (fd < 0) {
        if (errno != ENOENT)
            fprintf(stderr, "%s\n", error.c_str());
        return 0;
    }
    char text[32] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    long value = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    if (value <= 0 || value > 0x3fffffff)
        return 0;
    pid_t pid = static_cast<pid_t>(value);
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!(comm >> name) || name != "btvirt")
        return 0;
    return pid;
}

pid_t spawn_btvirt() {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Its own session, so that a terminal's Ctrl-C reaches only us; and the
    // signals that our caller blocks work again.
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Every user's controllers share it: a tool that dies mid-transfer leaves
    // a socket the emulator still writes to, and that write must fail alone
    // rather than end the emulator and every other tool's links with it. An
    // ignored signal stays ignored across exec.
    signal(SIGPIPE, SIG_IGN);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    // The emulator outlives its starter: it must not keep the starter's
    // files open (a lock its caller holds, a pipe someone reads to its end).
    close_range(3, ~0U, 0);
    execlp("btvirt", "btvirt", "-s", "-l0", static_cast<char*>(nullptr));
    _exit(127);
}

}  // namespace

bool BtvirtService::keep_started_pid(pid_t pid, std::string* error) {
    const std::string path = file_path(kPidFile);
    int fd = platform::open_owned_file(path, O_WRONLY, true, 0644, nullptr, error);
    if (fd < 0)
        return false;
    std::string text = std::to_string(pid) + "\n";
    const bool ok = ftruncate(fd, 0) == 0 &&
                    write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok)
        *error = path + ": " + strerror(errno);
    close(fd);
    return ok;
}

std::string BtvirtService::socket_path() {
    return platform::setting("PARLET_BTVIRT_SOCKET", kBtvirtBredrSocket);
}

int BtvirtService::connect_controller() {
    std::string refusal;
    pid_t server = 0;
    int fd = connect_controller(&refusal, &server);
    if (fd < 0 && !refusal.empty()) {
        // Once a process: every controller would repeat it.
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            fprintf(stderr, "%s\n", refusal.c_str());
        errno = EACCES;
    }
    return fd;
}

int BtvirtService::connect_controller(std::string* refusal, pid_t* server) {
    const std::string path = socket_path();
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Our end as large as the system lets it be (it caps the figure). What
    // the emulator can write before it drops is set by its own end.
    int big = kSocketBufferWanted;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    // Everything our controllers carry goes through the emulator: another
    // user serving its socket would read and forge all of it.
    uid_t uid = 0;
    pid_t pid = 0;
    if (!platform::socket_peer(fd, &uid, &pid) || !platform::trusted_owner(uid)) {
        close(fd);
        *refusal = "the emulator's socket " + path + " is served by uid " + std::to_string(uid) +
                   " (pid " + std::to_string(pid) + "), not by you or root; refused";
        errno = EACCES;
        return -1;
    }
    *server = pid;
    return fd;
}

bool BtvirtService::btvirt_installed() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string file = dirs.substr(at, end - at) + "/btvirt";
        if (access(file.c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

std::string BtvirtService::describe_emulator() {
    std::string text;
    std::string refusal;
    pid_t server = 0;
    int probe = connect_controller(&refusal, &server);
    if (probe >= 0) {
        close(probe);
        text = "the emulator answers on " + socket_path();
    } else if (!refusal.empty()) {
        text = refusal;
    } else {
        text = "nothing answers on " + socket_path() + " (" + strerror(errno) + ")";
    }
    pid_t pid = started_emulator();
    text += pid > 0 ? "; the shared btvirt (pid " + std::to_string(pid) + ") runs"
                    : "; no shared btvirt runs";
    return text;
}

bool BtvirtService::join(std::string* error) {
    if (users_fd_ >= 0)
        return true;
    const std::string folder = files_folder();
    if (!platform::shared_folder_usable(folder, error))
        return false;
    const std::string admin_path = file_path(kAdminLock);
    const std::string users_path = file_path(kUsersLock);
    int admin = open_lock(admin_path, error);
    int users = admin >= 0 ? open_lock(users_path, error) : -1;
    if (admin < 0 || users < 0 || !take_lock(admin, LOCK_EX, admin_path, error) ||
        !take_lock(users, LOCK_SH, users_path, error)) {
        if (admin >= 0)
            close(admin);
        if (users >= 0)
            close(users);
        return false;
    }
    bool ok = true;
    std::string refusal;
    pid_t server = 0;
    int probe = connect_controller(&refusal, &server);
    if (probe >= 0) {
        close(probe);
        emulator_pid_ = server;
    } else if (!refusal.empty()) {
        *error = refusal;
        ok = false;
    } else if (socket_moved()) {
        *error = "nothing answers on " + socket_path();
        ok = false;
    } else if (!btvirt_installed()) {
        *error = "btvirt is not installed (Debian package bluez-test-tools)";
        ok = false;
    } else {
        pid_t pid = spawn_btvirt();
        ok = pid > 0;
        // Wait for its sockets (bounded).
        for (int i = 0; ok && i < 100; ++i) {
            probe = connect_controller(&refusal, &server);
            if (probe >= 0) {
                close(probe);
                break;
            }
            if (!refusal.empty()) {
                ok = false;
                break;
            }
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid)
                ok = false;
            platform::sleep_milliseconds(50);
        }
        if (ok && probe < 0)
            ok = false;
        if (ok) {
            emulator_pid_ = pid;
            std::string refused;
            if (!keep_started_pid(pid, &refused))
                fprintf(stderr, "%s; the emulator's pid is not kept\n", refused.c_str());
        } else {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
            *error = refusal.empty() ? "btvirt -s -l0 did not start" : refusal;
        }
    }
    close(admin);  // releases the admin lock
    if (!ok) {
        close(users);
        return false;
    }
    users_fd_ = users;
    return true;
}

void BtvirtService::leave() {
    if (users_fd_ < 0)
        return;
    std::string error;
    const std::string admin_path = file_path(kAdminLock);
    int admin = open_lock(admin_path, &error);
    if (admin >= 0 && !take_lock(admin, LOCK_EX, admin_path, &error)) {
        close(admin);
        admin = -1;
    }
    if (admin < 0) {
        // Without the admin lock another user may be starting it: leave it be.
        fprintf(stderr, "%s; the emulator is left running\n", error.c_str());
    } else if (flock(users_fd_, LOCK_EX | LOCK_NB) == 0) {
        // Exclusive only when no other user holds it.
        pid_t pid = started_emulator();
        if (pid > 0) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) {
                waitpid(pid, nullptr, WNOHANG);  // reaps it when it is our child
                platform::sleep_milliseconds(20);
            }
            if (kill(pid, 0) == 0)
                kill(pid, SIGKILL);
            waitpid(pid, nullptr, WNOHANG);
            for (const char* s : kBtvirtSockets)
                unlink(s);
            unlink(file_path(kPidFile).c_str());
        }
    }
    close(users_fd_);
    users_fd_ = -1;
    emulator_pid_ = 0;
    if (admin >= 0)
        close(admin);
}
