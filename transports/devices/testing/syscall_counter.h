#pragma once
// Benchmark support: counts every system call this process and the threads
// it starts from now on make (reads, writes, recv, send, poll, futex, all),
// through the kernel's raw_syscalls:sys_enter tracepoint. The counts of a
// thread are added when it ends, so read total() after the stacks have
// stopped. Where the tracepoint cannot be had (no tracefs, no permission)
// total() is -1.
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace transports_testing {

class SyscallCounter {
  public:
    SyscallCounter() {
        long id = -1;
        for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                                 "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
            if (FILE* f = std::fopen(path, "r")) {
                if (std::fscanf(f, "%ld", &id) != 1)
                    id = -1;
                std::fclose(f);
            }
            if (id >= 0)
                break;
        }
        if (id < 0)
            return;
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = static_cast<uint64_t>(id);
        attr.inherit = 1;
        attr.sample_period = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    ~SyscallCounter() {
        if (fd_ >= 0)
            close(fd_);
    }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    long total() const {
        uint64_t value = 0;
        if (fd_ < 0 || read(fd_, &value, sizeof value) != sizeof value)
            return -1;
        return static_cast<long>(value);
    }

  private:
    int fd_ = -1;
};

}  // namespace transports_testing

namespace transports_testing {

// Runs run() (which starts and stops its stacks) and adds the system calls it
// made to *calls, or -1 once when they cannot be counted.
template <class Run>
double counted(Run run, long* calls) {
    SyscallCounter counter;
    const double seconds = run();
    const long n = counter.total();
    *calls = n < 0 || *calls < 0 ? -1 : *calls + n;
    return seconds;
}

}  // namespace transports_testing
