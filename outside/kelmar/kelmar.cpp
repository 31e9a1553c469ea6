/*
 * Implements the kelmar.h EEPROM calls on a module opened through sim_module. e2Init parses the
 * transport, may take the port's named mutex, opens the module and checks its EEPROM and I2C
 * lines, then stores it all in one global Session. Program, Dump, Verify and Clear need that
 * session and report through the handler: begin names the step, message gives details and complete
 * gives 1 or 0. A write loads the whole EEPROM, changes bytes and stores it back under the module
 * lock. Byte i of the library's 2^size bytes maps to a physical address through location.
 */
#include "outside/kelmar/kelmar.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "outside/zorvex/sim_module.h"
#include "runtime/named_mutex.h"
#include "runtime/timer.h"

namespace {

// Bounds on log2 of the size, from 16 bytes up to 256 KiB.
constexpr int kMinSize = 4;
constexpr int kMaxSize = 18;
// What e2Init returns besides 1.
constexpr int kTimedOut = 0;  // the port was not taken in time
constexpr int kFailed = -1;   // anything else; the message has said what

struct Session {
    sim::TransportSpec transport;
    std::unique_ptr<sim::Module> module;
    std::unique_ptr<CNamedMutexLock> port_lock;
    size_t bytes = 0;  // 2^size
    unsigned mask = 0;
};

E2Handler* handler = nullptr;
int pio_scl = -1, pio_sda = -1, pio_wp = -1;
// Null until an e2Init succeeds and again after e2Close. Each operation checks it through ready.
std::unique_ptr<Session> session;

void message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Longer text is cut to fit the 1024-byte buffer. With no handler, nothing is formatted.
void message(const char* fmt, ...) {
    if (!handler)
        return;
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    handler->OnMessage(buf);
}

void begin(const std::string& step) {
    if (handler)
        handler->OnBegin(step.c_str());
}

void complete(int result) {
    if (handler)
        handler->OnComplete(result);
}

// Reports progress in twentieths, pacing the work by the module's speed.
class Progress {
  public:
    // A ms_per_256 of 0 or less means no pacing. total must be non-zero; callers pass 1 for empty
    // input.
    Progress(bool show, size_t total, int ms_per_256)
        : show_(show), total_(total), ms_(ms_per_256) {}
    void step(size_t done) {
        // Sleeping once per 256 bytes paces the work at the module's rate.
        if (ms_ > 0 && done % 256 == 0)
            sleep_ms(ms_);
        int percent = static_cast<int>(done * 100 / total_);
        // Reports when percent enters a new twentieth, and at the end. last_ starts at -5, so the
        // first step reports. For 200 bytes, done 1 gives 0, done 10 gives 5, and done 200 gives
        // 100.
        if (show_ && handler && (percent / 5 != last_ / 5 || done == total_)) {
            last_ = percent;
            handler->OnProgress(percent);
        }
    }

  private:
    bool show_;
    size_t total_;
    int ms_;
    int last_ = -5;
};

// Masks the index, then wraps at the physical size. With mask 127 and a 256-byte EEPROM, bytes 72
// and 200 both land at 72. With mask 255 and a 128-byte EEPROM, 200 also wraps to 72.
size_t location(size_t i) {
    size_t physical = session->module->eeprom_bytes();
    return (i & session->mask) % physical;
}

bool ready() {
    if (session)
        return true;
    message("EEPROM not initialised\n");
    return false;
}

bool write_protected() {
    // In the module config, -1 means no WP line is wired. Otherwise a write needs the wp line
    // given to e2SetPioLines to match it.
    int wired = session->module->config().i2c_wp;
    if (wired == -1 || wired == pio_wp)
        return false;
    message("EEPROM is write-protected: its WP line is PIO %d\n", wired);
    return true;
}

bool read_file(const char* file, std::vector<unsigned char>* bytes) {
    if (!file) {
        message("No file given\n");
        return false;
    }
    // Checked before it is read: a FIFO or a device is refused unread, and
    // nothing longer than the EEPROM is taken in.
    std::string why;
    // The read limit is the library's 2^size bytes.
    if (sim::read_whole_file(file, bytes, session->bytes, &why))
        return true;
    struct stat st {};
    // Sorted out after the read failed: a regular file over the limit gets a size message, and
    // anything else gets the reader's reason.
    if (::stat(file, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) > session->bytes)
        message("%s holds %llu bytes, more than the EEPROM's %zu\n", file,
                static_cast<unsigned long long>(st.st_size), session->bytes);
    else
        message("Cannot read %s\n", why.c_str());
    return false;
}

// The first mismatch between the file's bytes and the EEPROM, or -1.
long compare(const std::vector<unsigned char>& expected, const std::vector<uint8_t>& eeprom,
             bool show_progress) {
    Progress p(show_progress, expected.empty() ? 1 : expected.size(),
               session->module->config().eeprom_ms);
    long first = -1;
    int differ = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        uint8_t found = eeprom[location(i)];
        if (found != expected[i]) {
            // Only the first mismatch is printed; the rest are just counted.
            if (first < 0) {
                first = static_cast<long>(i);
                message("Mismatch at 0x%04zx: EEPROM 0x%02x, file 0x%02x\n", i, found, expected[i]);
            }
            ++differ;
        }
        p.step(i + 1);
    }
    if (differ > 1)
        message("%d bytes differ\n", differ);
    return first;
}

