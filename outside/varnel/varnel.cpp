/*
 * Opens simulated modules by device name or SPI port and serves reads from them through numeric
 * handles. An open maps the name to a directory under sim::module_root, checks that a module opens
 * there and records the directory under a new handle. Every read call looks the handle up and
 * opens the module afresh from that directory, so each read sees its current contents. Failures
 * are printed to stderr, and for opens also kept per thread for varnel_last_open_error.
 */
#include "outside/varnel/varnel.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "outside/zorvex/sim_module.h"

namespace {

constexpr int kPskeyStore = 7;

// next starts at 1 and skips 0, so a handle of 0 can mean a failed open.
struct Links {
    std::mutex lock;
    std::map<uint32_t, std::string> dirs;  // handle -> module directory
    uint32_t next = 1;
};

Links& links() {
    static Links l;
    return l;
}

// Why the last open on this thread failed, for a caller that shows it.
thread_local std::string last_open_error;

// Always returns 0, the handle of a failed open.
uint32_t refuse(const std::string& why) {
    std::fprintf(stderr, "varnel: %s\n", why.c_str());
    last_open_error = why;
    return 0;
}

// The module directory of a device name, or empty when the name could leave
// the module root.
std::string module_dir_of(std::string name) {
    // A "\\.\" device prefix is dropped, so "\\.\com3" and "com3" both lead to the COM3 directory.
    if (name.rfind("\\\\.\\", 0) == 0)
        name = name.substr(4);
    if (name.empty() || name == "." || name == ".." || name.size() > 64)
        return "";
    for (char& c : name) {
        // Slashes, backslashes and control characters refuse the name; letters are upper-cased so
        // the case of a name does not matter.
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            return "";
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return sim::module_root() + "/" + name;
}

uint32_t open_link(const std::string& shown, const std::string& dir) {
    std::string why;
    if (dir.empty())
        return refuse("'" + shown + "' names no module");
    // The opened module is only a check and is discarded; reads open it again.
    if (!sim::Module::open(dir, &why))
        return refuse(shown + ": " + why);
    last_open_error.clear();
    Links& l = links();
    std::lock_guard g(l.lock);
    uint32_t handle = l.next++;
    // After 0xFFFFFFFF the counter wraps to 0 and is moved on to 1.
    if (l.next == 0)
        l.next = 1;
    l.dirs[handle] = dir;
    return handle;
}

// The module of an open link; the status to return when there is none or it
// cannot be read.
std::unique_ptr<sim::Module> module_of(uint32_t handle, int* status) {
    std::string dir;
    {
        Links& l = links();
        // The directory is copied under the lock and the module opened after it is released, so a
        // slow open does not hold up other handles.
        std::lock_guard g(l.lock);
        auto it = l.dirs.find(handle);
        if (it == l.dirs.end()) {
            *status = kVarnelNoHandle;
            return nullptr;
        }
        dir = it->second;
    }
    std::string why;
    auto m = sim::Module::open(dir, &why);
    // status is written only on failure; callers set it to kVarnelOk first.
    if (!m) {
        std::fprintf(stderr, "varnel: %s\n", why.c_str());
        *status = kVarnelError;
    }
    return m;
}

}  // namespace

uint32_t varnel_open_transport(int transport, const char* device, int /*data_rate*/,
                               int /*timeout_ms*/) {
    const std::string name = device ? device : "";
    // data_rate and timeout_ms are not used; only these two transports are accepted.
    if (transport != kVarnelVxsp && transport != kVarnelUsb)
        return refuse("transport " + std::to_string(transport) + " is not supported");
    return open_link(name, module_dir_of(name));
}

uint32_t varnel_open_spi(int port, int spi_device, int /*reserved*/) {
    if (port < 1 || spi_device < 0 || spi_device >= sim::kMultiplexerDevices)
        return refuse("no SPI port LPT" + std::to_string(port) + " device " +
                      std::to_string(spi_device));
    // The device number is checked but is not part of the name, so every device on a port reaches
    // the same module; port 1 gives LPT1.
    std::string name = "LPT" + std::to_string(port);
    return open_link(name, module_dir_of(name));
}

const char* varnel_last_open_error() {
    // The pointer stays valid until the next open on this thread changes the string.
    return last_open_error.c_str();
}

int varnel_close(uint32_t handle) {
    Links& l = links();
    std::lock_guard g(l.lock);
    // A second close of the same handle returns kVarnelNoHandle.
    return l.dirs.erase(handle) ? kVarnelOk : kVarnelNoHandle;
}

int varnel_read_pio(uint32_t handle, uint16_t* mask, uint16_t* value) {
    int status = kVarnelOk;
    auto m = module_of(handle, &status);
    if (!m)
        return status;
    std::string why;
    uint16_t word = 0;
    if (!m->read_pio(&word, &why)) {
        std::fprintf(stderr, "varnel: %s\n", why.c_str());
        return kVarnelError;
    }
    // All 16 bits are reported as valid.
    if (mask)
        *mask = 0xFFFF;
    if (value)
        *value = word;
    return kVarnelOk;
}

int varnel_read_pskey(uint32_t handle, uint16_t key, int store, uint16_t length, uint16_t* buffer,
                      uint16_t* length_out) {
    int status = kVarnelOk;
    auto m = module_of(handle, &status);
    if (!m)
        return status;
    // Only store kPskeyStore (7) is served.
    if (store != kPskeyStore)
        return kVarnelNotSupported;
    auto it = m->config().pskeys.find(key);
    if (it == m->config().pskeys.end()) {
        std::fprintf(stderr, "varnel: no persistent-store key 0x%04X\n", key);
        if (length_out)
            *length_out = 0;
        return kVarnelError;
    }
    // At most length words are copied: a 6-word key read with length 4 gives 4. With a null buffer
    // nothing is copied, but length_out still reports n.
    size_t n = std::min<size_t>(length, it->second.size());
    for (size_t i = 0; buffer && i < n; ++i)
        buffer[i] = it->second[i];
    if (length_out)
        *length_out = static_cast<uint16_t>(n);
    return kVarnelOk;
}

int varnel_read_bdaddr(uint32_t handle, uint32_t* lap, uint8_t* uap, uint16_t* nap) {
    int status = kVarnelOk;
    auto m = module_of(handle, &status);
    if (!m)
        return status;
    // The 48-bit address splits from low to high into 24, 8 and 16 bits: 0xAABBCCDDEEFF gives lap
    // 0xDDEEFF, uap 0xCC and nap 0xAABB.
    uint64_t a = m->config().bd_addr;
    if (lap)
        *lap = static_cast<uint32_t>(a & 0xFFFFFF);
    if (uap)
        *uap = static_cast<uint8_t>((a >> 24) & 0xFF);
    if (nap)
        *nap = static_cast<uint16_t>((a >> 32) & 0xFFFF);
    return kVarnelOk;
}
