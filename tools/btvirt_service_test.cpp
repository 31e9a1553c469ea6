// The emulator service's files and socket as another local user may have
// prepared them, and the tool when its emulator goes. Everything lives in a
// folder of the test's own (the shared files of the machine are never
// touched); a stand-in emulator, a listener the test forks, takes the place
// of btvirt.
#include "tools/btvirt_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shared_folder.h"
#include "platform/testing/child_as_user.h"
#include "platform/testing/shared_place.h"
#include "runtime/named_mutex.h"

namespace {

using platform_testing::ChildAsUser;
using platform_testing::content;
using platform_testing::kOtherUser;
using platform_testing::mode_of;

// Listens on path (in the child that calls it) and takes nobody: the
// backlog holds the connections, as an emulator busy elsewhere would.
bool listen_on(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           chmod(path.c_str(), 0777) == 0 && listen(fd, 16) == 0;
}

// The tool run with its standard output and error kept.
class ToolRun {
  public:
    ~ToolRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {out_, err_, end_})
            if (fd >= 0)
                close(fd);
    }
    bool start(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return false;
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        end_ = platform::process_end_fd(pid_);
        return pid_ > 0 && end_ >= 0;
    }
    // The next line on standard output within ms; empty when none came.
    std::string line(int ms) { return line_of(out_, ms); }
    // The same on standard error.
    std::string error_line(int ms) { return line_of(err_, ms); }
    static std::string line_of(int fd, int ms) {
        std::string text;
        char c;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1) {
            if (c == '\n')
                return text;
            text += c;
        }
        return {};
    }
    // Waits at most ms for the tool to end: its exit status, or -1 when it
    // was still running (it is then killed).
    int wait_end(int ms) {
        pollfd p{end_, POLLIN, 0};
        const bool ended = poll(&p, 1, ms) == 1;
        if (!ended)
            kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (!ended)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Its standard error once it has ended.
    std::string errors() {
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(err_, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1, end_ = -1;
};

// The service's folder as /tmp is (root's, sticky), with an emulator of
// ours standing in on a socket of the test.
class EmulatorFiles : public platform_testing::SharedPlace {
  protected:
    EmulatorFiles() : SharedPlace("btvirt-files") {}

    void SetUp() override {
        SharedPlace::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        socket_ = dir_ + "/ours/bt-server-bredr";
        env_ = {{"PARLET_BTVIRT_DIR", dir_},
                {"PARLET_BTVIRT_SOCKET", socket_},
                {"PARLET_BTVIRT_LOCK_WAIT_MS", "300"},
                {"PARLET_MUTEX_DIR", dir_ + "/mutex"},
                {"PARLET_PIPE_DIR", dir_ + "/pipe"}};
        for (const auto& [name, value] : env_)
            setenv(name.c_str(), value.c_str(), 1);
        ASSERT_TRUE(emulator_.start(-1, [&] { return listen_on(socket_); }));
    }
    void TearDown() override {
        for (const auto& [name, value] : env_)
            unsetenv(name.c_str());
        emulator_.kill_now();
        SharedPlace::TearDown();
    }
    std::string file(const char* name) { return dir_ + "/parlet-btvirt." + name; }

    std::string socket_;
    std::vector<std::pair<std::string, std::string>> env_;
    ChildAsUser emulator_;
};

TEST_F(EmulatorFiles, OurOwnFilesAreMadeForUsAndShared) {
    {
        BtvirtService service;
        std::string error;
        ASSERT_TRUE(service.join(&error)) << error;
        EXPECT_EQ(service.emulator_pid(), emulator_.pid());
        std::string pid_error;
        EXPECT_TRUE(BtvirtService::keep_started_pid(4321, &pid_error)) << pid_error;
        EXPECT_TRUE(BtvirtService::keep_started_pid(1234, &pid_error)) << pid_error;
    }
    for (const char* name : {"lock", "users", "pid"})
        EXPECT_EQ(mode_of(file(name)), 0644u) << name;
    EXPECT_EQ(content(file("pid")), "1234");
}

// Links to a file of ours, files or folders of the other user, at the
// three names: each refusal says what was found there.
TEST_F(EmulatorFiles, FilesPlantedByAnotherUserAreRefusedAndLeftAlone) {
    enum class Planted { link, file, folder };
    struct Case {
        const char* name;
        Planted planted;
        const char* why;
    } cases[] = {
        {"lock", Planted::link, " is a link; refused"},
        {"users", Planted::link, " is a link; refused"},
        {"pid", Planted::link, " is a link; refused"},
        {"lock", Planted::file, " belongs to uid 65534"},
        {"users", Planted::file, " belongs to uid 65534"},
        {"pid", Planted::file, " belongs to uid 65534"},
        {"lock", Planted::folder, " is a folder, not a plain file; refused"},
        {"users", Planted::folder, " is a folder, not a plain file; refused"},
        {"pid", Planted::folder, " is a folder, not a plain file; refused"},
    };
    for (const Case& c : cases) {
        for (const char* name : {"lock", "users", "pid"})
            std::filesystem::remove(file(name));
        const std::string path = file(c.name);
        as_other([&] {
            if (c.planted == Planted::link)
                return symlink(victim_.c_str(), path.c_str()) == 0;
            if (c.planted == Planted::folder)
                return mkdir(path.c_str(), 0777) == 0;
            std::ofstream(path) << "theirs\n";
            return chmod(path.c_str(), 0666) == 0;
        });
        std::string error;
        if (std::string(c.name) == "pid") {
            EXPECT_FALSE(BtvirtService::keep_started_pid(1234, &error)) << c.name;
        } else {
            BtvirtService service;
            EXPECT_FALSE(service.join(&error)) << c.name;
        }
        EXPECT_NE(error.find(path + c.why), std::string::npos) << error;
        EXPECT_EQ(content(victim_), "keep") << c.name;
        EXPECT_EQ(mode_of(victim_), 0600u) << c.name;
        if (c.planted == Planted::file) {
            EXPECT_EQ(content(path), "theirs") << c.name;
            EXPECT_EQ(mode_of(path), 0666u) << c.name;
        }
    }
}

TEST_F(EmulatorFiles, AFolderOfAnotherUserIsRefused) {
    const std::string theirs = dir_ + "/theirs";
    as_other([&] { return mkdir(theirs.c_str(), 0700) == 0 && chmod(theirs.c_str(), 0777) == 0; });
    setenv("PARLET_BTVIRT_DIR", theirs.c_str(), 1);
    BtvirtService service;
    std::string error;
    EXPECT_FALSE(service.join(&error));
    EXPECT_NE(error.find(theirs + " belongs to uid 65534"), std::string::npos) << error;
    EXPECT_NE(access((theirs + "/parlet-btvirt.lock").c_str(), F_OK), 0);
}

// The other user holds the lock: the tool waits its bounded time, names the
// holder and ends with an error, instead of hanging without a word.
TEST_F(EmulatorFiles, ALockHeldByAnotherUserEndsTheToolWithTheHolderNamed) {
    {
        // The lock files as an earlier run of ours left them.
        BtvirtService service;
        std::string error;
        ASSERT_TRUE(service.join(&error)) << error;
    }
    const std::string lock = file("lock");
    ChildAsUser holder;
    ASSERT_TRUE(holder.start(kOtherUser, platform_testing::holds_lock(lock)));
    ToolRun tool;
    ASSERT_TRUE(tool.start({VIRTUAL_CONTROLLERS, "--pipes", "0", "--ptys", "0"}));
    const int status = tool.wait_end(20000);
    const std::string errors = tool.errors();
    EXPECT_NE(status, -1) << "the tool still waits for the lock";
    EXPECT_NE(status, 0);
    EXPECT_NE(errors.find(platform_testing::held_by(lock, holder.pid(), kOtherUser)),
              std::string::npos)
        << errors;
}

// While the other user holds the lock the tool says so at once, and once,
// with the holder; it goes on when they let go.
TEST_F(EmulatorFiles, AWaitForALockOfAnotherUserIsSaidOnceAsItStarts) {
    {
        BtvirtService service;
        std::string error;
        ASSERT_TRUE(service.join(&error)) << error;
    }
    const std::string lock = file("lock");
    ChildAsUser holder;
    ASSERT_TRUE(holder.start(kOtherUser, platform_testing::holds_lock(lock)));
    unsetenv("PARLET_BTVIRT_LOCK_WAIT_MS");  // the full bound: it must not end meanwhile
    ToolRun tool;
    ASSERT_TRUE(tool.start({VIRTUAL_CONTROLLERS, "--pipes", "0", "--ptys", "0"}));
    EXPECT_EQ(tool.error_line(20000),
              platform_testing::held_by(lock, holder.pid(), kOtherUser) + "; waiting up to 60 s");
    holder.release();
    EXPECT_EQ(tool.line(20000), "ready");
    tool.wait_end(0);  // ends it: everything it said is in the pipe
    EXPECT_EQ(tool.errors().find("waiting"), std::string::npos) << "said twice";
}

// A pipe whose mutex is refused (a folder or lock file planted by the other
// user) is not said to be served by another process: only a mutex another
// process holds is.
TEST_F(EmulatorFiles, APipeWhoseMutexIsRefusedIsNotSaidToBeServedElsewhere) {
    const std::string mutexes = dir_ + "/mutex";
    const std::string lock_file = mutexes + "/qnt_mutex_----pipe-qnt0-exists";
    const std::string refused =
        "virtual-controllers: cannot serve pipe\\qnt0: its mutex is refused";
    const std::string elsewhere = "virtual-controllers: pipe\\qnt0 is served by another process";
    struct Case {
        const char* name;
        std::function<bool()> plant;  // as the other user, in a fresh folder of ours
        std::string said;
    } cases[] = {
        {"their folder",
         [&] { return mkdir(mutexes.c_str(), 0777) == 0 && chmod(mutexes.c_str(), 0777) == 0; },
         mutexes + " belongs to uid 65534, not to you or root; refused"},
        {"a link", [&] { return symlink(victim_.c_str(), lock_file.c_str()) == 0; },
         lock_file + " is a link; the mutex is refused\n" + refused + "\n"},
        {"a FIFO", [&] { return mkfifo(lock_file.c_str(), 0666) == 0; },
         lock_file + " is a FIFO, not a plain file; the mutex is refused\n" + refused + "\n"},
        {"a folder", [&] { return mkdir(lock_file.c_str(), 0777) == 0; },
         lock_file + " is a folder, not a plain file; the mutex is refused\n" + refused + "\n"},
    };
    for (const Case& c : cases) {
        std::string rm = "rm -rf '" + mutexes + "'";
        ASSERT_EQ(system(rm.c_str()), 0);
        if (std::string(c.name) != "their folder") {
            ASSERT_EQ(mkdir(mutexes.c_str(), 01777), 0);
            ASSERT_EQ(chmod(mutexes.c_str(), 01777), 0);
        }
        as_other(c.plant);
        ToolRun tool;
        ASSERT_TRUE(tool.start({VIRTUAL_CONTROLLERS, "--pipes", "1", "--ptys", "0"}));
        EXPECT_EQ(tool.wait_end(20000), 1) << c.name;
        const std::string errors = tool.errors();
        EXPECT_NE(errors.find(c.said), std::string::npos) << c.name << ":\n" << errors;
        EXPECT_NE(errors.find(refused), std::string::npos) << c.name << ":\n" << errors;
        EXPECT_EQ(errors.find(elsewhere), std::string::npos) << c.name << ":\n" << errors;
        EXPECT_EQ(content(victim_), "keep");
    }

    // A server of ours that holds the pipe's mutex is another process indeed.
    std::string rm = "rm -rf '" + mutexes + "'";
    ASSERT_EQ(system(rm.c_str()), 0);
    ChildAsUser server;
    ASSERT_TRUE(server.start(-1, [] {
        // Kept by the child until it ends.
        return (new CNamedMutexLock(std::string("\\\\.\\pipe\\qnt0-exists"), true))->IsLocked();
    }));
    ToolRun tool;
    ASSERT_TRUE(tool.start({VIRTUAL_CONTROLLERS, "--pipes", "1", "--ptys", "0"}));
    EXPECT_EQ(tool.wait_end(20000), 1);
    const std::string errors = tool.errors();
    EXPECT_NE(errors.find(elsewhere), std::string::npos) << errors;
    EXPECT_EQ(errors.find(refused), std::string::npos) << errors;
}

// A listener of the other user at the emulator's socket would get every
// byte our controllers carry.
TEST_F(EmulatorFiles, AnEmulatorSocketServedByAnotherUserIsRefused) {
    const std::string folder = dir_ + "/their-sockets";
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const std::string path = folder + "/bt-server-bredr";
    ChildAsUser theirs;
    ASSERT_TRUE(theirs.start(kOtherUser, [&] { return listen_on(path); }));
    setenv("PARLET_BTVIRT_SOCKET", path.c_str(), 1);
    BtvirtService service;
    std::string error;
    EXPECT_FALSE(service.join(&error));
    EXPECT_NE(error.find(path + " is served by uid 65534 (pid " + std::to_string(theirs.pid()) +
                         "), not by you or root; refused"),
              std::string::npos)
        << error;
    EXPECT_LT(BtvirtService::connect_controller(), 0);
    EXPECT_EQ(errno, EACCES);
    // The tool says so and serves nothing.
    ToolRun tool;
    ASSERT_TRUE(tool.start({VIRTUAL_CONTROLLERS, "--pipes", "0", "--ptys", "1"}));
    EXPECT_EQ(tool.wait_end(20000), 3);
    EXPECT_NE(tool.errors().find(path + " is served by uid 65534"), std::string::npos);
}

// The emulator ends under a running tool: it says so and closes its ports,
// so that a client sees its port close at once rather than a silent one.
TEST_F(EmulatorFiles, TheToolEndsAndClosesItsPortsWhenItsEmulatorEnds) {
    ToolRun tool;
    ASSERT_TRUE(tool.start({VIRTUAL_CONTROLLERS, "--pipes", "1", "--ptys", "1"}));
    ASSERT_EQ(tool.line(10000), "pipe pipe\\qnt0");
    const std::string pty = tool.line(5000);
    ASSERT_EQ(pty.rfind("pty /dev/pts/", 0), 0u) << pty;
    ASSERT_EQ(tool.line(5000), "ready");
    const std::string slave = pty.substr(4, pty.find(' ', 4) - 4);
    int terminal = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(terminal, 0) << slave;

    const std::string pipe_file = dir_ + "/pipe/qnt0";
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, pipe_file.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const pid_t emulator = emulator_.pid();
    emulator_.kill_now();
    const int status = tool.wait_end(60000);
    const std::string errors = tool.errors();
    EXPECT_EQ(status, 4) << "the tool went on serving without its emulator; " << errors;
    EXPECT_NE(errors.find("the emulator (pid " + std::to_string(emulator) + ") has ended"),
              std::string::npos)
        << errors;
    // The pipe's client reads its end; the terminal hangs up; no new client.
    pollfd p{client, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_LE(recv(client, &byte, 1, MSG_DONTWAIT), 0);
    pollfd t{terminal, POLLIN, 0};
    ASSERT_EQ(poll(&t, 1, 5000), 1);
    EXPECT_TRUE(t.revents & (POLLHUP | POLLERR)) << t.revents;
    EXPECT_NE(access(pipe_file.c_str(), F_OK), 0);
    close(client);
    close(terminal);
}

// The process that served the emulator's socket has ended and been reaped
// before the tool watches it, the socket handed on and still listening (as
// when the emulator is killed just as the tool starts): the tool does not
// serve on without it.
TEST_F(EmulatorFiles, AnEmulatorGoneBeforeTheToolWatchesItEndsTheTool) {
    const std::string path = dir_ + "/ours/bt-server-handed-on";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The server a client sees is the process that listened.
    const pid_t server = fork();
    if (server == 0)
        _exit(listen(listener, 16) == 0 ? 0 : 1);
    int ended = -1;
    ASSERT_EQ(waitpid(server, &ended, 0), server);
    ASSERT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0);
    setenv("PARLET_BTVIRT_SOCKET", path.c_str(), 1);

    ToolRun tool;
    ASSERT_TRUE(tool.start({VIRTUAL_CONTROLLERS, "--pipes", "1", "--ptys", "1"}));
    const int status = tool.wait_end(60000);
    const std::string errors = tool.errors();
    EXPECT_EQ(status, 4) << "the tool went on serving without its emulator; " << errors;
    EXPECT_NE(errors.find("the emulator (pid " + std::to_string(server) + ") has ended"),
              std::string::npos)
        << errors;
    close(listener);
}

}  // namespace
