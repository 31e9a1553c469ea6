#pragma once
// Two Parlet2 windows driven through their script interface (--script), the
// way a user would work them: each picks its pipe in the chooser, one becomes
// slave, the other inquires, finds it and connects, both chat, and a file goes
// across. Used by the end-to-end test and by the offscreen demonstration of
// ./run.sh. Every wait is on what the windows show, bounded.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "runtime/testing/eventually.h"
#include "runtime/testing/line_process.h"

namespace parlet2_session {

using runtime_testing::eventually;

// One Parlet2 process, spoken to line by line.
class Window {
  public:
    // Runs the program in `dir` with its settings under `config_home`,
    // offscreen, or on the X display `display` when one is given; `args`
    // after --script.
    bool start(const std::string& program, const std::string& dir, const std::string& config_home,
               const std::string& display = {}, const std::vector<std::string>& args = {}) {
        runtime_testing::LineProcess::Options options;
        options.dir = dir;
        options.env = {{"XDG_CONFIG_HOME", config_home}};
        if (display.empty()) {
            options.env.emplace_back("QT_QPA_PLATFORM", "offscreen");
        } else {
            options.env.emplace_back("QT_QPA_PLATFORM", "xcb");
            options.env.emplace_back("DISPLAY", display);
        }
        // Without a runtime folder Qt makes one of its own and says so at
        // every start; the settings folder is private enough.
        if (!std::getenv("XDG_RUNTIME_DIR"))
            options.env.emplace_back("XDG_RUNTIME_DIR", config_home);
        std::vector<std::string> argv = {program, "--script"};
        argv.insert(argv.end(), args.begin(), args.end());
        return process_.start(argv, options);
    }
    pid_t pid() const { return process_.pid(); }
    // The process's exit status after it ended within ms, else -1.
    int wait_exit(int ms) { return process_.wait_exit(ms); }
    // Sends a command and returns its answer: the next line that is not a box.
    std::string ask(const std::string& command, int ms = 10000) {
        say(command);
        return process_.expect(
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
            std::string l = process_.expect(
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
        std::string b = process_.expect_prefix("box ", ms);
        return b.empty() ? b : b.substr(4);
    }
    void say(const std::string& line) { process_.say(line); }

  private:
    runtime_testing::LineProcess process_;
};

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
// With shot, a picture of the filled-in chooser is saved there before OK.
inline bool choose_pipe(Window& w, const std::string& pipe, bool paste, const Report& fail,
                        const std::string& shot = {}) {
    if (w.ask("window") != "window Choose a protocol")
        return fail("the chooser did not open"), false;
    if (paste) {
        w.ask("clipboard [h4|" + pipe + "]");
        w.ask("key ctrl+v");
    } else {
        w.ask("select 1000 1");  // H4
        w.ask("edit 1002 " + pipe);
    }
    if (!shot.empty())
        w.ask("shot " + shot);
    if (w.ask("click 1") != "ok")
        return fail("OK stayed disabled for " + pipe + ": " + w.get("1002") + " / " +
                    w.get("1000")),
               false;
    // The title names the path chosen.
    if (!eventually([&] { return w.ask("window") == "window Parlet [h4|" + pipe + "]"; }))
        return fail("the main window did not open"), false;
    if (!eventually([&] { return w.get("1000").rfind("1 ", 0) == 0; }))
        return fail("the device was not found on " + pipe), false;
    return true;
}

// A becomes slave; B inquires, finds A and connects.
inline bool connect(Window& a, Window& b, const Report& fail) {
    std::string a_address;
    if (!eventually([&] {
            a_address = a.text("1049");
            return a_address.rfind("LAP:", 0) == 0;
        }))
        return fail("A's address never showed"), false;
    a.ask("click 1001");
    if (!eventually([&] {
            return contains(a.lines("1009"), "HCI Command Complete: hci_write_scan_enable");
        }))
        return fail("A's scanning did not come on"), false;
    b.ask("click 1000");
    b.ask("click 1052");
    int index = -1;
    // Other controllers on the same emulator may answer too.
    if (!eventually([&] {
            auto found = b.lines("1041");
            for (size_t i = 0; i < found.size(); ++i)
                if (found[i] == a_address)
                    index = static_cast<int>(i);
            return index >= 0;
        }))
        return fail("B's inquiry did not find A"), false;
    b.ask("click 1053");  // Cancel Inq
    if (b.ask("select 1041 " + std::to_string(index)) != "ok")
        return fail("A could not be chosen"), false;
    if (b.ask("click 1020") != "ok")
        return fail("Connect was not enabled"), false;
    if (!eventually([&] {
            return contains(b.lines("1009"), "Connection Complete") &&
                   contains(a.lines("1009"), "Connection Complete");
        }))
        return fail("the connection did not complete"), false;
    if (!eventually([&] { return b.text("1044") == "Connected"; }))
        return fail("B does not show Connected"), false;
    return true;
}

// Typed on one side, shown on the other.
inline bool chat(Window& from, Window& to, const std::string& text, const Report& fail) {
    from.ask("type 1008 " + text);
    from.ask("enter 1008");
    if (!eventually([&] { return contains(to.lines("1008"), text); }))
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
    if (!eventually([&] {
            return from.text("1044") == "Disconnected:" && other.text("1044") == "Disconnected:";
        }))
        return fail("the link was not freed on both sides"), false;
    // Both are back at the role choice.
    if (from.get("1000").rfind("1 ", 0) != 0 || other.get("1000").rfind("1 ", 0) != 0)
        return fail("the roles were not offered again"), false;
    return true;
}

}  // namespace parlet2_session
