#pragma once
// Test helper: a private /sys, /dev, pipe and mutex directory for one test,
// with terminals laid out as the kernel lays them out.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform {

class DeviceTreeFixture {
  public:
    DeviceTreeFixture() {
        char pattern[] = "/tmp/parlet-devtree-XXXXXX";
        if (!mkdtemp(pattern))
            std::abort();
        root_ = pattern;
        std::filesystem::create_directories(sys() + "/class/tty");
        std::filesystem::create_directories(dev() + "/pts");
        setenv("PARLET_SYS_ROOT", sys().c_str(), 1);
        setenv("PARLET_DEV_ROOT", dev().c_str(), 1);
        setenv("PARLET_PIPE_DIR", (root_ + "/pipe").c_str(), 1);
        setenv("PARLET_MUTEX_DIR", (root_ + "/mutex").c_str(), 1);
    }
    ~DeviceTreeFixture() {
        for (const char* v :
             {"PARLET_SYS_ROOT", "PARLET_DEV_ROOT", "PARLET_PIPE_DIR", "PARLET_MUTEX_DIR"}) {
            unsetenv(v);
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    DeviceTreeFixture(const DeviceTreeFixture&) = delete;
    DeviceTreeFixture& operator=(const DeviceTreeFixture&) = delete;

    std::string root() const { return root_; }
    std::string sys() const { return root_ + "/sys"; }
    std::string dev() const { return root_ + "/dev"; }

    // A UART of the given type (0: no UART behind the name).
    void add_uart(int n, int type) {
        std::string dir = sys() + "/devices/platform/serial8250/tty/ttyS" + std::to_string(n);
        std::filesystem::create_directories(dir);
        write(dir + "/type", std::to_string(type) + "\n");
        link_class("ttyS" + std::to_string(n), dir);
    }

    // A USB serial converter on USB port 1-n; no product file when product is empty.
    void add_usb_serial(int n, const std::string& product) {
        std::string usb = add_usb_device(n, product);
        std::string port = usb + "/1-" + std::to_string(n) + ":1.0/ttyUSB" + std::to_string(n);
        std::string tty = port + "/tty/ttyUSB" + std::to_string(n);
        std::filesystem::create_directories(tty);
        std::filesystem::create_directory_symlink(port, tty + "/device");
        link_class("ttyUSB" + std::to_string(n), tty);
    }

    // A USB modem (CDC ACM) on USB port 2-n.
    void add_acm(int n, const std::string& product) {
        std::string usb = add_usb_device(100 + n, product);
        std::string intf = usb + "/1-" + std::to_string(100 + n) + ":1.0";
        std::string tty = intf + "/tty/ttyACM" + std::to_string(n);
        std::filesystem::create_directories(tty);
        std::filesystem::create_directory_symlink(intf, tty + "/device");
        link_class("ttyACM" + std::to_string(n), tty);
    }

    // A terminal that is no serial port (a console, ptmx).
    void add_other(const std::string& name) {
        std::string dir = sys() + "/devices/virtual/tty/" + name;
        std::filesystem::create_directories(dir);
        link_class(name, dir);
    }

    void add_pts(const std::string& name) { write(dev() + "/pts/" + name, ""); }

    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

  private:
    std::string add_usb_device(int n, const std::string& product) {
        std::string usb = sys() + "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(n);
        std::filesystem::create_directories(usb);
        write(usb + "/idVendor", "0403\n");
        if (!product.empty())
            write(usb + "/product", product + "\n");
        return usb;
    }

    void link_class(const std::string& name, const std::string& target) {
        std::filesystem::create_directory_symlink(target, sys() + "/class/tty/" + name);
    }

    std::string root_;
};

// A pseudo-terminal of the test's own ("pts/N" below the device root), and on
// request a child process in a session of its own that holds it as its
// controlling terminal, as a shell holds the terminal it runs in.
class OwnPty {
  public:
    OwnPty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            std::abort();
        slave_ = ptsname(master_);
        number_ = std::stoi(slave_.substr(std::strlen("/dev/pts/")));
    }
    ~OwnPty() {
        release_session();
        close(master_);
    }
    OwnPty(const OwnPty&) = delete;
    OwnPty& operator=(const OwnPty&) = delete;

    int number() const { return number_; }
    std::string tty() const { return "pts/" + std::to_string(number_); }
    std::string com() const { return "com" + std::to_string(10000 + number_); }
    const std::string& slave_path() const { return slave_; }

    // Returns once the child has made the pty its controlling terminal. A
    // child that does not keep it open leaves nothing that tells which pts
    // instance its terminal is in.
    bool hold_as_session_terminal(bool keep_open = true) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release_, O_CLOEXEC) != 0)
            return false;
        child_ = fork();
        if (child_ == 0) {
            // Only async-signal-safe calls in the child of a threaded test.
            close(ready[0]);
            close(release_[1]);  // else its own copy would keep the pipe open
            setsid();
            int fd = open(slave_.c_str(), O_RDWR);  // no O_NOCTTY: it becomes ours
            char ok = fd >= 0 ? '1' : '0';
            if (fd >= 0 && !keep_open)
                close(fd);
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!read(release_[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(release_[0]);
        char ok = '0';
        bool got = child_ > 0 && read(ready[0], &ok, 1) == 1;
        close(ready[0]);
        return got && ok == '1';
    }

    void release_session() {
        if (child_ <= 0)
            return;
        close(release_[1]);
        waitpid(child_, nullptr, 0);
        child_ = -1;
    }

  private:
    int master_ = -1;
    std::string slave_;
    int number_ = 0;
    pid_t child_ = -1;
    int release_[2] = {-1, -1};
};

// A session in a pts instance of its own, as a container's terminal is, whose
// controlling terminal there is pts/N of that instance: by its device number
// alone it is our pts/N. A child in a mount namespace of its own mounts the
// new instance over /dev/pts there (root only); why() says what stopped it.
class OtherInstanceSession {
  public:
    explicit OtherInstanceSession(int number) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release_, O_CLOEXEC) != 0) {
            why_ = "pipe failed";
            return;
        }
        const std::string slave = "/dev/pts/" + std::to_string(number);
        child_ = fork();
        if (child_ == 0) {
            // Only async-signal-safe calls in the child of a threaded test.
            close(ready[0]);
            close(release_[1]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            auto fail = [&](char step) {
                const char said[2] = {step, static_cast<char>(errno & 0x7f)};
                (void)!::write(ready[1], said, 2);
                _exit(1);
            };
            if (unshare(CLONE_NEWNS) != 0)
                fail('n');
            // Private first: the new instance must not show in the test's own
            // namespace, nor in anyone else's.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                fail('p');
            if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") !=
                0)
                fail('m');
            // The instance numbers from 0: terminals up to N, the last ours.
            int got = -1;
            for (int i = 0; i <= number && got != number; ++i) {
                const int master = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
                int unlock = 0;
                if (master < 0 || ioctl(master, TIOCSPTLCK, &unlock) != 0 ||
                    ioctl(master, TIOCGPTN, &got) != 0)
                    fail('o');
            }
            if (got != number)
                fail('o');
            setsid();
            if (open(slave.c_str(), O_RDWR) < 0)  // no O_NOCTTY: it becomes ours
                fail('s');
            (void)!::write(ready[1], "ok", 2);
            char c;
            (void)!read(release_[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(release_[0]);
        release_[0] = -1;
        char said[2] = {};
        const bool got = child_ > 0 && read(ready[0], said, 2) == 2;
        close(ready[0]);
        if (got && said[0] == 'o' && said[1] == 'k') {
            made_ = true;
            return;
        }
        const std::string reason = got ? std::strerror(said[1]) : "it ended at once";
        switch (said[0]) {
            case 'n':
            case 'p':
                why_ = "no mount namespace of its own for a pts instance (needs root): " + reason;
                break;
            case 'm':
                why_ = "no new devpts instance could be mounted: " + reason;
                break;
            default:
                why_ = "no session could be made in a new pts instance: " + reason;
        }
        end();
    }
    ~OtherInstanceSession() { end(); }
    OtherInstanceSession(const OtherInstanceSession&) = delete;
    OtherInstanceSession& operator=(const OtherInstanceSession&) = delete;

    bool made() const { return made_; }
    const std::string& why() const { return why_; }

  private:
    void end() {
        if (release_[1] >= 0)
            close(release_[1]);
        release_[1] = -1;
        if (child_ > 0)
            waitpid(child_, nullptr, 0);
        child_ = -1;
    }

    pid_t child_ = -1;
    int release_[2] = {-1, -1};
    bool made_ = false;
    std::string why_;
};

}  // namespace platform
