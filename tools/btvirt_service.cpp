#include "tools/btvirt_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/clock.h"

namespace {

// Global like the emulator's own sockets.
constexpr const char* kAdminLock = "/tmp/parlet-btvirt.lock";
constexpr const char* kUsersLock = "/tmp/parlet-btvirt.users";
constexpr const char* kPidFile = "/tmp/parlet-btvirt.pid";
constexpr int kSocketBufferWanted = 64 << 20;
// What btvirt -s creates and leaves behind.
constexpr const char* kBtvirtSockets[] = {"/tmp/bt-server-bredr", "/tmp/bt-server-amp",
                                          "/tmp/bt-server-le", "/tmp/bt-server-bredrle",
                                          "/tmp/bt-server-mon"};

int open_lock(const char* path) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0)
        fchmod(fd, 0666);
    return fd;
}

bool lock(int fd, int op) {
    for (;;) {
        if (flock(fd, op) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// An emulator we started, still alive and still btvirt.
pid_t started_emulator() {
    std::ifstream in(kPidFile);
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0)
        return 0;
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
    // signals that our caller blocks or ignores work again.
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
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

int BtvirtService::connect_controller() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kBtvirtBredrSocket, sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Our end as large as the system lets it be (it caps the figure). What
    // the emulator can write before it drops is set by its own end.
    int big = kSocketBufferWanted;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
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
    int probe = connect_controller();
    if (probe >= 0) {
        close(probe);
        text = "the emulator answers on " + std::string(kBtvirtBredrSocket);
    } else {
        text =
            "nothing answers on " + std::string(kBtvirtBredrSocket) + " (" + strerror(errno) + ")";
    }
    pid_t pid = started_emulator();
    text += pid > 0 ? "; the shared btvirt (pid " + std::to_string(pid) + ") runs"
                    : "; no shared btvirt runs";
    return text;
}

bool BtvirtService::join(std::string* error) {
    if (users_fd_ >= 0)
        return true;
    int admin = open_lock(kAdminLock);
    int users = open_lock(kUsersLock);
    if (admin < 0 || users < 0 || !lock(admin, LOCK_EX) || !lock(users, LOCK_SH)) {
        *error = "cannot take the emulator's lock files in /tmp";
        if (admin >= 0)
            close(admin);
        if (users >= 0)
            close(users);
        return false;
    }
    bool ok = true;
    int probe = connect_controller();
    if (probe >= 0) {
        close(probe);
    } else if (!btvirt_installed()) {
        *error = "btvirt is not installed (Debian package bluez-test-tools)";
        ok = false;
    } else {
        pid_t pid = spawn_btvirt();
        ok = pid > 0;
        // Wait for its sockets (bounded).
        for (int i = 0; ok && i < 100; ++i) {
            probe = connect_controller();
            if (probe >= 0) {
                close(probe);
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
            FILE* f = fopen(kPidFile, "w");
            if (f) {
                fprintf(f, "%d\n", static_cast<int>(pid));
                fclose(f);
                chmod(kPidFile, 0644);
            }
        } else {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
            *error = "btvirt -s -l0 did not start";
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
    int admin = open_lock(kAdminLock);
    if (admin >= 0)
        lock(admin, LOCK_EX);
    // Exclusive only when no other user holds it.
    if (flock(users_fd_, LOCK_EX | LOCK_NB) == 0) {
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
            unlink(kPidFile);
        }
    }
    close(users_fd_);
    users_fd_ = -1;
    if (admin >= 0)
        close(admin);
}