// Writes bytes from address 0, stores the EEPROM and optionally reads it back.
bool write_bytes(const std::vector<unsigned char>& bytes, bool verify, bool show_progress) {
    // Waits for another holder are passed on as messages. A lock that cannot be taken ends the
    // write before anything is loaded.
    sim::ModuleLock held =
        session->module->lock([](const std::string& line) { message("%s\n", line.c_str()); });
    if (!held.ok()) {
        message("%s\n", held.error().c_str());
        return false;
    }
    // The whole EEPROM is loaded and stored, so bytes past the written range keep their values.
    std::vector<uint8_t> eeprom = session->module->load_eeprom();
    Progress p(show_progress, bytes.empty() ? 1 : bytes.size(),
               session->module->config().eeprom_ms);
    for (size_t i = 0; i < bytes.size(); ++i) {
        eeprom[location(i)] = bytes[i];
        p.step(i + 1);
    }
    std::string why;
    if (!session->module->store_eeprom(eeprom, &why)) {
        message("%s\n", why.c_str());
        return false;
    }
    // Reads the EEPROM back from the module rather than reusing the buffer, and shows no progress
    // for this pass.
    if (verify && compare(bytes, session->module->load_eeprom(), false) >= 0) {
        message("Read-back after writing failed\n");
        return false;
    }
    return true;
}

}  // namespace

void SetE2Handler(E2Handler* h) {
    handler = h;
}

void e2SetPioLines(int scl, int sda, int wp) {
    pio_scl = scl;
    pio_sda = sda;
    pio_wp = wp;
}

int e2Init(const char* transport, int lock_port, int verbose, int size, int mask, int timeout_ms) {
    // Any previous session is dropped first, so a failed init leaves no session and
    // e2GetDeviceAddress gives 0.
    e2Close();
    auto s = std::make_unique<Session>();
    std::string why;
    if (!sim::parse_transport(transport, -1, -1, &s->transport, &why)) {
        message("%s\n", why.c_str());
        return kFailed;
    }
    if (size < kMinSize || size > kMaxSize) {
        message("Unsupported EEPROM size %d: give log2 of the bytes, %d to %d\n", size, kMinSize,
                kMaxSize);
        return kFailed;
    }
    if (mask < 0) {
        message("Bad address mask %d\n", mask);
        return kFailed;
    }
    if (lock_port) {
        s->port_lock = std::make_unique<CNamedMutexLock>(s->transport.var("SPIMUTEX"), false);
        if (!s->port_lock->IsUsable()) {
            // Its folder or lock file was refused (said on stderr): no wait helps.
            message("Port %s cannot be locked: its mutex is refused\n",
                    s->transport.port_name().c_str());
            return kFailed;
        }
        // A negative timeout becomes 0. A timeout returns kTimedOut without any message.
        if (!s->port_lock->Lock(timeout_ms < 0 ? 0 : static_cast<uint32_t>(timeout_ms)))
            return kTimedOut;
        if (verbose)
            message("Port %s acquired\n", s->transport.port_name().c_str());
    }
    s->module = sim::Module::open(s->transport.module_dir(), &why);
    if (!s->module) {
        message("No device on %s: %s\n", s->transport.port_name().c_str(), why.c_str());
        return kFailed;
    }
    const sim::ModuleConfig& c = s->module->config();
    // The EEPROM is found only when the module has one and its clock and data lines equal those
    // given to e2SetPioLines.
    if (c.eeprom_log2 == 0 || c.i2c_scl != pio_scl || c.i2c_sda != pio_sda) {
        message("No EEPROM answers on the I2C bus\n");
        return kFailed;
    }
    // The mask is not checked against the size here; e2CheckSize reports a mismatch.
    s->bytes = size_t{1} << size;
    s->mask = static_cast<unsigned>(mask);
    if (verbose)
        message("EEPROM at 0x%02x\n", c.eeprom_address);
    session = std::move(s);
    return 1;
}

