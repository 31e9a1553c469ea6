#pragma once
// Test support: runs a program as a child process with its standard output
// on a pipe or a pseudo-terminal, reads what it writes as it goes, and ends
// it by its pid if it overstays.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace proctest {

using Env = std::vector<std::pair<std::string, std::string>>;

class Process {
  public:
    // Starts program with args (argv[0] is the program path) and extra
    // environment; with terminal the child's standard output is a pty.
    Process(const std::string& program, const std::vector<std::string>& args, const Env& env,
            bool terminal = false) {
        int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
        if (terminal) {
            struct termios raw {};
            cfmakeraw(&raw);  // no "\r\n" for "\n": the bytes arrive as written
            if (openpty(&out[0], &out[1], nullptr, &raw, nullptr) != 0)
                std::abort();
        } else if (pipe(out) != 0) {
            std::abort();
        }
        if (pipe(err) != 0 || pipe(in) != 0)
            std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]})
                close(fd);
            for (const auto& [k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        close(in[0]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        in_fd_ = in[1];
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {out_fd_, err_fd_, in_fd_})
            if (fd >= 0)
                close(fd);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void Write(const std::string& text) {
        if (in_fd_ >= 0 && write(in_fd_, text.data(), text.size()) < 0) {
        }
    }

    void Signal(int signal) {
        if (pid_ > 0)
            kill(pid_, signal);
    }

    // Reads until the output contains text or the time is up.
    bool WaitForOutput(const std::string& text, int timeout_ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.find(text) == std::string::npos) {
            if (!Pump(until))
                return out.find(text) != std::string::npos;
        }
        return true;
    }

    // Reads to the end and reaps the child; -1 when it had to be killed.
    int Finish(int timeout_ms = 60000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Pump(until)) {
        }
        int status = 0;
        if (out_fd_ >= 0 || err_fd_ >= 0) {  // time is up
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out;
    std::string err;

  private:
    // One poll round; false when both streams ended or the time is up.
    bool Pump(std::chrono::steady_clock::time_point until) {
        if (out_fd_ < 0 && err_fd_ < 0)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return false;
        struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        int n = poll(fds, 2, static_cast<int>(left));
        if (n <= 0)
            return n == 0 ? false : true;
        Drain(fds[0], &out_fd_, &out);
        Drain(fds[1], &err_fd_, &err);
        return true;
    }
    static void Drain(const struct pollfd& p, int* fd, std::string* into) {
        if (*fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        char buf[4096];
        ssize_t n = read(*fd, buf, sizeof buf);
        if (n > 0) {
            into->append(buf, static_cast<size_t>(n));
        } else {  // end of file, or EIO from a pty whose child is gone
            close(*fd);
            *fd = -1;
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
};

struct Result {
    int code;
    std::string out;
    std::string err;
};

inline Result Run(const std::string& program, const std::vector<std::string>& args, const Env& env,
                  bool terminal = false) {
    Process p(program, args, env, terminal);
    int code = p.Finish();
    return {code, p.out, p.err};
}

// Holds a named mutex in a helper process, driven through its standard input.
class MutexHolder {
  public:
    MutexHolder(const std::string& holder_program, const std::string& text, const Env& env)
        : process_(holder_program, {text}, env) {}
    bool Lock() {
        process_.Write("lock 0\n");
        return process_.WaitForOutput("locked\n", 10000);
    }
    bool Unlock() {
        process_.Write("unlock\n");
        return process_.WaitForOutput("unlocked\n", 10000);
    }

  private:
    Process process_;
};

}  // namespace proctest
