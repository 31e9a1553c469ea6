// virtual-controllers: real (emulated) Bluetooth controllers for tests and demos.
//
// Serves pipes and pseudo-terminals and relays each, byte for byte, to a
// connection of its own to BlueZ's emulator (btvirt -s -l0, started when none
// runs). Every connection is a fresh BR/EDR controller speaking H4, and the
// controllers see each other. A pipe is served like a pipe server end: the
// tool holds its "-exists" mutex and listens on its socket; each client that
// connects gets a new controller. A pseudo-terminal gets a new controller each
// time its slave end is opened by a first user.
//
// Usage: virtual-controllers [--pipes N] [--first-pipe J] [--ptys M] [--proto P]
//                            [--usb-qnt N] [--usb-btw N]
// Prints one line per pipe ("pipe pipe\qnt0") and per pseudo-terminal
// ("pty /dev/pts/5 com10005"), then "ready". Ends on SIGINT or SIGTERM and
// removes what it made. With --proto other than h4, every port speaks that
// host protocol: a chip end (tools/chip_end.h) sits between the port and its
// controller. --usb-qnt and --usb-btw serve that many USB devices of each
// driver (tools/usb_driver_standin.h), one line each ("usb qnt0").
// When a port's user goes, the tool ends its controller's links first
// (tools/controller_links.h), so that the peers hear of it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_names.h"
#include "platform/shared_folder.h"
#include "runtime/named_mutex.h"
#include "tools/btvirt_service.h"
#include "tools/chip_end.h"
#include "tools/controller_drain.h"
#include "tools/controller_links.h"
#include "tools/usb_driver_standin.h"
#include "transports/devices/ports.h"

namespace {

constexpr size_t kBufferSize = 65536;
// What a host may leave unread before the tool stops taking from its
// controller's drain (which holds as much again before it stops reading).
constexpr size_t kHostBacklogLimit = 64u << 20;
// A bounded poll while bytes wait for a host, so that a wake-up the terminal
// layer misses delays them by this much at most.
constexpr int kRetryMs = 20;

// One direction of a relay: bytes read from one descriptor, not yet written
// to the other.
struct Pending {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kBufferSize);
    size_t start = 0, end = 0;
    bool empty() const { return start == end; }
    size_t size() const { return end - start; }
};

