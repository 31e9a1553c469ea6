/*
 * Helpers for the simulator tests. TempDir makes a unique scratch folder and removes it with all
 * its contents. write_file and read_file move whole files in binary, temporaries_in counts
 * left-over ".tmp." names, and ScopedEnv sets an environment variable and restores it at scope
 * end.
 */
#pragma once
// Test support: a scratch directory, files in it, and simulated modules.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace simtest {

class TempDir {
  public:
    // mkdtemp fills in the six X in place and needs a writable NUL-terminated buffer, hence the
    // vector copy of the pattern.
    TempDir() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/parlet-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        // Make anything a test locked down removable again first.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec))
                chmod(it->path().c_str(), 0755);
        }
        chmod(path_.c_str(), 0755);
        std::filesystem::remove_all(path_, ec);
    }
    // Copies are deleted so only one object removes the folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& text) {
    // Parent folders are made first, so tests can name nested paths such as "m/module.conf"
    // directly.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Files in a directory whose names contain ".tmp." (left-over temporaries).
inline int temporaries_in(const std::string& dir) {
    // The walk is recursive and counts any entry whose name contains ".tmp.", files and folders
    // alike.
    int n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (e.path().filename().string().find(".tmp.") != std::string::npos)
            ++n;
    }
    return n;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // Whether the variable existed is kept apart from its text, so a variable set to an empty
        // value is restored and not unset.
        const char* old = getenv(name);
        if (old)
            old_ = old, had_ = true;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace simtest
