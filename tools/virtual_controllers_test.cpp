/*
 * Exercises the virtual-controllers tool end to end. Each fixture test gets its own tool and
 * reaches the controllers in one of two ways: through the project's ByteStream ports, or through
 * RawHost, which speaks H4 straight to a pipe's socket. The HCI replies are then checked byte by
 * byte. receive bounds every read in time, so a silent controller gives a short result instead of
 * a hang. The option tests run the tool binary directly and check its exit status and the first
 * words it prints.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/device_names.h"
#include "runtime/named_mutex.h"
#include "runtime/testing/eventually.h"
#include "runtime/testing/run_program.h"
#include "tools/testing/virtual_controllers_fixture.h"
#include "transports/devices/byte_stream.h"
#include "transports/devices/ports.h"
#include "transports/devices/testing/send_all.h"

namespace {

using Bytes = std::vector<uint8_t>;

class VirtualControllersTest : public tools_testing::VirtualControllersFixture {
  protected:
    // The tests below rely on these counts: pipes qnt0 and qnt1, and two pseudo-terminals.
    void SetUp() override { StartTool("virtual-controllers-test", 2, 2); }
};

using transports_testing::send_all;

// Synchronous reads for the test: bounded in time.
Bytes receive(ByteStream* s, size_t want) {
    // got is sized for want and cut down to what arrived, so a timeout shows as a shorter vector.
    Bytes got(want);
    size_t have = 0;
    int n, bytes;
    for (runtime_testing::HangBound bound; bound.running() && have < want;) {
        if (s->read(got.data() + have, (int)(want - have), &n)) {
            have += (size_t)n;
        } else if (s->wait(50, &bytes) == kWaitReadDone) {
            have += (size_t)bytes;
        }
    }
    got.resize(have);
    return got;
}

// HCI Reset, then Read_BD_ADDR; the address as 6 bytes (empty on failure).
Bytes reset_and_read_address(ByteStream* s) {
    // H4 command: type 0x01, then opcode 0x0C03 little-endian, with no parameters. The reply must
    // be Command Complete (0x0E, length 4) for that opcode, with status 0.
    if (!send_all(s, {0x01, 0x03, 0x0C, 0x00}))
        return {};
    Bytes reset = receive(s, 7);
    if (reset != Bytes{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00})
        return {};
    if (!send_all(s, {0x01, 0x09, 0x10, 0x00}))
        return {};
    // Command Complete for 0x1009 is 13 bytes: 3 header bytes, the packet count, the 2-byte
    // opcode, status at [6], then the six address bytes.
    Bytes ev = receive(s, 13);
    if (ev.size() != 13 || ev[0] != 0x04 || ev[1] != 0x0E || ev[6] != 0x00)
        return {};
    return Bytes(ev.begin() + 7, ev.end());
}

// Write_Scan_Enable (unless value is -1), then Read_Scan_Enable; -1 on failure.
int scan_enable(ByteStream* s, int value) {
    if (value >= 0) {
        // Opcode 0x0C1A takes one parameter. The value 3 enables both inquiry scan and page scan.
        if (!send_all(s, {0x01, 0x1A, 0x0C, 0x01, (uint8_t)value}))
            return -1;
        if (receive(s, 7) != Bytes{0x04, 0x0E, 0x04, 0x01, 0x1A, 0x0C, 0x00})
            return -1;
    }
    if (!send_all(s, {0x01, 0x19, 0x0C, 0x00}))
        return -1;
    // 8 bytes: header, count, opcode, status at [6], and the scan enable value at [7].
    Bytes ev = receive(s, 8);
    if (ev.size() != 8 || ev[1] != 0x0E || ev[6] != 0x00)
        return -1;
    return ev[7];
}

ByteStream* open_pipe(const std::string& name) {
    PipeDescriptor d(device_path(name).c_str());
    ByteStream* s = d.create_port();
    add_ref(s);
    EXPECT_TRUE(s->open());
    return s;
}

ByteStream* open_pty(const std::string& com) {
    SerialPortDescriptor d(device_path(com).c_str(), 115200, 0, 1, true, 1);
    ByteStream* s = d.create_port();
    add_ref(s);
    EXPECT_TRUE(s->open());
    return s;
}

TEST_F(VirtualControllersTest, ServesControllersOnPipesAndPtys) {
    // These names come from the "pipe" lines that start parsed, and must match the two pipes asked
    // for.
    ASSERT_EQ(tool_.pipe_names, (std::vector<std::string>{"pipe\\qnt0", "pipe\\qnt1"}));
    ASSERT_EQ(tool_.pty_ports.size(), 2u);
    // The tool holds each pipe like a server end.
    CNamedMutexLock exists(device_path("pipe\\qnt0") + "-exists", true);
    // The tool holds this lock, so a second holder cannot take it.
    EXPECT_FALSE(exists.IsLocked());

    ByteStream* pipe = open_pipe("pipe\\qnt0");
    ByteStream* pty = open_pty(tool_.pty_ports[0]);
    Bytes a = reset_and_read_address(pipe);
    Bytes b = reset_and_read_address(pty);
    EXPECT_EQ(a.size(), 6u);
    EXPECT_EQ(b.size(), 6u);
    // Both controllers belong to one emulator, yet each has its own address.
    EXPECT_NE(a, b);

    // Each new user gets a new controller: what the last one set is gone.
    for (ByteStream* s : {pipe, pty})
        EXPECT_EQ(scan_enable(s, 3), 3);
    release(pipe);
    release(pty);
    // Reopening makes a new user, so each port gets a fresh controller. Its scan enable reads 0,
    // not the 3 set above.
    pipe = open_pipe("pipe\\qnt0");
    pty = open_pty(tool_.pty_ports[0]);
    for (ByteStream* s : {pipe, pty})
        EXPECT_EQ(scan_enable(s, -1), 0);
    release(pipe);
    release(pty);
}

TEST_F(VirtualControllersTest, EndsCleanlyOnSigterm) {
    std::string socket = platform::pipe_socket_file(device_path("pipe\\qnt1"));
    struct stat st;
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    // stop is true only for exit code 0 after SIGTERM. After that, the socket file must be gone
    // and the mutex free again.
    EXPECT_TRUE(tool_.stop());
    EXPECT_NE(stat(socket.c_str(), &st), 0);
    CNamedMutexLock exists(device_path("pipe\\qnt1") + "-exists", true);
    EXPECT_TRUE(exists.IsLocked());
}

// Two opens of a pty back to back reach the tool as one event; the first
// close must not take the controller from the user still there.
TEST_F(VirtualControllersTest, APtyOpenedTwiceKeepsItsControllerUntilTheLastClose) {
    // A raw open of the slave comes first, then the ByteStream open. The tool may see both as one
    // IN_OPEN, and closing the raw descriptor must leave the relay running for the second user.
    int other = ::open(tool_.pty_paths[1].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ByteStream* pty = open_pty(tool_.pty_ports[1]);
    ::close(other);
    EXPECT_EQ(reset_and_read_address(pty).size(), 6u);
    release(pty);
}

// A host end spoken to with plain H4 over a pipe's socket, for the tests
// that need exact control over when the host reads.
class RawHost {
  public:
    explicit RawHost(const std::string& pipe) {
        std::string file = platform::pipe_socket_file(device_path(pipe));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // At most sun_path minus one bytes are copied, so the zeroed struct keeps a terminating
        // zero.
        std::memcpy(addr.sun_path, file.c_str(), std::min(file.size(), sizeof addr.sun_path - 1));
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A failed connect leaves fd_ at -1, which ok reports.
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawHost() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void write_all(const Bytes& b) {
        size_t at = 0;
        while (at < b.size()) {
            ssize_t n = send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            // In a void helper, ASSERT returns from the helper on failure and marks the test
            // failed.
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
        }
    }
    void command(uint16_t opcode, const Bytes& params = {}) {
        // The header is 0x01, the opcode's low byte then its high byte, then the parameter length.
        // For example, 0x0C1A with {3} gives 01 1A 0C 01 03.
        Bytes b = {0x01, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
                   static_cast<uint8_t>(params.size())};
        b.insert(b.end(), params.begin(), params.end());
        write_all(b);
    }
    // The next packet with its type byte; empty when none came within 10 s.
    Bytes packet() {
        for (;;) {
            if (size_t n = whole(); n) {
                Bytes p(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(n));
                in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(n));
                return p;
            }
            pollfd p{fd_, POLLIN, 0};
            // Ten seconds of silence, a closed socket or a read error all give an empty packet.
            if (poll(&p, 1, 10000) != 1)
                return {};
            uint8_t buf[65536];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return {};
            in_.insert(in_.end(), buf, buf + n);
        }
    }
    // The next event with this code (and, for Command Complete, opcode).
    Bytes event(uint8_t code, int opcode = -1) {
        for (;;) {
            Bytes p = packet();
            if (p.empty())
                return p;
            // Byte 3 is the command-packet count, so a Command Complete's opcode sits in bytes 4
            // and 5. For example, 04 0E 04 01 03 0C 00 matches 0x0C03.
            if (p[0] == 0x04 && p[1] == code &&
                (opcode < 0 || (p.size() >= 6 && (p[4] | p[5] << 8) == opcode)))
                return p;
        }
    }

  private:
    size_t whole() const {
        // An event is 3 header bytes plus the length at [2], and an ACL packet is 5 bytes plus the
        // 16-bit length at [3..4]. Any other type byte frames nothing, and 0 means more bytes are
        // needed.
        if (in_.size() >= 3 && in_[0] == 0x04 && in_.size() >= 3u + in_[2])
            return 3u + in_[2];
        if (in_.size() >= 5 && in_[0] == 0x02) {
            size_t n = 5u + (in_[3] | in_[4] << 8);
            return in_.size() >= n ? n : 0;
        }
        return 0;
    }

    int fd_ = -1;
    Bytes in_;
};

// The emulator drops what it cannot write at once to its end of a full
// socket. A host that stops reading for a while (a loaded machine) must not
// make the tool stop reading the controller, or data is lost on the way.
TEST_F(VirtualControllersTest, ControllerDataWaitsInTheToolForAHostThatDoesNotRead) {
    RawHost a("pipe\\qnt0"), b("pipe\\qnt1");
    ASSERT_TRUE(a.ok() && b.ok());
    for (RawHost* h : {&a, &b}) {
        h->command(0x0C03);
        ASSERT_FALSE(h->event(0x0E, 0x0C03).empty());
    }
    b.command(0x1009);
    Bytes address = b.event(0x0E, 0x1009);
    ASSERT_EQ(address.size(), 13u);
    // Read_Buffer_Size gives the ACL data length at [7..8] and the ACL packet count at [10..11].
    // That count becomes a's starting credits.
    a.command(0x1005);
    Bytes sizes = a.event(0x0E, 0x1005);
    ASSERT_EQ(sizes.size(), 14u);
    const int acl_length = sizes[7] | sizes[8] << 8;
    int credits = sizes[10] | sizes[11] << 8;
    ASSERT_GE(acl_length, 4);
    ASSERT_GT(credits, 0);
    // Scan enable 3 lets b be paged by a.
    b.command(0x0C1A, {0x03});
    ASSERT_FALSE(b.event(0x0E, 0x0C1A).empty());
    Bytes create(address.begin() + 7, address.end());
    // Create_Connection parameters after b's address: packet type 0xCC18, page scan repetition
    // mode 1, a reserved 0, clock offset 0, and role switch allowed.
    for (uint8_t x : {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01})
        create.push_back(x);
    a.command(0x0405, create);
    // The Connection Request event is 13 bytes, with the caller's address at [3..8]. b accepts
    // with that address and role byte 0x01.
    Bytes request = b.event(0x04);
    ASSERT_EQ(request.size(), 13u);
    Bytes accept(request.begin() + 3, request.begin() + 9);
    accept.push_back(0x01);
    b.command(0x0409, accept);
    Bytes done_a = a.event(0x03), done_b = b.event(0x03);
    ASSERT_EQ(done_a.size(), 14u);
    ASSERT_EQ(done_b.size(), 14u);
    // Connection Complete has its status at [3] and the new handle at [4..5].
    ASSERT_EQ(done_a[3], 0);
    const int handle = done_a[4] | done_a[5] << 8;

    // a sends about 2 MB, numbered, as its controller's buffers allow; b
    // reads nothing meanwhile.
    const uint32_t total = static_cast<uint32_t>((2u << 20) / static_cast<unsigned>(acl_length));
    // With an ACL length of 1000, total is 2097152 / 1000 = 2097 packets.
    for (uint32_t sent = 0; sent < total;) {
        while (credits > 0 && sent < total) {
            // The handle goes out with 0x20 in its high byte (packet boundary flag 10), then the
            // 16-bit length. The first 4 payload bytes carry sent little-endian, and the rest
            // carry the low byte of i.
            Bytes p = {0x02, static_cast<uint8_t>(handle), static_cast<uint8_t>(0x20 | handle >> 8),
                       static_cast<uint8_t>(acl_length), static_cast<uint8_t>(acl_length >> 8)};
            for (int i = 0; i < acl_length; ++i)
                p.push_back(static_cast<uint8_t>(i < 4 ? sent >> (8 * i) : i));
            a.write_all(p);
            --credits;
            ++sent;
        }
        // Number Of Completed Packets gives back credits: the count for the first handle sits at
        // [6..7].
        Bytes e = a.event(0x13);
        ASSERT_GE(e.size(), 8u) << "no Number Of Completed Packets after " << sent;
        credits += e[6] | e[7] << 8;
    }
    // Now b takes what came: every packet, in order.
    for (uint32_t i = 0; i < total; ++i) {
        Bytes p = b.packet();
        // Events that b's controller sent meanwhile are skipped.
        while (!p.empty() && p[0] != 0x02)
            p = b.packet();
        ASSERT_EQ(p.size(), 5u + static_cast<size_t>(acl_length))
            << "packet " << i << " of " << total;
        // The packet number is rebuilt little-endian from bytes 5 to 8, as a wrote it.
        const uint32_t number = p[5] | p[6] << 8 | p[7] << 16 | static_cast<uint32_t>(p[8]) << 24;
        ASSERT_EQ(number, i) << "lost " << number - i << " packets before packet " << number;
    }
}

TEST(VirtualControllersOptions, AnUnknownProtocolIsRefused) {
    // On a machine where the set-up script cannot install btvirt, the test is skipped rather than
    // failed.
    if (!ensure_btvirt_installed(PARLET_SOURCE_DIR))
        GTEST_SKIP() << "btvirt is not installed";
    VirtualControllersProcess tool;
    std::string error;
    bool no_btvirt = false;
    // The tool parses its options before joining the emulator. It exits with 2 before "ready", so
    // start fails without setting no_btvirt.
    EXPECT_FALSE(tool.start(VIRTUAL_CONTROLLERS, 1, 0, 0, &error, &no_btvirt, {"--proto", "x9"}));
    EXPECT_FALSE(no_btvirt);
}

// A mistake on the command line is named before the usage; --help is no mistake.
TEST(VirtualControllersOptions, EachMistakeIsNamedAndHelpIsNoError) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string said;  // on standard error, or standard output for --help
    } cases[] = {
        {{"--help"}, 0, "usage: virtual-controllers [--pipes N]"},
        {{"-h"}, 0, "usage: virtual-controllers [--pipes N]"},
        {{"--bogus", "1"}, 2, "virtual-controllers: unknown option '--bogus'\n"},
        {{"--pipes"}, 2, "virtual-controllers: --pipes needs a value\n"},
        {{"--pipes", "x"},
         2,
         "virtual-controllers: --pipes takes a count from 0 to 128, not 'x'\n"},
        {{"--ptys", "-1"},
         2,
         "virtual-controllers: --ptys takes a count from 0 to 128, not '-1'\n"},
        {{"--usb-btw", "10"},
         2,
         "virtual-controllers: --usb-btw takes a count from 0 to 9, not '10'\n"},
        {{"--proto", "x9"}, 2, "virtual-controllers: unknown protocol 'x9' for --proto\n"},
        {{"--first-pipe", "100", "--pipes", "30"},
         2,
         "virtual-controllers: --first-pipe 100 with --pipes 30 goes past pipe 127\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{VIRTUAL_CONTROLLERS};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Each run gets empty standard input and a 10 s limit.
        runtime_testing::ProgramResult r = runtime_testing::run_program(argv, "", 10000);
        const std::string& text = c.status == 0 ? r.out : r.err;
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
        // rfind at position 0 checks that the text starts with the expected words.
        EXPECT_EQ(text.rfind(c.said, 0), 0u) << c.args[0] << ": " << text;
        if (c.status != 0) {
            // After the named mistake comes the usage, on a line of its own.
            EXPECT_NE(r.err.find("\nusage: virtual-controllers"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
