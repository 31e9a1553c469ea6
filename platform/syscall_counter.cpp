/*
 * Counts the system calls made by a piece of work by running it in a forked child under a seccomp
 * filter that traps every call not made from one assembly gate. The SIGSYS handler counts each
 * trapped call, counting futex calls and -EAGAIN results separately, then makes the call through
 * the gate and puts its result back into the trapped thread's registers. The work may narrow the
 * measured window with count_from_here and count_until_here. The child sends the window's
 * differences back through a pipe. Off x86-64 Linux, count_syscalls returns false and the window
 * calls do nothing.
 */
#include "platform/syscall_counter.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>

// The one place allowed to make system calls once the filter is on: the
// trap handler makes every trapped call through it.
extern "C" long parlet_counted_syscall(long nr, long a, long b, long c, long d, long e, long f);
// The filter lets a call through only when the reported instruction pointer equals this label, the
// address right after the gate's syscall instruction.
extern "C" char parlet_counted_syscall_return[];
// Moves the C arguments into the kernel's registers: the number into rax, the next five arguments
// shifted down, the fourth into r10 because syscall overwrites rcx, and the seventh C argument,
// which is on the stack above the return address, into r9.
asm(R"(
    .text
    .globl parlet_counted_syscall
    .type parlet_counted_syscall, @function
parlet_counted_syscall:
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    movq %r8, %r10
    movq %r9, %r8
    movq 8(%rsp), %r9
    syscall
    .globl parlet_counted_syscall_return
parlet_counted_syscall_return:
    ret
    .size parlet_counted_syscall, . - parlet_counted_syscall
)");
#endif

namespace platform {

#if defined(__x86_64__) && defined(__linux__)

namespace {

// Atomic because every thread of the child that makes a call traps into the same handler.
std::atomic<long> trapped{0};
std::atomic<long> trapped_futex{0};
std::atomic<long> trapped_nothing{0};
// In the counting child only: the window's start and end.
bool counting = false;
SyscallCounts window_start;
SyscallCounts window_end;
// Set by the first count_until_here, so the end of the window is fixed once and later calls leave
// it as it is.
bool window_closed = false;

// Runs on SIGSYS in whichever thread trapped: the number comes from si_syscall and the arguments
// from the saved registers, in the kernel's order (rdi, rsi, rdx, r10, r8, r9). Writing the result
// into the saved rax makes it what the trapped call returns once the handler returns.
void on_trap(int, siginfo_t* info, void* context) {
    greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const int nr = info->si_syscall;
    trapped.fetch_add(1, std::memory_order_relaxed);
    if (nr == SYS_futex)
        trapped_futex.fetch_add(1, std::memory_order_relaxed);
    r[REG_RAX] = parlet_counted_syscall(nr, r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10],
                                        r[REG_R8], r[REG_R9]);
    if (r[REG_RAX] == -EAGAIN)
        trapped_nothing.fetch_add(1, std::memory_order_relaxed);
}

// Traps every call but those made from the counting gate, returns from the
// handler, signal-mask changes (a mask set from the handler would be undone by
// its return), and thread creation, set-up and exit (a new thread makes its
// first calls, and an ending thread frees its stack with madvise, or with
// munmap once the stack cache is full, with every signal blocked, where a trap
// would kill it).
bool install_filter() {
    // The filter reads 32-bit words, so the 64-bit gate address is compared in two halves, the low
    // half at kIp and the high half at kIp + 4.
    const auto gate = reinterpret_cast<uint64_t>(parlet_counted_syscall_return);
    const auto gate_low = static_cast<uint32_t>(gate);
    const auto gate_high = static_cast<uint32_t>(gate >> 32);
    constexpr uint32_t kNr = offsetof(seccomp_data, nr);
    constexpr uint32_t kArch = offsetof(seccomp_data, arch);
    constexpr uint32_t kIp = offsetof(seccomp_data, instruction_pointer);
    // Other architectures are let through. Each listed call jumps forward to the ALLOW that ends
    // the list, so adding one to the list means raising each earlier offset by one. All other
    // calls reach the instruction-pointer test and are allowed only when both halves match the
    // gate, and trapped otherwise.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 10, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigprocmask, 9, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_madvise, 8, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_munmap, 7, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rseq, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_set_robust_list, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIp),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, gate_low, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIp + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, gate_high, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog fprog{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    struct sigaction action {};
    action.sa_sigaction = on_trap;
    // SA_NODEFER keeps SIGSYS unblocked while the handler runs, since a trap raised while SIGSYS
    // is blocked would end the process.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSYS, &action, nullptr) != 0)
        return false;
    // Without no_new_privs, the kernel lets a process without CAP_SYS_ADMIN install a filter only
    // if it has no new privileges to gain.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    // Installed last, once the handler is in place for the first trap. Without TSYNC the filter
    // covers this thread and the threads it starts afterwards.
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

// getrusage here is itself a trapped call, and it is counted.
SyscallCounts now_counts() {
    SyscallCounts c;
    c.calls = trapped.load();
    c.futex = trapped_futex.load();
    c.nothing = trapped_nothing.load();
    c.switches = voluntary_switches();
    return c;
}

}  // namespace

// Restarts the window; when it is called more than once, the last call sets the start.
void count_from_here() {
    if (counting)
        window_start = now_counts();
}

void count_until_here() {
    if (counting && !window_closed) {
        window_end = now_counts();
        window_closed = true;
    }
}

// Forks so that the filter, which cannot be removed, stays in the child. If the filter cannot be
// installed, the child writes nothing and exits 1, and the parent's short read returns false.
bool count_syscalls(const std::function<void()>& work, SyscallCounts* out) {
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (child == 0) {
        close(fds[0]);
        SyscallCounts counts;
        bool ok = install_filter();
        if (ok) {
            counting = true;
            window_start = now_counts();
            work();
            count_until_here();
            counts.calls = window_end.calls - window_start.calls;
            counts.futex = window_end.futex - window_start.futex;
            counts.nothing = window_end.nothing - window_start.nothing;
            counts.switches = window_end.switches - window_start.switches;
        }
        const bool sent =
            ok && write(fds[1], &counts, sizeof counts) == static_cast<ssize_t>(sizeof counts);
        // _exit ends the child without running the parent's exit handlers or flushing the stdio
        // buffers it inherited.
        _exit(sent ? 0 : 1);
    }
    // The parent closes its write end, so a child that dies without writing gives end of file
    // instead of a read that blocks.
    close(fds[1]);
    SyscallCounts counts;
    const bool got = read(fds[0], &counts, sizeof counts) == static_cast<ssize_t>(sizeof counts);
    close(fds[0]);
    int status = 0;
    // The child is reaped in every case, even after a short read.
    waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    *out = counts;
    return true;
}

#else

bool count_syscalls(const std::function<void()>&, SyscallCounts*) {
    return false;
}

void count_from_here() {}
void count_until_here() {}

#endif

// Counts voluntary context switches for the whole process, across all its threads.
long voluntary_switches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

// Sorts a copy. An odd count gives the middle value ({3, 1, 2} gives 2), and an even count gives
// the mean of the two middle values ({4, 1, 3, 2} gives (2 + 3) / 2 = 2.5).
double median(std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    const size_t n = runs.size();
    return n % 2 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
}

}  // namespace platform
