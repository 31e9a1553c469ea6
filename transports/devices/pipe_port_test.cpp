#include "transports/devices/pipe_port.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_names.h"
#include "runtime/testing/eventually.h"
#include "runtime/testing/holder_process.h"
#include "runtime/testing/other_user.h"
#include "transports/devices/byte_stream.h"
#include "transports/devices/port_enumeration.h"
#include "transports/devices/testing/send_all.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Mutexes and pipe sockets of this test live in a directory of their own.
class PipeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A helper that has ended must not take the test with it.
        signal(SIGPIPE, SIG_IGN);
        char tmpl[] = "/tmp/pipe-port-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("PARLET_MUTEX_DIR", (dir_ + "/mutex").c_str(), 1);
        setenv("PARLET_PIPE_DIR", (dir_ + "/pipe").c_str(), 1);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        unsetenv("PARLET_MUTEX_DIR");
        unsetenv("PARLET_PIPE_DIR");
    }

    ByteStream* open_stream(const char* name, bool* opened) {
        PipeDescriptor d(device_path(name).c_str());
        ByteStream* s = d.create_port();
        add_ref(s);
        *opened = s->open();
        return s;
    }
    static PipePort* port_of(ByteStream* s) { return static_cast<PipePort*>(s->engine->device); }

    std::string dir_;
};

using runtime_testing::eventually;
using transports_testing::send_all;

Bytes receive(ByteStream* s, size_t want, ByteStream* other = nullptr) {
    Bytes got;
    uint8_t buf[256];
    int n, bytes;
    for (runtime_testing::HangBound bound; bound.running() && got.size() < want;) {
        if (s->read(buf, (int)std::min<size_t>(sizeof buf, want - got.size()), &n)) {
            got.insert(got.end(), buf, buf + n);
            continue;
        }
        // Let the other end carry on its own transfers meanwhile.
        if (other)
            other->wait(0, &bytes);
        if (s->wait(20, &bytes) == kWaitReadDone)
            got.insert(got.end(), buf, buf + bytes);
    }
    return got;
}

