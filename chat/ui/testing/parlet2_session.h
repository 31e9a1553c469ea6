#pragma once
// Two Parlet2 windows driven through their script interface (--script), the
// way a user would work them: each picks its pipe in the chooser, one becomes
// slave, the other inquires, finds it and connects, both chat, and a file goes
// across. Used by the end-to-end test and by the offscreen demonstration of
// ./run.sh. Every wait is on what the windows show, bounded.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace parlet2_session {

using Clock = std::chrono::steady_clock;

// One Parlet2 process, spoken to line by line.
class Window {
  public:
    // Runs the program in `dir` with its settings under `config_home`.
    bool start(const std::string& program, const std::string& dir, const std::string& config_home) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            execl(program.c_str(), program.c_str(), "--script", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        signal(SIGPIPE, SIG_IGN);
        reader_ = std::thread([this] { read_all(); });
        return pid_ > 0;
    }
    ~Window() {
        if (to_ >= 0)
            close(to_);
        if (pid_ > 0 && wait_exit(5000) < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
        if (from_ >= 0)
            close(from_);
    }
    pid_t pid() const { return pid_; }
    // The process's exit status after it ended within ms, else -1.
    int wait_exit(int ms) {
        if (pid_ < 0)
            return exit_status_;  // waitpid(-1) would take another child
        for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                return exit_status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pid_ < 0 ? exit_status_ : -1;
    }
    // Sends a command and returns its answer: the next line that is not a box.
    std::string ask(const std::string& command, int ms = 10000) {
        say(command);
        return expect(
            [](const std::string& l) {
                return l.rfind("box ", 0) != 0 && l.rfind("line ", 0) != 0;
            },
            ms);
    }
    // The lines of list or combo box `id`.
    std::vector<std::string> lines(const std::string& id) {
        say("lines " + id);
        std::vector<std::string> out;
        const std::string mine = "line " + id + " ";
        for (;;) {
            std::string l = expect(
                [&](const std::string& x) {
                    return x.rfind(mine, 0) == 0 || x.rfind("lines " + id, 0) == 0 ||
                           x.rfind("error", 0) == 0;
                },
                10000);
            if (l.rfind(mine, 0) != 0)
                return out;
            out.push_back(l.substr(mine.size()));
        }
    }
    // The text of control `id`.
    std::string text(const std::string& id) {
        std::string v = get(id);
        size_t at = 0;
        for (int fields = 0; fields < 3 && at != std::string::npos; ++fields)
            at = v.find(' ', at + (fields ? 1 : 0));
        return at == std::string::npos ? std::string() : v.substr(at + 1);
    }
    // "ENABLED VISIBLE CHECKED TEXT" of control `id`.
    std::string get(const std::string& id) {
        std::string v = ask("get " + id);
        std::string head = "value " + id + " ";
        return v.rfind(head, 0) == 0 ? v.substr(head.size()) : v;
    }
    // The next box shown, taken away; empty after ms.
    std::string box(int ms) {
        std::string b = expect([](const std::string& l) { return l.rfind("box ", 0) == 0; }, ms);
        return b.empty() ? b : b.substr(4);
    }
    void say(const std::string& line) {
        std::string text = line + "\n";
        if (write(to_, text.data(), text.size()) < 0)
            return;
    }

  private:
    std::string expect(const std::function<bool(const std::string&)>& match, int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::string found;
        arrived_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (size_t i = 0; i < lines_.size(); ++i)
                if (match(lines_[i])) {
                    found = lines_[i];
                    lines_.erase(lines_.begin() + static_cast<long>(i));
                    return true;
                }
            return false;
        });
        return found;
    }
    void read_all() {
        std::string partial;
        char buffer[4096];
        for (ssize_t n; (n = read(from_, buffer, sizeof buffer)) > 0;) {
            partial.append(buffer, static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
                lines_.push_back(partial.substr(0, end));
                partial.erase(0, end + 1);
            }
            arrived_.notify_all();
        }
    }

    pid_t pid_ = -1;
    int exit_status_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> lines_;
};

