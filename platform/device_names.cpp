/*
 * Maps the programs' device names onto Linux files. COM names become terminal files through the
 * kKinds table: com_number_of_name gives the number, tty_of_com_number gives the terminal, and
 * com_number_of_tty goes the other way. Pipe names become Unix socket files in a per-user folder.
 * pipe_socket_file only builds that path, while prepare_socket_directory makes and checks the
 * folders through private_directory. connect_local and peer_is_same_user connect to such sockets
 * and check who is at the other end.
 */
#include "platform/device_names.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

namespace platform {

std::string setting(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return (value && *value) ? value : fallback;
}

namespace {

// One row per kind of terminal: its name before the index, the COM number of
// index 0, and how many indices its block holds (0: open-ended).
struct TtyKind {
    const char* prefix;
    int first;
    int count;
};
// Rows are tried in order, and the first whose range holds the number wins: com1005 gives ttyUSB5,
// com10003 gives pts/3. Numbers 1000..1999 skip ttyS because its count of 999 ends its block at
// com999. Numbers 3000..9999 match no row, so they name no terminal.
constexpr TtyKind kKinds[] = {
    {"ttyS", 1, 999},
    {"ttyUSB", 1000, 1000},
    {"ttyACM", 2000, 1000},
    {"pts/", 10000, 0},
};
// Nine digits reach at most 999999999, which is below 2^31-1, so value * 10 + digit in parse_index
// cannot overflow.
constexpr int kMaxDigits = 9;  // keeps every number inside an int

// The value of a run of decimal digits without a leading zero (a lone "0" is
// allowed when zero_ok); -1 when the text is not such a run.
int parse_index(const std::string& text, bool zero_ok) {
    if (text.empty() || text.size() > kMaxDigits)
        return -1;
    // "0" passes only when zero_ok is set; "07" and "00" always fail. This keeps one spelling per
    // number.
    if (text[0] == '0' && (text.size() > 1 || !zero_ok))
        return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool starts_with_nocase(const std::string& text, size_t at, const char* word) {
    for (size_t i = 0; word[i]; ++i) {
        if (at + i >= text.size())
            return false;
        // Only the text is lower-cased, so word must be given in lower case.
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i])
            return false;
    }
    return true;
}

constexpr char kDevicePrefix[] = "\\\\.\\";

size_t skip_device_prefix(const std::string& name) {
    // kDevicePrefix is the four characters backslash, backslash, dot, backslash; without it the
    // name is read from index 0.
    return name.compare(0, 4, kDevicePrefix) == 0 ? 4 : 0;
}

}  // namespace

std::string sys_root() {
    return setting("PARLET_SYS_ROOT", "/sys");
}
std::string dev_root() {
    return setting("PARLET_DEV_ROOT", "/dev");
}
namespace {

constexpr char kPipeVariable[] = "PARLET_PIPE_DIR";

// Makes dir when missing; true when it is a directory of this user, not a
// link, and (when exact) of mode 0700 and nothing else.
bool private_directory(const std::string& dir, bool exact, std::string* error) {
    // Against the umask, a folder made here is 0700 exactly.
    const bool made = mkdir(dir.c_str(), 0700) == 0;
    // Saved because lstat below overwrites errno. When mkdir failed and lstat then fails too, the
    // error reported is mkdir's.
    const int made_error = errno;
    // mkdir's mode is masked by the umask, so a folder just made is set to 0700 here. A folder
    // that already existed is not changed; it is only checked at the mode test below.
    if (made && exact && chmod(dir.c_str(), 0700) != 0) {
        *error = dir + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat, not stat, so that a link is seen as a link and refused instead of followed.
    if (lstat(dir.c_str(), &st) != 0) {
        *error = "cannot make " + dir + ": " + strerror(made ? errno : made_error);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *error = dir + " is a link; refused: the sockets must be in a folder of your own";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = dir + " is not a folder; refused";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *error = dir + " belongs to uid " + std::to_string(st.st_uid) +
                 ", not to you; refused: another user could reach your sockets";
        return false;
    }
    if (exact && (st.st_mode & 07777) != 0700) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        *error = dir + " has mode " + mode +
                 ", not 0700; refused: another user could reach your sockets";
        return false;
    }
    return true;
}

}  // namespace

std::string user_socket_root() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative XDG_RUNTIME_DIR is ignored in favour of the /tmp folder.
    if (runtime && *runtime == '/')
        return std::string(runtime) + "/parlet";
    return "/tmp/parlet-" + std::to_string(geteuid());
}

std::string socket_directory(const char* variable, const char* leaf) {
    const char* value = std::getenv(variable);
    if (value && *value)
        return value;
    return user_socket_root() + "/" + leaf;
}

