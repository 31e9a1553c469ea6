#include "platform/device_info.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <string_view>
#include <vector>

#include "platform/device_names.h"

namespace platform {

namespace {

constexpr size_t kMaxDescription = 64;
constexpr int kMaxParentLevels = 8;

// Reads one short sysfs attribute; nullopt when it cannot be read.
std::optional<std::string> read_attribute(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::string text;
    char buffer[256];
    in.read(buffer, sizeof buffer);
    text.assign(buffer, static_cast<size_t>(in.gcount()));
    return text;
}

// Device texts come from the hardware: keep printable ASCII, one space between
// words, and a bounded length.
std::string clean_description(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7e)
            c = ' ';
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out += static_cast<char>(c);
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    if (out.size() > kMaxDescription)
        out.resize(kMaxDescription);
    return out;
}

std::optional<std::string> real_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        return std::nullopt;
    return std::string(resolved);
}

// The USB product text of the device behind a terminal: the nearest parent of
// its device directory that has one, inside the sys tree.
std::string usb_product(const std::string& tty) {
    auto root = real_path(sys_root());
    auto dir = real_path(sys_root() + "/class/tty/" + tty + "/device");
    if (!root || !dir)
        return {};
    for (int level = 0; level < kMaxParentLevels; ++level) {
        if (dir->size() <= root->size() || dir->compare(0, root->size(), *root) != 0)
            break;
        if (auto product = read_attribute(*dir + "/product"))
            return clean_description(*product);
        dir->erase(dir->rfind('/'));
    }
    return {};
}

bool uart_known(const std::string& tty) {
    auto type = read_attribute(sys_root() + "/class/tty/" + tty + "/type");
    if (!type)
        return false;
    char* end = nullptr;
    long value = std::strtol(type->c_str(), &end, 10);
    return end != type->c_str() && value != 0;
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::wstring widen_ascii(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// Names in a directory; false when the directory cannot be opened, with
// *failed set when reading it broke off.
bool list_directory(const std::string& path, std::vector<std::string>* names, bool* failed) {
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return false;
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry) {
            if (errno != 0)
                *failed = true;
            break;
        }
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names->push_back(name);
    }
    closedir(dir);
    return true;
}

bool all_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A process that has a controlling terminal: the terminal's device number and
// the session that holds it.
struct TerminalHolder {
    std::string pid;
    long session = 0;
    dev_t terminal = 0;
};

// Every process with a controlling terminal that /proc shows: fields 6 and 7
// of its stat line (after the command name, which may hold anything).
std::vector<TerminalHolder> session_terminals() {
    std::vector<TerminalHolder> holders;
    std::vector<std::string> pids;
    bool failed = false;
    if (!list_directory("/proc", &pids, &failed))
        return holders;
    for (const auto& pid : pids) {
        if (!all_digits(pid))
            continue;
        std::ifstream in("/proc/" + pid + "/stat");
        std::string line;
        if (!std::getline(in, line))
            continue;
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state;
        long ppid, pgrp, session, tty_nr;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld %ld %ld", &state, &ppid, &pgrp,
                        &session, &tty_nr) != 5 ||
            tty_nr <= 0)
            continue;
        auto nr = static_cast<unsigned long>(tty_nr);
        holders.push_back(
            {pid, session, makedev((nr >> 8) & 0xfff, (nr & 0xff) | ((nr >> 12) & 0xfff00))});
    }
    return holders;
}

// A Unix98 pseudo-terminal's slave (majors 136-143): the one kind of terminal
// that each devpts instance numbers anew.
bool pts_device(dev_t device) {
    return major(device) >= 136 && major(device) <= 143;
}

// Where a process's controlling terminal lives, as far as its open files tell.
enum class TerminalPlace { ours, elsewhere, unknown };