// Reads what src has into p (when p is empty). -1 when src is finished.
int fill(int src, Pending& p) {
    if (!p.empty())
        return 0;
    ssize_t n = read(src, p.bytes.data(), p.bytes.size());
    if (n > 0) {
        p.start = 0;
        p.end = static_cast<size_t>(n);
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    return -1;
}

// Appends what the drain holds to p, up to the host backlog limit. -1 once
// the controller has ended and nothing waits.
int take_drained(ControllerDrain& drain, Pending& p) {
    if (p.start > 0 && p.start >= p.bytes.size() / 2) {
        p.bytes.erase(p.bytes.begin(), p.bytes.begin() + static_cast<ptrdiff_t>(p.start));
        p.end -= p.start;
        p.start = 0;
    }
    p.bytes.resize(p.end);
    const size_t room = p.size() < kHostBacklogLimit ? kHostBacklogLimit - p.size() : 0;
    const bool more = drain.take(p.bytes, room);
    p.end = p.bytes.size();
    if (p.empty() && p.bytes.capacity() > 4 * kBufferSize)
        p = Pending();  // give back what a burst grew
    return more ? 0 : -1;
}

// Writes what p holds to dst. -1 when dst is finished.
int flush(int dst, Pending& p) {
    while (!p.empty()) {
        ssize_t n = send(dst, p.bytes.data() + p.start, p.end - p.start, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(dst, p.bytes.data() + p.start, p.end - p.start);
        if (n > 0) {
            p.start += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        return -1;
    }
    return 0;
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A host end (pipe client or pty master) joined to one controller, either
// byte for byte (h4) or through a chip end of the chosen protocol.
struct Relay {
    const ChipEndKind* kind = nullptr;
    int host = -1;
    int controller = -1;
    Pending to_controller, to_host;
    std::unique_ptr<ControllerDrain> drain;  // the plain relay's reader
    std::unique_ptr<ChipEnd> chip;
    std::unique_ptr<ControllerLinks> links;  // what the controller's reader saw
    int chip_done = -1;                      // eventfd the chip end writes when a side has ended

    bool active() const { return controller >= 0; }
    bool start() {
        controller = BtvirtService::connect_controller();
        if (controller < 0)
            return false;
        set_nonblocking(controller);
        to_controller = Pending();
        to_host = Pending();
        links = std::make_unique<ControllerLinks>();
        if (kind == nullptr || kind->make == nullptr) {
            drain = std::make_unique<ControllerDrain>();
            if (drain->start(controller, links.get()))
                return true;
            stop();
            return false;
        }
        chip_done = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        chip = kind->make();
        if (chip)
            chip->links = links.get();
        if (chip_done < 0 || !chip || !chip->start(host, controller, chip_done)) {
            fprintf(stderr, "virtual-controllers: the %s chip end did not start\n", kind->name);
            stop();
            return false;
        }
        return true;
    }
    void stop() {
        // The chip end and the drain go first: they use the descriptors until
        // they are gone.
        chip.reset();
        drain.reset();
        if (chip_done >= 0)
            close(chip_done);
        chip_done = -1;
        // The host has gone (or the tool ends): its links end as a real
        // controller's would, so that each peer hears of it. The emulator
        // would forget them without a word once the socket closes.
        if (controller >= 0 && links)
            links->end_all(controller, ControllerLinks::kEndMs, true);
        links.reset();
        if (controller >= 0)
            close(controller);
        controller = -1;
    }
    void add_polls(std::vector<pollfd>& fds) const {
        if (chip) {
            fds.push_back(pollfd{chip_done, POLLIN, 0});
            return;
        }
        short h = to_controller.empty() ? POLLIN : 0;
        if (!to_host.empty())
            h |= POLLOUT;
        fds.push_back(pollfd{host, h, 0});
        if (!to_controller.empty())
            fds.push_back(pollfd{controller, POLLOUT, 0});
        if (to_host.size() < kHostBacklogLimit)
            fds.push_back(pollfd{drain->wake_fd(), POLLIN, 0});
    }
    // Moves what can be moved; false when either side has finished.
    bool pump() {
        if (chip) {
            uint64_t n = 0;
            return read(chip_done, &n, sizeof n) != sizeof n;
        }
        const int got = fill(host, to_controller);
        if (got < 0 && to_controller.empty())
            return false;
        // The emulator would forget the links at a Reset without a word to
        // the peers: they end first. All before this chunk has gone.
        if (got > 0 &&
            links->find_reset(to_controller.bytes.data() + to_controller.start,
                              to_controller.size()) >= 0 &&
            !links->handles().empty())
            links->end_all(controller, ControllerLinks::kEndMs, false);
        if (flush(controller, to_controller) < 0)
            return false;
        if (take_drained(*drain, to_host) < 0 && to_host.empty())
            return false;
        if (flush(host, to_host) < 0)
            return false;
        return true;
    }
    bool host_waits() const { return !chip && active() && !to_host.empty(); }
};

struct PipeServer {
    std::string name;  // pipe\qnt0
    std::unique_ptr<CNamedMutexLock> exists;
    std::string file;
    int listener = -1;
    Relay relay;

    bool open() {
        std::string path = device_path(name);
        exists = std::make_unique<CNamedMutexLock>(path + "-exists", true);
        if (!exists->IsUsable()) {
            // The refusal of its folder or lock file has been said.
            fprintf(stderr, "virtual-controllers: cannot serve %s: its mutex is refused\n",
                    name.c_str());
            return false;
        }
        if (!exists->IsLocked()) {
            fprintf(stderr, "virtual-controllers: %s is served by another process\n", name.c_str());
            return false;
        }
        file = platform::pipe_socket_file(path);
        sockaddr_un addr{};
        if (file.empty() || file.size() >= sizeof addr.sun_path)
            return false;
        std::string error;
        if (!platform::prepare_pipe_directory(&error)) {
            fprintf(stderr, "virtual-controllers: %s\n", error.c_str());
            return false;
        }
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, file.c_str(), file.size() + 1);
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        unlink(file.c_str());
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            chmod(file.c_str(), 0600) != 0 || listen(listener, 1) != 0) {
            fprintf(stderr, "virtual-controllers: cannot serve %s at %s: %s\n", name.c_str(),
                    file.c_str(), strerror(errno));
            return false;
        }
        return true;
    }
    void close_client() {
        relay.stop();
        if (relay.host >= 0)
            close(relay.host);
        relay.host = -1;
    }
    void close_all() {
        close_client();
        if (listener >= 0) {
            close(listener);
            unlink(file.c_str());
        }
        listener = -1;
        exists.reset();
    }
    void add_polls(std::vector<pollfd>& fds) const {
        if (relay.host < 0) {
            fds.push_back(pollfd{listener, POLLIN, 0});
        } else {
            relay.add_polls(fds);
        }
    }
    void service() {
        if (relay.host < 0) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            if (!platform::peer_is_same_user(fd)) {
                close(fd);
                return;
            }
            relay.host = fd;
            if (!relay.start())
                close_client();
            return;
        }
        if (!relay.pump())
            close_client();
    }
};

// A pseudo-terminal; inotify tells when its slave end is opened and closed.
struct PtyServer {
    int master = -1;
    std::string slave;
    int watch = -1;
    int users = 0;  // opens of the slave not yet closed
    Relay relay;

    bool open(int inotify) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        slave = ptsname(master);
        watch = inotify_add_watch(inotify, slave.c_str(), IN_OPEN | IN_CLOSE);
        relay.host = master;
        return watch >= 0;
    }
    void close_all() {
        relay.stop();
        if (master >= 0)
            close(master);
        master = -1;
    }
    // Whether any process has the slave open: the master shows a hang-up
    // exactly while none has.
    bool slave_open() const {
        pollfd p{master, 0, 0};
        return poll(&p, 1, 0) == 1 ? (p.revents & POLLHUP) == 0 : true;
    }
    // The opens and closes of one read of the inotify queue, in order.
    void on_events(const std::vector<uint32_t>& masks) {
        for (size_t i = 0; i < masks.size(); ++i) {
            if (masks[i] & IN_OPEN) {
                // The first user of the slave gets a new controller.
                if (users++ == 0) {
                    relay.stop();
                    relay.start();
                }
            }
            if ((masks[i] & IN_CLOSE) && users > 0 && --users == 0) {
                // inotify merges like events not read yet, so two opens can
                // have counted as one: when no later open explains why the
                // terminal is still open, a user is still there.
                bool reopened = false;
                for (size_t j = i + 1; j < masks.size(); ++j)
                    reopened = reopened || (masks[j] & IN_OPEN);
                if (!reopened && slave_open()) {
                    users = 1;
                } else {
                    relay.stop();
                }
            }
        }
    }
    void add_polls(std::vector<pollfd>& fds) const {
        if (relay.active())
            relay.add_polls(fds);
    }
    void service() {
        // A closed slave shows as EIO on the master: that user has gone.
        if (relay.active() && !relay.pump())
            relay.stop();
    }
};