int e2GetDeviceAddress() {
    return session ? session->module->config().eeprom_address : 0;
}

void e2Program(const char* file, int verify, int progress) {
    std::vector<unsigned char> bytes;
    // Checked in order: a session, a readable file that fits, then write protection. Any failure
    // completes with 0 before begin is called.
    if (!ready() || !read_file(file, &bytes) || write_protected()) {
        complete(0);
        return;
    }
    begin(std::string("Programming EEPROM from ") + file + ": ");
    complete(write_bytes(bytes, verify, progress) ? 1 : 0);
}

void e2Dump(const char* file, int verify, int progress) {
    if (!ready()) {
        complete(0);
        return;
    }
    if (!file) {
        message("No file given\n");
        complete(0);
        return;
    }
    begin(std::string("Dumping EEPROM to ") + file + ": ");
    std::vector<uint8_t> eeprom = session->module->load_eeprom();
    // Always 2^size bytes, so with an aliasing mask the dump repeats bytes.
    std::vector<unsigned char> bytes(session->bytes);
    Progress p(progress, bytes.size(), session->module->config().eeprom_ms);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = eeprom[location(i)];
        p.step(i + 1);
    }
    std::string why;
    if (!sim::write_file_atomically(file, bytes.data(), bytes.size(), &why)) {
        why[0] = 'C';  // "Cannot write ..."
        message("%s\n", why.c_str());
        complete(0);
        return;
    }
    std::vector<unsigned char> back;
    // Re-reads the written file and compares it with the bytes that were meant to be written.
    if (verify && (!sim::read_whole_file(file, &back) || back != bytes)) {
        message("Read-back of %s failed\n", file);
        complete(0);
        return;
    }
    complete(1);
}

int e2Verify(const char* file, int progress) {
    std::vector<unsigned char> bytes;
    if (!ready() || !read_file(file, &bytes)) {
        complete(0);
        return 0;
    }
    begin(std::string("Verifying EEPROM against ") + file + ": ");
    // compare gives -1 when nothing differs, which maps to 1.
    int result = compare(bytes, session->module->load_eeprom(), progress) < 0 ? 1 : 0;
    complete(result);
    return result;
}

void e2Clear(int value, int verify, int progress) {
    if (!ready() || write_protected()) {
        complete(0);
        return;
    }
    char step[64];
    std::snprintf(step, sizeof step, "Clearing EEPROM to 0x%02x: ", value & 0xFF);
    begin(step);
    // Fills all 2^size bytes; only the low byte of value counts.
    std::vector<unsigned char> bytes(session->bytes, static_cast<unsigned char>(value));
    complete(write_bytes(bytes, verify, progress) ? 1 : 0);
}

int e2CheckSize() {
    if (!session)
        return 0;
    size_t n = session->bytes;
    // Needs both conditions: the mask covers every bit below size, and the EEPROM holds at least
    // 2^size bytes. For size 8 and mask 127, 127 & 255 is 127, not 255, so the result is 0.
    return (session->mask & (n - 1)) == n - 1 && session->module->eeprom_bytes() >= n ? 1 : 0;
}

void e2Close() {
    session.reset();
}