// A stat line names the terminal by its device number alone, and a pts
// instance of its own (a container's terminals) numbers its terminals from 0
// as ours does. The files the process has open tell them apart: a terminal
// of that number on our devpts (the same file system as terminal), or on
// another. Unknown when none is open or they cannot be read (another user's
// process). Only files named like the terminal (".../3" for pts/3) are
// looked at, so that no other file system (a hung network or FUSE mount) is
// asked about its files.
TerminalPlace terminal_place(const std::string& pid, const std::string& name,
                             const struct stat& terminal) {
    constexpr int kMostFilesLooked = 1024;
    const std::string fds = "/proc/" + pid + "/fd";
    const std::string ending = "/" + name;
    DIR* dir = opendir(fds.c_str());
    if (!dir)
        return TerminalPlace::unknown;
    TerminalPlace place = TerminalPlace::unknown;
    for (int looked = 0; looked < kMostFilesLooked; ++looked) {
        dirent* entry = readdir(dir);
        if (!entry)
            break;
        if (entry->d_name[0] == '.')
            continue;
        const std::string fd = fds + "/" + entry->d_name;
        char target[PATH_MAX];
        const ssize_t length = readlink(fd.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof target ||
            std::string_view(target, static_cast<size_t>(length)).ends_with(ending) == false)
            continue;
        struct stat st;
        if (stat(fd.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != terminal.st_rdev)
            continue;
        if (st.st_dev == terminal.st_dev && st.st_ino == terminal.st_ino) {
            place = TerminalPlace::ours;
            break;
        }
        place = TerminalPlace::elsewhere;
    }
    closedir(dir);
    return place;
}

// A terminal that is some session's controlling terminal belongs to a user
// (or to this program) and is no port: opening it would change its settings.
// Any other terminal is one device machine-wide; a pseudo-terminal's session
// counts unless one of its processes shows that its terminal of that number
// is in another pts instance.
bool is_session_terminal(const std::string& tty, const std::vector<TerminalHolder>& holders) {
    struct stat st;
    if (stat((dev_root() + "/" + tty).c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    if (!pts_device(st.st_rdev)) {
        return std::any_of(holders.begin(), holders.end(),
                           [&](const TerminalHolder& h) { return h.terminal == st.st_rdev; });
    }
    const std::string name = tty.substr(tty.rfind('/') + 1);
    std::set<long> sessions;
    std::set<long> elsewhere;
    for (const auto& h : holders) {
        if (h.terminal != st.st_rdev)
            continue;
        // A session whose leader is outside our pid namespace shows as 0:
        // such a process stands for itself alone.
        const long session = h.session > 0 ? h.session : -std::stol(h.pid);
        sessions.insert(session);
        if (elsewhere.count(session) != 0)
            continue;
        switch (terminal_place(h.pid, name, st)) {
            case TerminalPlace::ours:
                return true;
            case TerminalPlace::elsewhere:
                elsewhere.insert(session);
                break;
            case TerminalPlace::unknown:
                break;
        }
    }
    return sessions.size() > elsewhere.size();
}

std::optional<std::string> name_of(const std::string& tty,
                                   const std::vector<TerminalHolder>& holders);

class TtyDeviceWalk : public DeviceWalk {
  public:
    TtyDeviceWalk() {
        valid_ = list_directory(sys_root() + "/class/tty", &ttys_, &failed_);
        if (!valid_)
            return;
        std::sort(ttys_.begin(), ttys_.end());
        std::vector<std::string> pts;
        bool pts_failed = false;
        list_directory(dev_root() + "/pts", &pts, &pts_failed);
        failed_ = failed_ || pts_failed;
        std::erase_if(pts, [](const std::string& n) { return !all_digits(n) || n.size() > 9; });
        std::sort(pts.begin(), pts.end(), [](const std::string& a, const std::string& b) {
            return std::stol(a) < std::stol(b);
        });
        for (const auto& n : pts)
            ttys_.push_back("pts/" + n);
        holders_ = session_terminals();
    }

    bool valid() const override { return valid_; }

    bool next(std::optional<std::wstring>* friendly_name) override {
        if (at_ >= ttys_.size())
            return false;
        auto name = name_of(ttys_[at_++], holders_);
        *friendly_name = name ? std::optional<std::wstring>(widen_ascii(*name)) : std::nullopt;
        return true;
    }

    bool clean() const override { return valid_ && !failed_; }

  private:
    bool valid_ = false;
    bool failed_ = false;
    std::vector<std::string> ttys_;
    std::vector<TerminalHolder> holders_;
    size_t at_ = 0;
};

std::optional<std::string> name_of(const std::string& tty,
                                   const std::vector<TerminalHolder>& holders) {
    int number = com_number_of_tty(tty);
    if (number == 0)
        return std::nullopt;
    std::string description;
    if (starts_with(tty, "ttyS")) {
        if (!uart_known(tty))
            return std::nullopt;
        description = "Communications Port";
    } else if (starts_with(tty, "ttyUSB")) {
        description = usb_product(tty);
        if (description.empty())
            description = "USB Serial Port";
    } else if (starts_with(tty, "ttyACM")) {
        description = usb_product(tty);
        if (description.empty())
            description = "USB Serial Device";
    } else {
        description = "Pseudo-terminal";
    }
    if (is_session_terminal(tty, holders))
        return std::nullopt;
    return "COM" + std::to_string(number) + " " + description + " (" + tty + ")";
}

}  // namespace

std::optional<std::string> tty_friendly_name(const std::string& tty) {
    return name_of(tty, session_terminals());
}

std::unique_ptr<DeviceWalk> open_device_walk() {
    return std::make_unique<TtyDeviceWalk>();
}

}  // namespace platform
