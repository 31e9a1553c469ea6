#pragma once
// Test support: running a program as the second local user of the tests
// (platform/testing/other_user.h). A program run as that user must be where
// that user can reach it: the clone may sit in a folder only its owner can
// enter (a home folder, /root, mktemp -d), so ProgramCopy puts a copy, with
// any shared library that user cannot reach, in a fresh temporary folder that
// user may enter, and removes it when it goes. Where nothing can be arranged,
// why_not() says why, for the test to skip with.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/testing/other_user.h"

namespace runtime_testing {

// The other user and the switch to it are platform's; named here too for
// the tests that run programs as that user.
using platform_testing::become_user;
using platform_testing::cannot_become;
using platform_testing::kOtherUser;

// The paths of paths that user cannot read and execute, found by a child
// running as user. Sets *switched to false when the child could not become
// user at all.
inline std::vector<std::string> unreachable_as(uid_t user, const std::vector<std::string>& paths,
                                               bool* switched) {
    *switched = true;
    std::vector<std::string> out;
    for (size_t i = 0; i < paths.size() || (i == 0 && paths.empty()); ++i) {
        const pid_t child = fork();
        if (child == 0) {
            if (!become_user(user))
                _exit(2);
            _exit(paths.empty() || access(paths[i].c_str(), R_OK | X_OK) == 0 ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) == 2) {
            *switched = false;
            return out;
        }
        if (WEXITSTATUS(status) != 0)
            out.push_back(paths[i]);
    }
    return out;
}

// The shared libraries program loads, as the dynamic linker finds them.
inline std::vector<std::string> shared_libraries(const std::string& program) {
    std::vector<std::string> out;
    std::string quoted = "'";
    for (char c : program)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    FILE* ldd = popen(("ldd " + quoted + " 2>/dev/null").c_str(), "r");
    if (!ldd)
        return out;
    char line[4096];
    while (fgets(line, sizeof line, ldd)) {
        // "\tname => /path (0x...)" or "\t/path (0x...)"
        std::string text(line);
        size_t arrow = text.find("=> ");
        size_t from = arrow == std::string::npos ? text.find('/') : arrow + 3;
        if (from == std::string::npos || from >= text.size() || text[from] != '/')
            continue;
        size_t end = text.find(" (", from);
        out.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    }
    pclose(ldd);
    return out;
}

class ProgramCopy {
  public:
    ProgramCopy(const std::string& program, uid_t user) : user_(user) {
        namespace fs = std::filesystem;
        if (!(why_not_ = cannot_become(user)).empty())
            return;
        bool switched = true;
        const std::vector<std::string> libraries =
            unreachable_as(user, shared_libraries(program), &switched);
        if (!switched) {
            why_not_ = "this process cannot switch to uid " + std::to_string(user) + " here";
            return;
        }
        std::vector<std::string> bases;
        if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp)
            bases.push_back(tmp);
        for (const char* base : {"/tmp", "/var/tmp", "/dev/shm"})
            bases.push_back(base);
        for (const std::string& base : bases) {
            std::string folder = base + "/other-user.XXXXXX";
            if (!mkdtemp(folder.data()))
                continue;
            dir_ = folder;
            std::error_code error;
            std::vector<std::string> copies{folder + "/" + fs::path(program).filename().string()};
            fs::copy_file(program, copies[0], error);
            if (!libraries.empty() && !error) {
                library_dir_ = folder + "/lib";
                fs::create_directory(library_dir_, error);
                for (size_t i = 0; i < libraries.size() && !error; ++i) {
                    copies.push_back(library_dir_ + "/" +
                                     fs::path(libraries[i]).filename().string());
                    fs::copy_file(libraries[i], copies.back(), error);
                }
            }
            bool fine = !error && chmod(folder.c_str(), 0711) == 0 &&
                        (library_dir_.empty() || chmod(library_dir_.c_str(), 0711) == 0);
            for (const std::string& copy : copies)
                fine = fine && chmod(copy.c_str(), 0755) == 0;
            if (fine && unreachable_as(user, copies, &switched).empty() && switched) {
                path_ = copies[0];
                return;
            }
            remove();
        }
        why_not_ = "no temporary folder where uid " + std::to_string(user) + " can run a copy of " +
                   program;
    }
    ~ProgramCopy() { remove(); }
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    bool ok() const { return why_not_.empty(); }
    const std::string& why_not() const { return why_not_; }
    uid_t user() const { return user_; }
    // The copy to run, and the folder to put on LD_LIBRARY_PATH ("" if none).
    const std::string& path() const { return path_; }
    const std::string& library_dir() const { return library_dir_; }

  private:
    void remove() {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
        dir_.clear();
        library_dir_.clear();
        path_.clear();
    }

    uid_t user_;
    std::string why_not_, dir_, library_dir_, path_;
};

}  // namespace runtime_testing
