/*
 * Implements the simulated module. It parses module.conf into ModuleConfig, reads state files and
 * replaces them whole, locks the module directory, and turns a transport text into a port and a
 * directory. Module::open checks each folder from the module root down, requires module.conf,
 * reads it with a 1 MiB limit and parses it. When the configuration sets no memory words, open
 * then fills in default ones. The load and store methods go through read_whole_file and
 * write_file_atomically, and callers hold a ModuleLock from a load to its store. Every
 * TransportSpec path is built from module_root(), which reads the environment at each call.
 */
#include "outside/zorvex/sim_module.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/shared_folder.h"

namespace sim {

namespace {

// Strips spaces, tabs, CR and LF at both ends. An all-blank string gives "", which callers treat
// as a blank line or an empty value.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string upper(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Accepts only a whole number in base; base 0 lets strtol take 0x and leading-0 forms. Empty text,
// trailing characters, overflow and values beyond ±0x7FFFFFFF fail, so the later int casts cannot
// wrap. strtol still takes a sign and leading blanks, so callers check their own ranges. For
// example, "0xFEFF" gives 65279, while "12 13" fails on the trailing " 13".
bool whole_number(const std::string& text, int base, long* out) {
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, base);
    if (errno != 0 || *end != 0 || v < -0x7FFFFFFFL || v > 0x7FFFFFFFL)
        return false;
    *out = v;
    return true;
}

// Must stay in the same order as the fields array in int_field, because a key's index picks its
// field.
const char* const kIntKeys[] = {"core_type",    "flash_sectors", "flash_manufacturer",
                                "flash_device", "eeprom_log2",   "eeprom_address",
                                "i2c_scl",      "i2c_sda",       "i2c_wp",
                                "sector_ms",    "eeprom_ms"};

// module.conf is refused above 1 MiB.
constexpr size_t kConfLimit = 1u << 20;

// Returns the integer field of c for key, or null. The match is exact, so an upper-case key finds
// nothing.
int* int_field(ModuleConfig* c, const std::string& key) {
    int* fields[] = {&c->core_type,    &c->flash_sectors, &c->flash_manufacturer,
                     &c->flash_device, &c->eeprom_log2,   &c->eeprom_address,
                     &c->i2c_scl,      &c->i2c_sda,       &c->i2c_wp,
                     &c->sector_ms,    &c->eeprom_ms};
    for (size_t i = 0; i < sizeof kIntKeys / sizeof kIntKeys[0]; ++i) {
        if (key == kIntKeys[i])
            return fields[i];
    }
    return nullptr;
}

}  // namespace

