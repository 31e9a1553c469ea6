/*
 * Starts the virtual-controllers tool as a child with its standard output on a pipe, waits up to
 * 15 s for its "ready" line, and fills the public name lists from the lines before it. stop sends
 * SIGTERM and waits about 5 s before SIGKILL, while kill_now goes straight to SIGKILL. The
 * destructor's stop reaps the child whichever way the test ends.
 */
#include "tools/virtual_controllers_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/clock.h"
#include "tools/btvirt_service.h"

bool ensure_btvirt_installed(const std::string& source_dir) {
    if (BtvirtService::btvirt_installed())
        return true;
    // The script's output is discarded. Only its exit status and a second check for btvirt decide
    // the result.
    std::string cmd = "bash '" + source_dir + "/scripts/setup.sh' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        return false;
    return BtvirtService::btvirt_installed();
}

bool VirtualControllersProcess::start(const std::string& tool, int pipes, int first_pipe, int ptys,
                                      std::string* error, bool* no_btvirt,
                                      const std::vector<std::string>& extra) {
    *no_btvirt = false;
    int out[2];
    // O_CLOEXEC keeps both ends out of the tool. The write end reaches it only through the dup2
    // below.
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = "pipe failed";
        return false;
    }
    std::vector<std::string> args = {tool,
                                     "--pipes",
                                     std::to_string(pipes),
                                     "--first-pipe",
                                     std::to_string(first_pipe),
                                     "--ptys",
                                     std::to_string(ptys)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // The tool goes when the test does, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The copy on fd 1 has no close-on-exec flag, so it alone survives execv as the tool's
        // stdout.
        dup2(out[1], 1);
        if (!stderr_file.empty()) {
            const int err =
                open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err >= 0)
                dup2(err, 2);
        }
        execv(tool.c_str(), argv.data());
        // Reached only when execv fails. The parent then sees end of file and reports that the
        // tool ended at once.
        _exit(127);
    }
    // Closing the parent's write end lets read return 0 once the child has gone.
    close(out[1]);
    out_ = out[0];
    // out_ is set even when fork failed, so stop closes the read end.
    if (pid_ < 0) {
        *error = "fork failed";
        return false;
    }
    std::string text;
    const int64_t start = platform::monotonic_ns();
    while (text.find("ready\n") == std::string::npos) {
        // Milliseconds left of a 15 s budget. For example, 4.2 s in, 10800 remain.
        int left = 15000 - static_cast<int>((platform::monotonic_ns() - start) / 1000000);
        pollfd p{out_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            *error = "virtual-controllers did not get ready";
            stop();
            return false;
        }
        char buf[512];
        ssize_t n = read(out_, buf, sizeof buf);
        // End of file before "ready" means the tool exited. Exit code 3 is what the tool returns
        // when joining the emulator fails.
        if (n <= 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
            *no_btvirt = WIFEXITED(status) && WEXITSTATUS(status) == 3;
            *error = *no_btvirt ? "btvirt is not installed (Debian package bluez-test-tools)"
                                : "virtual-controllers ended at once";
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    // Tokens are read by whitespace. "ready" and unknown words are skipped, and a pty line gives
    // its path, then its port.
    std::istringstream lines(text);
    std::string kind;
    while (lines >> kind) {
        if (kind == "pipe") {
            std::string name;
            lines >> name;
            pipe_names.push_back(name);
        } else if (kind == "pty") {
            std::string path, port;
            lines >> path >> port;
            pty_paths.push_back(path);
            pty_ports.push_back(port);
        } else if (kind == "usb") {
            std::string name;
            lines >> name;
            usb_devices.push_back(name);
        }
    }
    return true;
}

void VirtualControllersProcess::kill_now() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool VirtualControllersProcess::stop() {
    if (out_ >= 0)
        close(out_);
    out_ = -1;
    // With no child (never started, or already reaped) there is nothing to stop, and the result is
    // false.
    if (pid_ <= 0)
        return false;
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    // 250 checks 20 ms apart give the tool about 5 s to clean up before SIGKILL.
    for (int i = 0; i < 250 && !ended; ++i) {
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended)
            platform::sleep_milliseconds(20);
    }
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // A tool that needed SIGKILL counts as failed, as does exit code 4 after its emulator ended.
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