// Polls until the condition holds, up to ms; false after that.
inline bool until(const std::function<bool()>& condition, int ms) {
    for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

inline bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// Each step reports what went wrong, or nothing.
using Report = std::function<void(const std::string&)>;

// The chooser of `w`: the pipe picked by pasting the path (paste true) or by
// choosing level by level; then OK. The main window then waits for its device.
inline bool choose_pipe(Window& w, const std::string& pipe, bool paste, const Report& fail) {
    if (w.ask("window") != "window Choose a protocol")
        return fail("the chooser did not open"), false;
    if (paste) {
        w.ask("clipboard [h4|" + pipe + "]");
        w.ask("key ctrl+v");
    } else {
        w.ask("select 1000 1");  // H4
        w.ask("edit 1002 " + pipe);
    }
    if (w.ask("click 1") != "ok")
        return fail("OK stayed disabled for " + pipe + ": " + w.get("1002") + " / " +
                    w.get("1000")),
               false;
    if (!until([&] { return w.ask("window") == "window Parlet"; }, 10000))
        return fail("the main window did not open"), false;
    if (!until([&] { return w.get("1000").rfind("1 ", 0) == 0; }, 20000))
        return fail("the device was not found on " + pipe), false;
    return true;
}

// A becomes slave; B inquires, finds A and connects.
inline bool connect(Window& a, Window& b, const Report& fail) {
    std::string a_address;
    if (!until(
            [&] {
                a_address = a.text("1049");
                return a_address.rfind("LAP:", 0) == 0;
            },
            20000))
        return fail("A's address never showed"), false;
    a.ask("click 1001");
    if (!until(
            [&] {
                return contains(a.lines("1009"), "HCI Command Complete: hci_write_scan_enable");
            },
            20000))
        return fail("A's scanning did not come on"), false;
    b.ask("click 1000");
    b.ask("click 1052");
    int index = -1;
    // Other controllers on the same emulator may answer too.
    if (!until(
            [&] {
                auto found = b.lines("1041");
                for (size_t i = 0; i < found.size(); ++i)
                    if (found[i] == a_address)
                        index = static_cast<int>(i);
                return index >= 0;
            },
            30000))
        return fail("B's inquiry did not find A"), false;
    b.ask("click 1053");  // Cancel Inq
    if (b.ask("select 1041 " + std::to_string(index)) != "ok")
        return fail("A could not be chosen"), false;
    if (b.ask("click 1020") != "ok")
        return fail("Connect was not enabled"), false;
    if (!until(
            [&] {
                return contains(b.lines("1009"), "Connection Complete") &&
                       contains(a.lines("1009"), "Connection Complete");
            },
            30000))
        return fail("the connection did not complete"), false;
    if (!until([&] { return b.text("1044") == "Connected"; }, 10000))
        return fail("B does not show Connected"), false;
    return true;
}

// Typed on one side, shown on the other.
inline bool chat(Window& from, Window& to, const std::string& text, const Report& fail) {
    from.ask("type 1008 " + text);
    from.ask("enter 1008");
    if (!until([&] { return contains(to.lines("1008"), text); }, 20000))
        return fail("\"" + text + "\" did not arrive"), false;
    return true;
}

// The file at `path` from `from` to `to`; true when both boxes came.
inline bool send_file(Window& from, Window& to, const std::string& path, const std::string& name,
                      const Report& fail, int ms) {
    from.ask("file " + path);
    if (from.ask("click 1017") != "ok" || from.ask("click 1013") != "ok")
        return fail("Send was not enabled"), false;
    std::string received = to.box(ms);
    if (received != "vx01 File Transfer Complete|Created File " + name)
        return fail("the receiver showed \"" + received + "\""), false;
    std::string report = from.box(ms);
    if (report.rfind("Parlet2|File: " + path, 0) != 0)
        return fail("the sender showed \"" + report + "\""), false;
    return true;
}

// Disconnection from `from` frees the link on both sides.
inline bool disconnect(Window& from, Window& other, const Report& fail) {
    if (from.ask("click 1021") != "ok")
        return fail("Disconnect was not enabled"), false;
    if (!until(
            [&] {
                return from.text("1044") == "Disconnected:" &&
                       other.text("1044") == "Disconnected:";
            },
            20000))
        return fail("the link was not freed on both sides"), false;
    // Both are back at the role choice.
    if (from.get("1000").rfind("1 ", 0) != 0 || other.get("1000").rfind("1 ", 0) != 0)
        return fail("the roles were not offered again"), false;
    return true;
}

}  // namespace parlet2_session