bool parse_module_config(const std::string& text, ModuleConfig* config, std::string* error) {
    ModuleConfig c;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = trim(line);
        // '#' starts a comment only at the start of a trimmed line; later in a line it stays part
        // of the value, hence the hint below.
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        auto bad = [&](const std::string& why) {
            *error = "module.conf line " + std::to_string(number) + ": " + why;
            return false;
        };
        if (eq == std::string::npos)
            return bad("no '='");
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        long v = 0;
        if (int* field = int_field(&c, key)) {
            if (!whole_number(value, 0, &v))
                return bad("'" + value + "' is not a number" +
                           (value.find('#') != std::string::npos
                                ? " (a comment needs a line of its own)"
                                : ""));
            *field = static_cast<int>(v);
        } else if (key == "loader_id") {
            c.loader_id = value;
        } else if (key == "stack_id") {
            c.stack_id = value;
        } else if (key == "no_loader_id") {
            // The no_ keys drop the default identity whatever their value.
            c.loader_id.reset();
        } else if (key == "no_stack_id") {
            c.stack_id.reset();
        } else if (key == "bd_addr") {
            uint64_t address = 0;
            // Needs exactly 12 hex digits, most significant first. A bad character makes ok false
            // and adds 0 in place of its digit. For example, 00025B00A1B2 gives 0x00025B00A1B2.
            bool ok = value.size() == 12;
            for (char ch : value) {
                ok = ok && std::isxdigit(static_cast<unsigned char>(ch));
                int digit = std::isdigit(static_cast<unsigned char>(ch))
                                ? ch - '0'
                                : std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10;
                address = address * 16 + static_cast<uint64_t>(ok ? digit : 0);
            }
            if (!ok)
                return bad("bad Bluetooth address '" + value +
                           "' (12 hexadecimal digits: NAP, UAP, LAP)");
            c.bd_addr = address;
        } else if (key.rfind("pskey.", 0) == 0) {
            long id = 0;
            // The key number is hexadecimal: "pskey.29c" is key 0x29C.
            if (!whole_number(key.substr(6), 16, &id) || id < 0 || id > 0xFFFF)
                return bad("bad persistent-store key '" + key.substr(6) + "'");
            std::vector<uint16_t> words;
            std::istringstream in_words(value);
            std::string word;
            // Words are split on whitespace. Each must be in 0..0xFFFF, and there may be at most
            // kMaxPskeyWords. An empty value gives a key with no words.
            while (in_words >> word) {
                if (!whole_number(word, 0, &v) || v < 0 || v > 0xFFFF)
                    return bad("bad persistent-store word '" + word + "'");
                if (words.size() == kMaxPskeyWords)
                    return bad("more than " + std::to_string(kMaxPskeyWords) + " words in a key");
                words.push_back(static_cast<uint16_t>(v));
            }
            // Replaces any earlier words for the key, including the default 0x029C key.
            c.pskeys[static_cast<unsigned>(id)] = words;
        } else if (key.rfind("mem.", 0) == 0) {
            long address = 0;
            if (!whole_number(key.substr(4), 16, &address) || address < 0 || address > 0xFFFF)
                return bad("bad memory address '" + key.substr(4) + "'");
            // "fail" stores nullopt, so read_word at that address returns false.
            if (value == "fail") {
                c.memory[static_cast<unsigned>(address)] = std::nullopt;
            } else if (whole_number(value, 0, &v) && v >= 0 && v <= 0xFFFF) {
                c.memory[static_cast<unsigned>(address)] = static_cast<uint16_t>(v);
            } else {
                return bad("bad memory word '" + value + "'");
            }
        } else {
            // Retries the key in lower case only to tell a case mistake apart from a truly unknown
            // key.
            ModuleConfig probe;
            std::string lower = key;
            for (auto& ch : lower)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            bool known = int_field(&probe, lower) || lower == "loader_id" || lower == "stack_id" ||
                         lower == "no_loader_id" || lower == "no_stack_id" || lower == "bd_addr" ||
                         lower.rfind("mem.", 0) == 0 || lower.rfind("pskey.", 0) == 0;
            return bad("unknown key '" + key + "'" + (known ? " (keys are lower case)" : ""));
        }
    }
    // Checked after every line, so the final values are judged. eeprom_log2 may be at most 20,
    // that is 1 MiB.
    if (c.flash_sectors < 0 || c.flash_sectors > 4096) {
        *error = "module.conf: flash_sectors out of range";
        return false;
    }
    if (c.eeprom_log2 < 0 || c.eeprom_log2 > 20) {
        *error = "module.conf: eeprom_log2 out of range";
        return false;
    }
    if (c.sector_ms < 0 || c.eeprom_ms < 0) {
        *error = "module.conf: negative time";
        return false;
    }
    *config = c;
    return true;
}

namespace {

// What a directory entry is, for a refusal.
const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a file";
}

std::string not_regular(const std::string& path, mode_t mode) {
    return path + ": " + kind_of(mode) + ", not a regular file";
}

// "<base>.tmp.<pid>" or "<base>.tmp.<pid>.<n>": the pid, or 0 for any other name.
pid_t temporary_owner(const std::string& name, const std::string& base) {
    // For base "flash.bin", the name "flash.bin.tmp.1234.2" gives 1234, while
    // "flash.bin.tmp.1234x" and "flash.bin.tmp.0" give 0.
    const std::string prefix = base + ".tmp.";
    if (name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    const char* p = name.c_str() + prefix.size();
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(p, &end, 10);
    if (end == p || errno != 0 || pid <= 0 || pid > 0x7FFFFFFF)
        return 0;
    // An optional ".n" suffix must have at least one digit.
    if (*end == '.') {
        const char* n = end + 1;
        std::strtoul(n, &end, 10);
        if (end == n)
            return 0;
    }
    return *end == 0 ? static_cast<pid_t>(pid) : 0;
}

// Removes temporaries of path left by processes that have died.
void remove_stale_temporaries(const std::string& dir, const std::string& base) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent* e = ::readdir(d)) {
        pid_t owner = temporary_owner(e->d_name, base);
        // kill with signal 0 only probes the process. Only ESRCH (no such process) removes the
        // file, so a temporary whose owner is alive, or cannot be probed, stays. This process's
        // own temporaries are skipped.
        if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH)
            ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

}  // namespace

