#pragma once
// For benchmarks: the system calls and context switches that a piece of work
// costs, counted in a child process. The child traps every system call of
// every thread it runs (read, write, recv, send, poll, futex, eventfd and all
// others alike; only the calls that start and end threads and change signal
// masks pass uncounted), counts it and makes it on the caller's behalf, so the
// work runs slower there than in the timed runs: compare counts only with
// counts taken the same way. Call it while this process has a single thread;
// it waits for the child and owns nothing afterwards. Within the work,
// count_from_here() and count_until_here() narrow the count to a window (the
// transfer, without its set-up and tear-down); they do nothing elsewhere.
#include <functional>
#include <vector>

namespace platform {

struct SyscallCounts {
    long calls = 0;     // all trapped system calls
    long futex = 0;     // of which futex
    long nothing = 0;   // of which found nothing to do (EAGAIN: an empty
                        // read, receive or eventfd read, a full write)
    long switches = 0;  // voluntary context switches of the child's threads
};

// Runs `work` in a child process and fills `out`; false when counting is not
// available here (other than x86-64 Linux, or the filter was refused).
bool count_syscalls(const std::function<void()>& work, SyscallCounts* out);

// Inside the work of count_syscalls: the count starts (again) here.
void count_from_here();
// Inside the work of count_syscalls: the count ends here.
void count_until_here();

// Voluntary context switches of this process so far.
long voluntary_switches();

// The middle of several runs' figures (the mean of the two middle ones for an
// even count); runs must not be empty.
double median(std::vector<double> runs);

}  // namespace platform
