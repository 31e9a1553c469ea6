#pragma once
// Test helper: a private /sys, /dev, pipe and mutex directory for one test,
// with terminals laid out as the kernel lays them out.
#include <stdlib.h>
#include <unistd.h>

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

}  // namespace platform