bool write_file_atomically(const std::string& path, const void* data, size_t size,
                           std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error)
            *error = "cannot write " + why;
        return false;
    };
    struct stat st {};
    // lstat, so a link at path is refused rather than followed; a path that does not exist yet
    // passes.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return fail(not_regular(path, st.st_mode));

    // For "m/flash.bin", dir is "m/" and base is "flash.bin"; with no slash, dir is ".".
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    remove_stale_temporaries(dir, base);

    // Exclusive and without following links: a name planted beforehand is
    // passed over, never written through.
    const std::string stem = path + ".tmp." + std::to_string(::getpid());
    std::string temp;
    int fd = -1;
    // Tries the stem, then stem.1 up to stem.99. Only EEXIST moves on to the next name; any other
    // error stops.
    for (int n = 0; fd < 0 && n < 100; ++n) {
        temp = n == 0 ? stem : stem + "." + std::to_string(n);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return fail(path + ": " + std::strerror(errno));

    const auto* p = static_cast<const unsigned char*>(data);
    size_t done = 0;
    // Retries on EINTR, and stops on an error or a write of 0 bytes.
    while (done < size) {
        ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // errno is saved before close, which can change it. A failing close counts only when the
    // writes succeeded, so the first error is the one reported.
    int saved = errno;
    bool ok = done == size;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    // The temporary sits in the same directory, so the rename replaces path in one step.
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return fail(path + ": " + std::strerror(saved));
    }
    return true;
}

bool read_whole_file(const std::string& path, std::vector<unsigned char>* out, size_t limit,
                     std::string* why) {
    auto fail = [&](const std::string& text) {
        if (why)
            *why = text;
        return false;
    };
    // Non-blocking, so that opening a FIFO cannot hang before it is refused.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail(path + ": " + std::strerror(errno));
    struct stat st {};
    // fstat on the open descriptor, so the check applies to exactly what was opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(not_regular(path, st.st_mode));
    }
    const std::string too_long = path + ": more than " + std::to_string(limit) + " bytes";
    // A file already too long is refused before any byte is read.
    if (static_cast<uint64_t>(st.st_size) > limit) {
        ::close(fd);
        return fail(too_long);
    }
    // out is cleared only once the file is accepted; a read error after this leaves a partial read
    // in it.
    out->clear();
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            return fail(path + ": " + std::strerror(saved));
        }
        if (n == 0)
            break;
        if (out->size() + static_cast<size_t>(n) > limit) {  // it grew while read
            ::close(fd);
            return fail(too_long);
        }
        out->insert(out->end(), buf, buf + n);
    }
    ::close(fd);
    return true;
}

