#pragma once
// Test support: a program run as a child process and spoken to by lines. A
// thread of its own reads everything the child prints, so a full pipe never
// stops the child; the lines wait until a test asks for them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace runtime_testing {

class LineProcess {
  public:
    using Match = std::function<bool(const std::string&)>;
    struct Options {
        std::string dir;                                       // the child's folder, if set
        std::vector<std::pair<std::string, std::string>> env;  // set in the child
        Match keep;  // lines kept for the test; all if unset
    };

    LineProcess() = default;
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;
    ~LineProcess() { stop(); }

    bool start(const std::vector<std::string>& argv, const Options& options = {}) {
        int in[2], out[2];
        if (argv.empty() || pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (const auto& [name, value] : options.env)
                setenv(name.c_str(), value.c_str(), 1);
            if (!options.dir.empty() && chdir(options.dir.c_str()) != 0)
                _exit(126);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (pid_ < 0) {
            stop();
            return false;
        }
        signal(SIGPIPE, SIG_IGN);
        keep_ = options.keep;
        reader_ = std::thread([this] { read_all(); });
        return true;
    }

    pid_t pid() const { return pid_; }

    void say(const std::string& line) {
        std::string text = line + "\n";
        if (to_ >= 0 && write(to_, text.data(), text.size()) < 0)
            return;
    }

    // The first line so far or within ms that matches, taken away (the
    // others stay for later); empty after the time-out.
    std::string expect(const Match& match, int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::string found;
        arrived_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (size_t i = 0; i < lines_.size(); ++i)
                if (match(lines_[i])) {
                    found = std::move(lines_[i]);
                    lines_.erase(lines_.begin() + static_cast<long>(i));
                    return true;
                }
            return false;
        });
        return found;
    }
    std::string expect_prefix(const std::string& prefix, int ms) {
        return expect([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, ms);
    }
    // How many lines starting with prefix wait to be taken.
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const std::string& l : lines_)
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
    // Every line starting with prefix that has come so far, taken away.
    std::vector<std::string> take(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        std::deque<std::string> rest;
        for (std::string& l : lines_)
            (l.rfind(prefix, 0) == 0 ? out.push_back(std::move(l)) : rest.push_back(std::move(l)));
        lines_ = std::move(rest);
        return out;
    }

    // The child's exit status (128 + signal when killed) once it has ended
    // within ms, else -1.
    int wait_exit(int ms) {
        if (pid_ <= 0)
            return exit_status_;  // waitpid(-1) would take another child
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == 0) {
            int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
            if (fd >= 0) {
                pollfd p{fd, POLLIN, 0};
                while (poll(&p, 1, ms) < 0 && errno == EINTR) {
                }
                close(fd);
            }
            done = waitpid(pid_, &status, WNOHANG);
        }
        if (done != pid_)
            return -1;
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
    }

    // Says last_line (if any), closes the child's input and gives it ms to
    // end before it is killed; then the reader ends with the output.
    void stop(const std::string& last_line = "", int ms = 5000) {
        if (!last_line.empty())
            say(last_line);
        if (to_ >= 0) {
            close(to_);
            to_ = -1;
        }
        if (pid_ > 0 && wait_exit(ms) < 0) {
            kill(pid_, SIGKILL);
            wait_exit(-1);
        }
        if (reader_.joinable())
            reader_.join();
        if (from_ >= 0) {
            close(from_);
            from_ = -1;
        }
    }

  private:
    void read_all() {
        std::string partial;
        char buffer[65536];
        for (ssize_t n; (n = read(from_, buffer, sizeof buffer)) > 0;) {
            partial.append(buffer, static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
                std::string line = partial.substr(0, end);
                partial.erase(0, end + 1);
                if (!keep_ || keep_(line))
                    lines_.push_back(std::move(line));
            }
            arrived_.notify_all();
        }
    }

    pid_t pid_ = -1;
    int exit_status_ = -1;
    int to_ = -1;
    int from_ = -1;
    Match keep_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> lines_;
};

}  // namespace runtime_testing