TEST_F(PipeTest, FirstOpenerServesAndTheSecondConnects) {
    bool ok1 = false, ok2 = false;
    ByteStream* server = open_stream("pipe\\qnt2", &ok1);
    ASSERT_TRUE(ok1);
    EXPECT_TRUE(port_of(server)->is_server());
    struct stat st;
    std::string file = platform::pipe_socket_file(device_path("pipe\\qnt2"));
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The server's read waits for a client that is not there yet.
    uint8_t buf[8];
    int n, bytes;
    EXPECT_FALSE(server->read(buf, sizeof buf, &n));
    EXPECT_EQ(server->last_error(), 0u);
    EXPECT_EQ(server->wait(20, &bytes), kWaitTimeout);

    ByteStream* client = open_stream("pipe\\qnt2", &ok2);
    ASSERT_TRUE(ok2);
    EXPECT_FALSE(port_of(client)->is_server());
    EXPECT_TRUE(send_all(client, {1, 2, 3}));
    EXPECT_EQ(server->wait(1000, &bytes), kWaitReadDone);
    EXPECT_EQ(bytes, 3);

    Bytes big(100000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = (uint8_t)(i * 7);
    int written;
    if (!server->write(big.data(), (int)big.size(), &written)) {
        EXPECT_EQ(server->last_error(), 0u);
    }
    // The write completes as the client drains it, inside the server's waits.
    EXPECT_EQ(receive(client, big.size(), server), big);

    for (ByteStream* s : {server, client}) {
        EXPECT_EQ(s->baud_rate(), 1000000);
        EXPECT_FALSE(s->cts());
        SystemHandle h = s->engine->handle;
        EXPECT_FALSE(port_of(s)->arm_cts_wait(&h));
        EXPECT_TRUE(port_of(s)->rts());
        EXPECT_FALSE(port_of(s)->set_baud_rate(&h, 9600));
        EXPECT_TRUE(port_of(s)->set_read_interval(&h, 1));
    }
    release(client);
    release(server);
    EXPECT_NE(stat(file.c_str(), &st), 0) << "the server removes its socket";
}

TEST_F(PipeTest, ClientGoneIsAnErrorForTheServer) {
    bool ok;
    ByteStream* server = open_stream("pipe\\qnt1", &ok);
    ByteStream* client = open_stream("pipe\\qnt1", &ok);
    ASSERT_TRUE(send_all(client, {9}));
    EXPECT_EQ(receive(server, 1), (Bytes{9}));
    release(client);
    uint8_t buf[4];
    int n, bytes;
    EXPECT_FALSE(server->read(buf, 4, &n));
    // The end of the peer shows as a failed read and then an error result.
    EXPECT_NE(server->last_error(), 0u);
    EXPECT_EQ(server->wait(100, &bytes), kWaitStreamError);
    release(server);
}

TEST_F(PipeTest, ANameThatIsNoPipeDoesNotOpen) {
    bool ok = true;
    ByteStream* s = open_stream("com1", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(s->engine->handle, kInvalidHandle);
    release(s);
}

TEST_F(PipeTest, ReopenKeepsTheRole) {
    bool ok;
    ByteStream* server = open_stream("pipe\\qnt4", &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(server->reopen());
    EXPECT_TRUE(port_of(server)->is_server());
    ByteStream* client = open_stream("pipe\\qnt4", &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(send_all(client, {5}));
    EXPECT_EQ(receive(server, 1), (Bytes{5}));
    release(client);
    release(server);
}

// A helper process that holds one pipe port and is driven by lines; it
// tells first what it became.
struct Holder : runtime_testing::HolderProcess {
    explicit Holder(const std::string& name)
        : HolderProcess(PIPE_PORT_HOLDER, name), role(ReadLine()) {}
    ~Holder() { Quit(); }
    std::string role;
};

bool listed(const std::string& name) {
    auto ports = enumerate_ports();
    return std::find(ports.begin(), ports.end(), name) != ports.end();
}

TEST_F(PipeTest, RolesBetweenProcesses) {
    EXPECT_FALSE(listed("pipe\\qnt3"));
    Holder first("pipe\\qnt3");
    EXPECT_EQ(first.role, "server");
    EXPECT_TRUE(listed("pipe\\qnt3"));

    Holder second("pipe\\qnt3");
    EXPECT_EQ(second.role, "client");
    EXPECT_FALSE(listed("pipe\\qnt3"));

    Holder third("pipe\\qnt3");
    EXPECT_EQ(third.role, "failed");
    third.Quit();

    EXPECT_EQ(second.Say("send hello"), "sent");
    EXPECT_EQ(first.Say("recv 5"), "hello");
    EXPECT_EQ(first.Say("send back"), "sent");
    EXPECT_EQ(second.Say("recv 4"), "back");

    second.Quit();
    EXPECT_TRUE(listed("pipe\\qnt3"));
    // The server took its one client; a later opener finds the pipe busy.
    Holder late("pipe\\qnt3");
    EXPECT_EQ(late.role, "failed");
    late.Quit();

    first.Quit();
    EXPECT_FALSE(listed("pipe\\qnt3"));
    Holder again("pipe\\qnt3");
    EXPECT_EQ(again.role, "server");
}

// A server socket whose backlog is full takes nobody: the open gives up on it
// in a bounded time instead of waiting in connect for ever.
TEST_F(PipeTest, AServerThatTakesNobodyHoldsNoOpenForLong) {
    std::string error;
    ASSERT_TRUE(platform::prepare_pipe_directory(&error)) << error;
    const std::string file = platform::pipe_socket_file(device_path("pipe\\qnt6"));
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, file.c_str(), file.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    // Fill the backlog.
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            break;
        }
        queued.push_back(fd);
    }
    std::atomic<bool> returned{false};
    ByteStream* s = nullptr;
    std::thread opener([&] {
        bool opened = false;
        s = open_stream("pipe\\qnt6", &opened);
        returned = true;
    });
    // A connect that waits for room in the backlog never comes back until
    // the listener goes below.
    const bool in_time = eventually([&] { return returned.load(); });
    close(listener);  // frees an open that still waits
    for (int fd : queued)
        close(fd);
    opener.join();
    EXPECT_TRUE(in_time) << "the open waited in connect";
    release(s);
}

// Runs a pipe end as the unprivileged user nobody in a child process.
TEST_F(PipeTest, APipeServedByAnotherUserIsRefused) {
    if (const std::string why = runtime_testing::cannot_become(runtime_testing::kOtherUser);
        !why.empty())
        GTEST_SKIP() << why;
    // Both users' mutexes in one folder that all may use, as the real one is;
    // the other user's pipe in a folder of theirs that we look in too.
    chmod(dir_.c_str(), 0755);
    const std::string mutexes = dir_ + "/shared-mutex", theirs = dir_ + "/theirs";
    ASSERT_EQ(mkdir(mutexes.c_str(), 01777), 0);
    chmod(mutexes.c_str(), 01777);
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), runtime_testing::kOtherUser, runtime_testing::kOtherUser), 0);
    setenv("PARLET_MUTEX_DIR", mutexes.c_str(), 1);
    int ready[2], quit[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(quit), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(quit[1]);
        if (!runtime_testing::become_user(runtime_testing::kOtherUser))
            _exit(100);
        setenv("PARLET_PIPE_DIR", theirs.c_str(), 1);
        bool opened = false;
        ByteStream* s = open_stream("pipe\\qnt7", &opened);
        const bool serving = opened && port_of(s)->is_server();
        (void)!write(ready[1], serving ? "s" : "f", 1);
        char c;
        (void)!read(quit[0], &c, 1);
        _exit(serving ? 0 : 1);
    }
    close(ready[1]);
    close(quit[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 's');
    setenv("PARLET_PIPE_DIR", theirs.c_str(), 1);
    bool opened = true;
    ByteStream* s = open_stream("pipe\\qnt7", &opened);
    EXPECT_FALSE(opened) << "connected to another user's pipe";
    release(s);
    (void)!write(quit[1], "q", 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(quit[1]);
}

}  // namespace