ModuleLock::ModuleLock(const std::string& dir, const Waiting& waiting) {
    // The directory itself is opened, because the lock is taken on its descriptor.
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
        return;  // no module: the store that follows fails with the reason
    // The wait is bounded by PARLET_MODULE_LOCK_WAIT_MS, or 60 s when that is unset. On failure
    // the reason goes to error_, and fd_ is set to -1 so the destructor does not close it again.
    if (!platform::lock_file_told(
            fd_, LOCK_EX, platform::wait_bound_ms("PARLET_MODULE_LOCK_WAIT_MS", kModuleLockWaitMs),
            "Module " + dir, waiting, &error_)) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Closing the descriptor releases the flock.
ModuleLock::~ModuleLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

// A module under the shared root is used only when no other user can have
// put or changed a folder on its way (the root may be /tmp/parlet-module,
// made first by anyone): each folder from the root down must pass.
bool module_folders_usable(const std::string& dir, std::string* error) {
    // Directories outside the module root are not checked. Comparing with root plus '/' keeps a
    // sibling such as "<root>2" from matching.
    const std::string root = module_root();
    if (dir.compare(0, root.size() + 1, root + "/") != 0)
        return true;
    std::string folder = root;
    size_t at = root.size();
    // Checks the root, then each deeper prefix of dir. For root /r and dir /r/USB1A/mul3, that is
    // /r, then /r/USB1A, then /r/USB1A/mul3.
    for (;;) {
        struct stat st {};
        // The first missing folder ends the walk; Module::open then reports that there is no
        // module.
        if (lstat(folder.c_str(), &st) != 0 && errno == ENOENT)
            return true;  // no module there: said by the caller
        if (!platform::shared_folder_usable(folder, error)) {
            *error += ": a module there could be another user's";
            return false;
        }
        if (at >= dir.size())
            return true;
        size_t next = dir.find('/', at + 1);
        if (next == std::string::npos)
            next = dir.size();
        folder = dir.substr(0, next);
        at = next;
    }
}

// The order matters: folder ownership first, then presence, then reading, then parsing. Each step
// stops with its own reason in error.
std::unique_ptr<Module> Module::open(const std::string& dir, std::string* error) {
    if (!module_folders_usable(dir, error))
        return nullptr;
    if (!module_present(dir)) {
        *error = "no module at " + dir;
        return nullptr;
    }
    std::vector<unsigned char> text;
    if (!read_whole_file(dir + "/module.conf", &text, kConfLimit, error))
        return nullptr;
    auto m = std::unique_ptr<Module>(new Module);
    m->dir_ = dir;
    if (!parse_module_config(std::string(text.begin(), text.end()), &m->config_, error))
        return nullptr;
    // Default memory words are added only when the configuration gives no mem. key at all; which
    // words depends on core_type being 2.
    if (m->config_.memory.empty()) {
        if (m->config_.core_type == 2) {
            m->config_.memory[0xFF9A] = 0x4A02;
            m->config_.memory[0xFF7D] = 0x3000;
        } else {
            m->config_.memory[0xFE81] = 0x0301;
        }
    }
    return m;
}

std::vector<uint16_t> Module::load_flash() const {
    // Starts erased. A missing or unreadable file, or one over the 64 MiB default limit, leaves
    // every word at 0xFFFF.
    std::vector<uint16_t> words(flash_words(), 0xFFFF);
    std::vector<unsigned char> bytes;
    if (read_whole_file(dir_ + "/flash.bin", &bytes)) {
        // Little-endian: the bytes 34 12 give 0x1234. A trailing odd byte and bytes beyond
        // flash_words() are ignored.
        for (size_t i = 0; i < words.size() && 2 * i + 1 < bytes.size(); ++i)
            words[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return words;
}

bool Module::store_flash(const std::vector<uint16_t>& words, std::string* error) const {
    // The inverse of load_flash: low byte first, two bytes per word.
    std::vector<unsigned char> bytes(words.size() * 2);
    for (size_t i = 0; i < words.size(); ++i) {
        bytes[2 * i] = static_cast<unsigned char>(words[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(words[i] >> 8);
    }
    return write_file_atomically(dir_ + "/flash.bin", bytes.data(), bytes.size(), error);
}

std::vector<uint8_t> Module::load_eeprom() const {
    // eeprom_log2 of 0 gives an empty vector; a short file leaves the rest at 0xFF.
    std::vector<uint8_t> bytes(eeprom_bytes(), 0xFF);
    std::vector<unsigned char> file;
    if (read_whole_file(dir_ + "/eeprom.bin", &file)) {
        for (size_t i = 0; i < bytes.size() && i < file.size(); ++i)
            bytes[i] = file[i];
    }
    return bytes;
}

bool Module::store_eeprom(const std::vector<uint8_t>& bytes, std::string* error) const {
    return write_file_atomically(dir_ + "/eeprom.bin", bytes.data(), bytes.size(), error);
}

bool Module::read_pio(uint16_t* value, std::string* error) const {
    std::vector<unsigned char> text;
    const std::string path = dir_ + "/pio";
    // Checked first, so a module that has gone away is an error rather than "nothing pressed".
    if (!module_present(dir_)) {
        *error = "no module at " + dir_;
        return false;
    }
    if (::access(path.c_str(), F_OK) != 0) {
        *value = 0xFFFF;
        return true;
    }
    // A pio file over 256 bytes is refused.
    if (!read_whole_file(path, &text, 256, error))
        return false;
    std::string word = trim(std::string(text.begin(), text.end()));
    long v = 0;
    if (!whole_number(word, 0, &v) || v < 0 || v > 0xFFFF) {
        *error = path + ": '" + word.substr(0, 32) + "' is no 16-bit number";
        return false;
    }
    *value = static_cast<uint16_t>(v);
    return true;
}

bool Module::xap_running() const {
    std::vector<unsigned char> text;
    // A missing or unreadable file counts as running. Only the exact text "stopped" (after
    // trimming) counts as stopped.
    if (!read_whole_file(dir_ + "/xap", &text))
        return true;  // powered up running
    return trim(std::string(text.begin(), text.end())) != "stopped";
}

bool Module::set_xap_running(bool running, std::string* error) const {
    std::string text = running ? "running\n" : "stopped\n";
    return write_file_atomically(dir_ + "/xap", text.data(), text.size(), error);
}

bool Module::read_word(unsigned address, uint16_t* value) const {
    if (address > 0xFFFF)
        return false;
    // An address with no entry reads as 0; an entry holding nullopt makes the read fail.
    auto it = config_.memory.find(address);
    if (it == config_.memory.end()) {
        *value = 0;
        return true;
    }
    if (!it->second)
        return false;
    *value = *it->second;
    return true;
}

bool module_present(const std::string& dir) {
    return ::access((dir + "/module.conf").c_str(), F_OK) == 0;
}

std::string module_root() {
    // An empty variable counts as unset.
    const char* dir = std::getenv("PARLET_MODULE_DIR");
    return (dir && *dir) ? dir : "/tmp/parlet-module";
}

const std::string& TransportSpec::var(const std::string& name) const {
    static const std::string empty;
    // Names are stored in upper case, so the lookup ignores case. The static empty string keeps
    // the returned reference valid after the call.
    std::string key = upper(name);
    for (const auto& [k, v] : vars) {
        if (k == key)
            return v;
    }
    return empty;
}

std::string TransportSpec::port_name() const {
    char buf[32];
    // A USB port is written in upper-case hex, an LPT port in decimal: port 26 gives USB1A, port 1
    // gives LPT1.
    if (kind == "USB")
        std::snprintf(buf, sizeof buf, "USB%X", static_cast<unsigned>(port));
    else
        std::snprintf(buf, sizeof buf, "LPT%d", port);
    return buf;
}

std::string TransportSpec::port_dir() const {
    return module_root() + "/" + port_name();
}

std::string TransportSpec::module_dir() const {
    return multiplexer >= 0 ? device_dir(multiplexer) : port_dir();
}

std::string TransportSpec::device_dir(int device) const {
    return port_dir() + "/mul" + std::to_string(device);
}

bool parse_transport(const char* text, int port, int multiplexer, TransportSpec* spec,
                     std::string* error) {
    TransportSpec s;
    std::istringstream in(text ? text : "");
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        // A word with no '=', or starting with '=', is rejected; an empty value is allowed.
        if (eq == 0 || eq == std::string::npos) {
            *error = "Bad transport variable '" + word + "' (NAME=VALUE expected)";
            return false;
        }
        std::string name = upper(word.substr(0, eq));
        std::string value = word.substr(eq + 1);
        bool replaced = false;
        // A name given again overwrites the earlier value, so the last one wins.
        for (auto& [k, v] : s.vars) {
            if (k == name) {
                v = value;
                replaced = true;
            }
        }
        if (!replaced)
            s.vars.emplace_back(name, value);
    }
    auto set = [&](const std::string& name, const std::string& value) {
        for (auto& [k, v] : s.vars) {
            if (k == name) {
                v = value;
                return;
            }
        }
        s.vars.emplace_back(name, value);
    };

    s.kind = upper(s.var("SPITRANS"));
    if (s.kind.empty())
        s.kind = "LPT";
    if (s.kind != "LPT" && s.kind != "USB") {
        *error = "Unknown SPI transport '" + s.var("SPITRANS") + "' (LPT or USB)";
        return false;
    }
    // A port argument other than -1 overrides SPIPORT. SPIPORT is hexadecimal for USB, so
    // "SPITRANS=usb SPIPORT=1a" gives port 26.
    if (port != -1) {
        s.port = port;
    } else if (!s.var("SPIPORT").empty()) {
        long v = 0;
        if (!whole_number(s.var("SPIPORT"), s.kind == "USB" ? 16 : 10, &v)) {
            *error = "Bad SPIPORT '" + s.var("SPIPORT") + "'";
            return false;
        }
        s.port = static_cast<int>(v);
    } else {
        s.port = s.kind == "USB" ? 0 : 1;
    }
    // Catches a negative SPIPORT and port arguments below -1.
    if (s.port < 0) {
        *error = "No SPI port " + std::to_string(s.port);
        return false;
    }
    if (multiplexer < -1 || multiplexer >= kMultiplexerDevices) {
        *error = "Multiplexer device " + std::to_string(multiplexer) + " out of range (0-15)";
        return false;
    }
    s.multiplexer = multiplexer;
    set("SPITRANS", s.kind);
    set("SPIPORT", s.kind == "USB" ? s.port_name().substr(3) : std::to_string(s.port));
    if (s.var("SPIMUTEX").empty())
        set("SPIMUTEX", "SPI_" + s.port_name());
    *spec = s;
    return true;
}

}  // namespace sim
