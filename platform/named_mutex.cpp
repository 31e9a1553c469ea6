#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/clock.h"
#include "platform/shared_folder.h"
#include "platform/thread.h"

namespace platform {

struct SystemMutex::Entry {
    std::string path;
    int fd = -1;
    pid_t owner = 0;     // thread that holds it, 0 when free in this process
    pid_t acquirer = 0;  // thread polling the file lock for this process
    int count = 0;       // recursion depth of the owner
    int handles = 0;     // open SystemMutex objects on this entry
    bool abandoned = false;
    std::condition_variable cv;
};

namespace {

std::mutex table_mutex;
std::map<std::string, std::weak_ptr<SystemMutex::Entry>>& table() {
    static auto* t = new std::map<std::string, std::weak_ptr<SystemMutex::Entry>>;
    return *t;
}

std::string file_name_for(const std::string& name) {
    std::string out;
    for (char c : name)
        out += (c == '/' || c == '\0') ? '-' : c;
    if (out.empty() || out == "." || out == "..")
        out = "_" + out;
    if (out.size() > 200) {
        out = out.substr(0, 160) + "~" + std::to_string(std::hash<std::string>{}(name));
    }
    return out;
}

// Releases, under table_mutex, what the calling thread holds of the entry.
void release_locked(SystemMutex::Entry& e, bool abandon) {
    e.owner = 0;
    e.count = 0;
    e.abandoned = abandon;
    if (!abandon) {
        // An empty file tells the next taker that the release was orderly.
        if (ftruncate(e.fd, 0) != 0) {
        }
    }
    flock(e.fd, LOCK_UN);
    e.cv.notify_all();
}

// Mutexes the current thread holds; released as abandoned when the thread ends.
struct HeldByThread {
    std::vector<std::shared_ptr<SystemMutex::Entry>> entries;
    ~HeldByThread() {
        std::lock_guard lock(table_mutex);
        pid_t me = current_thread_id();
        for (auto& e : entries) {
            if (e->owner == me)
                release_locked(*e, true);
        }
    }
    void add(const std::shared_ptr<SystemMutex::Entry>& e) {
        if (std::find(entries.begin(), entries.end(), e) == entries.end())
            entries.push_back(e);
    }
    void remove(const std::shared_ptr<SystemMutex::Entry>& e) {
        entries.erase(std::remove(entries.begin(), entries.end(), e), entries.end());
    }
};
thread_local HeldByThread held_by_thread;

// The folder is shared by every user, so a name there may be anything another
// user put in its place: a link is not followed (it could make us truncate a
// file of ours), a FIFO must not block the open, and only a plain file is
// taken. An existing file is opened as it is, so that users share it; a new
// one is made readable and writable by all for the same reason.
int open_lock_file(const std::string& path) {
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0)
            fchmod(fd, 0666);
        else if (errno == EEXIST)
            fd = open(path.c_str(), kFlags);
    }
    if (fd < 0) {
        if (errno == ELOOP)
            fprintf(stderr, "%s is a link; the mutex is refused\n", path.c_str());
        else if (errno == EISDIR || errno == ENXIO)  // a folder, a FIFO without reader, a socket
            fprintf(stderr, "%s; the mutex is refused\n", not_a_plain_file(path).c_str());
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s; the mutex is refused\n", not_a_plain_file(path, st.st_mode).c_str());
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string mutex_directory() {
    const char* dir = std::getenv("PARLET_MUTEX_DIR");
    return (dir && *dir) ? dir : "/tmp/parlet-mutex";
}

SystemMutex::SystemMutex(const std::string& name) {
    std::string dir = mutex_directory();
    if (mkdir(dir.c_str(), 01777) == 0)
        chmod(dir.c_str(), 01777);  // just made: against the umask
    std::string path = dir + "/" + file_name_for(name);

    std::lock_guard lock(table_mutex);
    // Made first by another user (or a link to their folder), the folder
    // would let them remove our lock files while we hold them.
    std::string error;
    if (!shared_folder_usable(dir, &error)) {
        static auto* said = new std::set<std::string>;
        if (said->insert(dir).second)
            fprintf(stderr, "%s; the mutexes there are refused\n", error.c_str());
        return;
    }
    auto& slot = table()[path];
    if (auto e = slot.lock()) {
        ++e->handles;
        entry_ = e;
        return;
    }
    int fd = open_lock_file(path);
    if (fd < 0) {
        table().erase(path);
        return;
    }
    auto e = std::make_shared<Entry>();
    e->path = path;
    e->fd = fd;
    e->handles = 1;
    slot = e;
    entry_ = e;
}

SystemMutex::~SystemMutex() {
    if (!entry_)
        return;
    std::lock_guard lock(table_mutex);
    if (--entry_->handles == 0) {
        // The last handle in this process: the mutex goes with it.
        if (entry_->owner != 0)
            release_locked(*entry_, true);
        close(entry_->fd);
        entry_->fd = -1;
        table().erase(entry_->path);
    }
}

WaitResult SystemMutex::lock(uint32_t milliseconds) {
    if (!entry_)
        return WaitResult::failed;
    Entry& e = *entry_;
    const pid_t me = current_thread_id();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(milliseconds == kInfinite ? 0 : milliseconds);
    const int64_t start = monotonic_ns();

    std::unique_lock lock(table_mutex);
    if (e.owner == me) {
        ++e.count;
        return WaitResult::signaled;
    }
    auto busy = [&] { return e.owner != 0 || e.acquirer != 0; };
    while (busy()) {
        if (milliseconds == kInfinite) {
            e.cv.wait(lock);
        } else if (e.cv.wait_until(lock, deadline) == std::cv_status::timeout && busy()) {
            return WaitResult::timeout;
        }
    }
    // Free inside this process: now contend with other processes.
    e.acquirer = me;
    lock.unlock();
    int step = 1;
    bool got = false;
    bool failed = false;
    for (;;) {
        if (flock(e.fd, LOCK_EX | LOCK_NB) == 0) {
            got = true;
            break;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            failed = true;
            break;
        }
        int left = milliseconds == kInfinite
                       ? step
                       : (int)(milliseconds - (monotonic_ns() - start) / 1000000);
        if (milliseconds != kInfinite && left <= 0)
            break;
        sleep_milliseconds(std::min(step, left));
        step = std::min(step * 2, 10);
    }
    lock.lock();
    e.acquirer = 0;
    if (!got) {
        e.cv.notify_all();
        return failed ? WaitResult::failed : WaitResult::timeout;
    }
    // A pid left in the file means the last owner died holding it.
    struct stat st {};
    bool abandoned = e.abandoned || (fstat(e.fd, &st) == 0 && st.st_size > 0);
    std::string pid = std::to_string(getpid());
    if (ftruncate(e.fd, 0) != 0 || pwrite(e.fd, pid.data(), pid.size(), 0) < 0) {
    }
    e.abandoned = false;
    e.owner = me;
    e.count = 1;
    held_by_thread.add(entry_);
    return abandoned ? WaitResult::abandoned : WaitResult::signaled;
}

bool SystemMutex::unlock() {
    if (!entry_)
        return false;
    std::lock_guard lock(table_mutex);
    Entry& e = *entry_;
    if (e.owner != current_thread_id())
        return false;
    if (--e.count == 0) {
        release_locked(e, false);
        held_by_thread.remove(entry_);
    }
    return true;
}

}  // namespace platform
