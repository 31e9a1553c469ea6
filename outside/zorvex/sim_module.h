#pragma once
// The simulated module behind the stand-ins of the SPI transport, flash and
// EEPROM libraries. A module is a directory holding module.conf (what the
// module is) and the files that keep its state between runs: flash.bin (the
// flash, 16-bit words little-endian), eeprom.bin (the EEPROM bytes) and xap
// (the processor's state). Every file is replaced whole through a temporary
// file and a rename, so a failed run never leaves one half written.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

constexpr size_t kSectorWords = 4096;  // one sector of 64 Kbit

struct ModuleConfig {
    int core_type = 2;
    int flash_sectors = 16;
    int flash_manufacturer = 0x00BF;
    int flash_device = 0x2541;
    std::optional<std::string> loader_id = "Loader 2.0";
    std::optional<std::string> stack_id = "Stack 2.0";
    int eeprom_log2 = 8;  // 0: no EEPROM
    int eeprom_address = 0x50;
    int i2c_scl = -1;  // PIO lines the EEPROM is wired to; -1: the default lines
    int i2c_sda = -1;
    int i2c_wp = -1;    // -1: no write-protect line
    int sector_ms = 0;  // time to burn, erase, verify or dump one flash sector
    int eeprom_ms = 0;  // time per 256 EEPROM bytes
    // Processor memory; nullopt makes a read of that word fail.
    std::map<unsigned, std::optional<uint16_t>> memory;
    // What the production-test library reads: the Bluetooth address (NAP,
    // UAP, LAP as 12 hexadecimal digits) and persistent-store keys as words.
    uint64_t bd_addr = 0x00025B00A1B2;
    // Key 0x029C, the firmware identity: version 0x0100, linked 14/07/05
    // 09:30:12, programmer "QA01", release label "Simulated headset".
    std::map<unsigned, std::vector<uint16_t>> pskeys = {
        {0x029C,
         {0x0100, 0x0507, 0x1409, 0x3012, 0x5141, 0x3031, 0x5369, 0x6D75, 0x6C61, 0x7465, 0x6420,
          0x6865, 0x6164, 0x7365, 0x7420, 0x2020}}};
};

constexpr size_t kMaxPskeyWords = 1024;

// Parses module.conf: "key=value" lines, '#' comments. Unknown keys and
// values that are not numbers where numbers belong are errors.
bool parse_module_config(const std::string& text, ModuleConfig* config, std::string* error);

// Replaces path whole: the bytes go to a temporary file created beside it
// (never through a link, never over an entry that exists) and then renamed
// over it. A path that exists and is not a regular file (a device, a FIFO, a
// directory, a link) is refused. Left-over temporaries of the same path whose
// process has died are removed first.
bool write_file_atomically(const std::string& path, const void* data, size_t size,
                           std::string* error);

constexpr size_t kReadLimit = 64u << 20;
// Reads a regular file of at most limit bytes; anything else (a FIFO, a
// device, a directory, a longer file) is refused unread, with the reason
// ("<path>: ...") in why.
bool read_whole_file(const std::string& path, std::vector<unsigned char>* out,
                     size_t limit = kReadLimit, std::string* why = nullptr);

// Holds the module directory's lock (flock, so it goes with its process):
// every load-modify-store of a state file runs under it, so that two programs
// on one module never lose each other's writes. Any local user who can read
// the folder can take the lock, so the wait is bounded (60 s,
// $PARLET_MODULE_LOCK_WAIT_MS for tests); when another process holds it,
// waiting gets one line naming the holder before the wait starts.
class ModuleLock {
  public:
    using Waiting = std::function<void(const std::string& line)>;
    explicit ModuleLock(const std::string& dir, const Waiting& waiting = {});
    ~ModuleLock();
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

    // False when the lock was not taken in time, with the holder in error().
    // A folder that cannot be opened counts as taken: the store that follows
    // fails with the reason.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

  private:
    int fd_ = -1;
    std::string error_;
};

// The longest wait for a module's lock.
constexpr int kModuleLockWaitMs = 60000;

class Module {
  public:
    // Null, with the reason, when the directory holds no usable module.conf.
    static std::unique_ptr<Module> open(const std::string& dir, std::string* error);

    const ModuleConfig& config() const { return config_; }
    const std::string& dir() const { return dir_; }
    size_t flash_words() const { return static_cast<size_t>(config_.flash_sectors) * kSectorWords; }
    size_t eeprom_bytes() const {
        return config_.eeprom_log2 > 0 ? size_t{1} << config_.eeprom_log2 : 0;
    }

    // Erased (0xFFFF words, 0xFF bytes) where the file is missing or short.
    // Hold lock() from a load to its store.
    std::vector<uint16_t> load_flash() const;
    bool store_flash(const std::vector<uint16_t>& words, std::string* error) const;
    std::vector<uint8_t> load_eeprom() const;
    bool store_eeprom(const std::vector<uint8_t>& bytes, std::string* error) const;

    ModuleLock lock(const ModuleLock::Waiting& waiting = {}) const {
        return ModuleLock(dir_, waiting);
    }

    // The PIO word in the file "pio" (a number, e.g. 0xFEFF), read at every
    // call so that writing it presses buttons; 0xFFFF (none pressed) when the
    // file is missing. False, with the reason, when it holds no 16-bit number.
    bool read_pio(uint16_t* value, std::string* error) const;

    bool xap_running() const;
    bool set_xap_running(bool running, std::string* error) const;
    bool read_word(unsigned address, uint16_t* value) const;

  private:
    std::string dir_;
    ModuleConfig config_;
};

// Whether the directory holds a module (its module.conf).
bool module_present(const std::string& dir);

// Where the modules live: $PARLET_MODULE_DIR, default /tmp/parlet-module.
std::string module_root();

// A transport text: NAME=VALUE words. SPITRANS is LPT (default) or USB;
// SPIPORT the LPT port number (decimal, default 1) or the USB adapter's serial
// number (hexadecimal, default 0); SPIMUTEX the name of the port's mutex
// (default "SPI_" and the port's directory name). Other variables are kept.
struct TransportSpec {
    std::string kind;
    int port = 1;
    int multiplexer = -1;
    std::vector<std::pair<std::string, std::string>> vars;  // names in upper case

    // Empty when the variable is not set.
    const std::string& var(const std::string& name) const;
    std::string port_name() const;  // LPT1, USB1A
    std::string port_dir() const;   // module_root()/port_name()
    // The module reached: port_dir(), or port_dir()/mul<n> behind a multiplexer.
    std::string module_dir() const;
    std::string device_dir(int device) const;
};

constexpr int kMultiplexerDevices = 16;

// port and multiplexer of -1 take the text's or the default values.
bool parse_transport(const char* text, int port, int multiplexer, TransportSpec* spec,
                     std::string* error);

}  // namespace sim