void read_pty_events(int inotify, std::vector<PtyServer>& ptys) {
    alignas(inotify_event) char buf[4096];
    std::vector<std::vector<uint32_t>> masks(ptys.size());
    for (;;) {
        ssize_t n = read(inotify, buf, sizeof buf);
        if (n <= 0)
            break;
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            for (size_t i = 0; i < ptys.size(); ++i) {
                if (ptys[i].watch == e->wd)
                    masks[i].push_back(e->mask);
            }
            p += sizeof(inotify_event) + e->len;
        }
    }
    for (size_t i = 0; i < ptys.size(); ++i) {
        if (!masks[i].empty())
            ptys[i].on_events(masks[i]);
    }
}

// The usage text, to stdout for --help and to stderr after a mistake.
void usage(FILE* to) {
    std::string protos;
    int count = 0;
    const ChipEndKind* kinds = chip_end_kinds(&count);
    for (int i = 0; i < count; ++i)
        protos += std::string(i ? "|" : "") + kinds[i].name;
    fprintf(
        to,
        "usage: virtual-controllers [--pipes N] [--first-pipe J] [--ptys M] [--proto %s] "
        "[--usb-qnt N] [--usb-btw N]\n"
        "  each count from 0 to 128 (--usb-btw at most 9); --first-pipe plus --pipes at most 128\n",
        protos.c_str());
}

