#pragma once
// Test support: a helper program run as a child process and driven by lines.
// Each line written to its standard input is answered by one line on its
// standard output. The child is killed when the holder goes, unless it was
// asked to quit before.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/testing/other_user.h"

namespace runtime_testing {

class HolderProcess {
  public:
    // Runs program with one argument; as_user, when not -1, is the user it
    // runs as (only root can ask for another), from / with library_dir, if
    // any, on LD_LIBRARY_PATH. Another user's program must be one it can
    // reach: a ProgramCopy's (runtime/testing/other_user.h).
    HolderProcess(const char* program, const std::string& argument, int as_user = -1,
                  const std::string& library_dir = "") {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            if (as_user != -1 && (!become_user(static_cast<uid_t>(as_user)) || chdir("/") != 0))
                _exit(126);
            if (!library_dir.empty())
                setenv("LD_LIBRARY_PATH", library_dir.c_str(), 1);
            execl(program, program, argument.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        // A child that could not start answers nothing, and the test says so
        // instead of dying of SIGPIPE on its next line.
        signal(SIGPIPE, SIG_IGN);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~HolderProcess() {
        Kill();
        if (to_)
            fclose(to_);
        if (from_)
            fclose(from_);
    }
    HolderProcess(const HolderProcess&) = delete;
    HolderProcess& operator=(const HolderProcess&) = delete;

    // Sends one line; the answer without its newline, or "" when none came.
    std::string Say(const std::string& line) {
        fprintf(to_, "%s\n", line.c_str());
        fflush(to_);
        return ReadLine();
    }

    // The next line the child prints unasked, without its newline; "" when none came.
    std::string ReadLine() {
        char buf[256] = {};
        if (!from_ || !fgets(buf, sizeof buf, from_))
            return "";
        std::string s(buf);
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }

    // Ends the child at once, as a crash would.
    void Kill() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Asks the child to end with last_line and waits until it has, so it
    // can let go of what it holds in its own way.
    void Quit(const std::string& last_line = "quit") {
        if (pid_ <= 0)
            return;
        fprintf(to_, "%s\n", last_line.c_str());
        fclose(to_);
        fclose(from_);
        to_ = nullptr;
        from_ = nullptr;
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

}  // namespace runtime_testing
