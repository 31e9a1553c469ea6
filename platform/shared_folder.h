#pragma once
// Files and folders that the programs keep in a folder every local user can
// write in (/tmp): another user may have put anything at their names first (a
// link to a file of ours or of the system, a folder of their own, a hard link
// to a file of ours). These calls open and check such names so that nothing
// is followed, nothing of someone else's is used, and nothing is changed that
// was not just made here; each refusal comes back as a line of text for the
// user. Plain functions without state: any thread may call them; descriptors
// returned belong to the caller.
#include <sys/types.h>

#include <functional>
#include <string>

namespace platform {

// Whether a folder in a shared place may hold our files: it must be a folder
// and not a link, belong to this user or to root, and be sticky when others
// may write in it (so that nobody else can remove or replace what is in it).
// False with the reason in *error.
bool shared_folder_usable(const std::string& dir, std::string* error);

// Opens path without following a link and without blocking on what the name
// turns out to be. When create is set and the name is free, the file is made
// here (never over an existing entry) with mode, whatever the umask. Anything
// but a plain file of this user or of root with a single name is refused.
// flags is O_RDONLY, O_WRONLY or O_RDWR. -1 with the reason in *error (errno
// ENOENT when the name is free and create is not set, EPERM when refused);
// *created (when given) tells whether the file was made by this call.
int open_owned_file(const std::string& path, int flags, bool create, mode_t mode, bool* created,
                    std::string* error);

// What was found at a name where a plain file belongs, for a refusal:
// "PATH is a folder, not a plain file" (a link, a FIFO, a socket, a device);
// the second form looks at the name itself, without following a link.
std::string not_a_plain_file(const std::string& path, mode_t mode);
std::string not_a_plain_file(const std::string& path);

// flock(fd, op) (LOCK_EX or LOCK_SH), trying for at most ms milliseconds.
// False when it was not taken in time or failed (errno says which).
bool lock_file_within(int fd, int op, int ms);

// lock_file_within for a lock the user may be kept waiting on, named name
// in what is said: when another process holds it, waiting is called once,
// before the wait, with a line naming the holder and the bound ("NAME is held
// by pid 4242 of uid 1001; waiting up to 60 s"). False with the reason in
// *error: "NAME is held by ...; gave up after 60 s", or "cannot lock NAME:
// ..." for a failure of the lock itself.
bool lock_file_told(int fd, int op, int ms, const std::string& name,
                    const std::function<void(const std::string&)>& waiting, std::string* error);

// The bound of a wait, in milliseconds, from an environment variable (for
// tests): a whole number from 0 to most; most when unset, and most when it is
// anything else, said once on stderr with the variable and its value.
int wait_bound_ms(const char* variable, int most);

// Who holds a lock on the file open at fd ("pid 123 of uid 65534"), from the
// kernel's lock table; empty when that cannot be told.
std::string lock_holder(int fd);

// The user and process at the other end of a connected Unix socket (the
// process that listened, for a client). False when the system cannot say.
bool socket_peer(int fd, uid_t* uid, pid_t* pid);

// Whether a uid is this process's user or root: the only users whose files
// and servers in a shared place are trusted.
bool trusted_owner(uid_t uid);

// A descriptor that polls readable once process pid has ended (also when it
// is a child not reaped yet), or -1.
int process_end_fd(pid_t pid);

}  // namespace platform