// Says what was refused, then the usage.
int refuse(const std::string& what) {
    fprintf(stderr, "virtual-controllers: %s\n", what.c_str());
    usage(stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int pipes = 2, first_pipe = 0, ptys = 2, usb_qnt = 0, usb_btw = 0;
    int kind_count = 0;
    const ChipEndKind* kind = chip_end_kinds(&kind_count);
    struct Count {
        const char* option;
        int* value;
        long most;
    } counts[] = {{"--pipes", &pipes, 128},
                  {"--first-pipe", &first_pipe, 128},
                  {"--ptys", &ptys, 128},
                  {"--usb-qnt", &usb_qnt, 128},
                  {"--usb-btw", &usb_btw, 9}};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        const Count* count = nullptr;
        for (const Count& c : counts)
            if (a == c.option)
                count = &c;
        if (!count && a != "--proto")
            return refuse("unknown option '" + a + "'");
        if (i + 1 >= argc)
            return refuse(a + " needs a value");
        const std::string value = argv[++i];
        if (!count) {
            kind = find_chip_end_kind(value);
            if (kind == nullptr)
                return refuse("unknown protocol '" + value + "' for --proto");
            continue;
        }
        char* end = nullptr;
        long v = strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || v < 0 || v > count->most)
            return refuse(a + " takes a count from 0 to " + std::to_string(count->most) +
                          ", not '" + value + "'");
        *count->value = static_cast<int>(v);
    }
    if (first_pipe + pipes > 128)
        return refuse("--first-pipe " + std::to_string(first_pipe) + " with --pipes " +
                      std::to_string(pipes) + " goes past pipe 127");

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int sigfd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);

    BtvirtService emulator;
    std::string error;
    if (!emulator.join(&error)) {
        fprintf(stderr, "virtual-controllers: %s\n", error.c_str());
        return 3;
    }
    // Without its emulator every port would stay open and silent: when it
    // ends, the tool says so and ends too, so that each client sees its port
    // close at once. Watched from before "ready", so that an end that comes
    // right after it is not missed.
    const pid_t emulator_pid = emulator.emulator_pid();
    const int emulator_end = platform::process_end_fd(emulator_pid);
    const bool emulator_gone = emulator_end < 0 && errno == ESRCH;

    std::vector<PipeServer> pipe_servers(static_cast<size_t>(pipes));
    std::vector<PtyServer> pty_servers(static_cast<size_t>(ptys));
    bool ok = true;
    for (auto& p : pipe_servers)
        p.relay.kind = kind;
    for (auto& p : pty_servers)
        p.relay.kind = kind;
    for (int i = 0; ok && i < pipes; ++i) {
        pipe_servers[i].name = pipe_port_name(first_pipe + i);
        ok = pipe_servers[i].open();
    }
    int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (int i = 0; ok && i < ptys; ++i)
        ok = pty_servers[i].open(inotify);
    std::vector<std::unique_ptr<UsbDriverStandIn>> usb;
    for (int i = 0; ok && i < usb_qnt + usb_btw; ++i) {
        const bool qnt = i < usb_qnt;
        usb.push_back(std::make_unique<UsbDriverStandIn>(
            qnt ? UsbDriverStandIn::Kind::qnt : UsbDriverStandIn::Kind::btw,
            qnt ? "qnt" + std::to_string(i) : "btwusb-" + std::to_string(i - usb_qnt)));
        ok = usb.back()->start(&error);
        if (!ok)
            fprintf(stderr, "virtual-controllers: %s\n", error.c_str());
    }
    if (ok) {
        for (auto& p : pipe_servers)
            printf("pipe %s\n", p.name.c_str());
        for (auto& p : pty_servers) {
            printf("pty %s com%d\n", p.slave.c_str(),
                   platform::com_number_of_tty(p.slave.substr(5)));
        }
        for (auto& u : usb)
            printf("usb %s\n", u->path().substr(4).c_str());
        printf("ready\n");
        fflush(stdout);
    }

    bool emulator_ended = false;
    const auto emulator_ends = [&] {
        waitpid(emulator_pid, nullptr, WNOHANG);  // when we started it
        fprintf(stderr,
                "virtual-controllers: the emulator (pid %d) has ended; every port is closed\n",
                static_cast<int>(emulator_pid));
        emulator_ended = true;
    };
    if (emulator_gone)
        emulator_ends();
    bool running = ok && !emulator_ended;
    while (running) {
        std::vector<pollfd> fds;
        fds.push_back(pollfd{sigfd, POLLIN, 0});
        fds.push_back(pollfd{inotify, POLLIN, 0});
        fds.push_back(pollfd{emulator_end, POLLIN, 0});
        for (auto& p : pipe_servers)
            p.add_polls(fds);
        for (auto& p : pty_servers)
            p.add_polls(fds);
        bool waiting = false;
        for (auto& p : pipe_servers)
            waiting = waiting || p.relay.host_waits();
        for (auto& p : pty_servers)
            waiting = waiting || p.relay.host_waits();
        int n = poll(fds.data(), fds.size(), waiting ? kRetryMs : -1);
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN)
            break;
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            emulator_ends();
            break;
        }
        // Opens and closes first, so that a new user's bytes reach its new
        // controller.
        read_pty_events(inotify, pty_servers);
        for (auto& p : pipe_servers)
            p.service();
        for (auto& p : pty_servers)
            p.service();
    }

    usb.clear();
    for (auto& p : pipe_servers)
        p.close_all();
    for (auto& p : pty_servers)
        p.close_all();
    if (inotify >= 0)
        close(inotify);
    if (emulator_end >= 0)
        close(emulator_end);
    emulator.leave();
    if (emulator_ended)
        return 4;
    return ok ? 0 : 1;
}