bool prepare_socket_directory(const char* variable, const char* leaf, std::string* error) {
    const char* value = std::getenv(variable);
    if (value && *value)
        return private_directory(value, false, error);
    // The user folder is made and checked before the leaf inside it. && stops at the first
    // failure, whose reason stays in *error.
    return private_directory(user_socket_root(), true, error) &&
           private_directory(socket_directory(variable, leaf), true, error);
}

std::string pipe_directory() {
    return socket_directory(kPipeVariable, "pipe");
}

bool prepare_pipe_directory(std::string* error) {
    return prepare_socket_directory(kPipeVariable, "pipe", error);
}

int connect_local(int fd, const std::string& file, int timeout_ms) {
    sockaddr_un addr{};
    if (file.empty() || file.size() >= sizeof addr.sun_path)
        return ENAMETOOLONG;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, file.c_str(), file.size() + 1);
    const int64_t deadline = monotonic_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            return 0;
        const int error = errno;
        const int64_t left_ms = (deadline - monotonic_ns()) / 1000000;
        // For EINPROGRESS the outcome arrives later: poll for writability within the time left,
        // then read the connect result from SO_ERROR.
        if (error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int result = 0;
            socklen_t length = sizeof result;
            if (poll(&p, 1, static_cast<int>(left_ms > 0 ? left_ms : 0)) != 1)
                return ETIMEDOUT;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0)
                return errno;
            return result;
        }
        // EAGAIN and EINTR are retried until the deadline; any other error is returned at once.
        if (error != EAGAIN && error != EINTR)
            return error;
        // A listener that takes nobody: try again a little later.
        if (left_ms <= 0)
            return ETIMEDOUT;
        // The sleep is at most 10 ms, and shorter when less time is left, so the deadline is
        // overshot by little.
        sleep_milliseconds(static_cast<int>(left_ms < 10 ? left_ms : 10));
    }
}

bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    // The length check makes a short credential answer count as another user.
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred &&
           cred.uid == geteuid();
}

int com_number_of_tty(const std::string& tty) {
    for (const TtyKind& kind : kKinds) {
        std::string prefix = kind.prefix;
        if (tty.compare(0, prefix.size(), prefix) != 0)
            continue;
        int index = parse_index(tty.substr(prefix.size()), true);
        if (index < 0)
            return 0;
        // A bounded kind refuses an index past its block ("ttyS999" gives 0). The open-ended kind
        // refuses an index whose sum with first would overflow an int.
        if (kind.count ? index >= kind.count : index > 0x7fffffff - kind.first)
            return 0;
        return kind.first + index;
    }
    return 0;
}

std::string tty_of_com_number(int number) {
    for (const TtyKind& kind : kKinds) {
        if (number < kind.first)
            continue;
        if (kind.count && number >= kind.first + kind.count)
            continue;
        return kind.prefix + std::to_string(number - kind.first);
    }
    return {};
}

int com_number_of_name(const std::string& name) {
    size_t at = skip_device_prefix(name);
    if (!starts_with_nocase(name, at, "com"))
        return 0;
    // zero_ok is false, so "com0" and "com01" give -1, and the test below turns that into 0.
    int number = parse_index(name.substr(at + 3), false);
    return number > 0 ? number : 0;
}

std::string serial_device_file(const std::string& name) {
    // A non-COM name gives 0, and tty_of_com_number returns empty for 0 because 0 is below every
    // row's first.
    std::string tty = tty_of_com_number(com_number_of_name(name));
    return tty.empty() ? std::string() : dev_root() + "/" + tty;
}

std::string socket_file_in(const std::string& directory, const std::string& name, size_t from) {
    std::string file;
    for (size_t i = from; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // A NUL inside the name is refused rather than left to cut the file name short.
        if (c == '\0')
            return {};
        // Device names ignore case; a separator must not leave the directory.
        file += (c == '/' || c == '\\') ? '-' : static_cast<char>(std::tolower(c));
    }
    // With separators already turned into '-', refusing "." and ".." keeps the path inside the
    // directory: "\\.\.." gives empty.
    if (file.empty() || file == "." || file == "..")
        return {};
    std::string path = directory + "/" + file;
    // sun_path must also hold the terminating NUL, hence >=.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return {};
    return path;
}

std::string pipe_socket_file(const std::string& name) {
    size_t at = skip_device_prefix(name);
    if (!starts_with_nocase(name, at, "pipe\\"))
        return {};
    // at + 5 skips the "pipe\" prefix, matched in any case.
    return socket_file_in(pipe_directory(), name, at + 5);
}

}  // namespace platform
