#pragma once
// Where the programs' device names live on Linux.
//
// A device path is "\\.\" followed by a short name. COM ports are numbered
// from the Linux terminal they stand for, so the number alone tells the device:
//   com1..com999        /dev/ttyS0..ttyS998   (COM1 is the first UART, as on a PC)
//   com1000..com1999    /dev/ttyUSB0..ttyUSB999
//   com2000..com2999    /dev/ttyACM0..ttyACM999
//   com10000 and above  /dev/pts/0, /dev/pts/1, ...  (pseudo-terminals)
// A pipe "\\.\pipe\NAME" is the Unix domain socket NAME (lower case) in the pipe
// directory.
//
// The roots can be moved for tests and unusual systems:
//   PARLET_SYS_ROOT  (default /sys)   where class/tty is read
//   PARLET_DEV_ROOT  (default /dev)   where the terminals are opened
//   PARLET_PIPE_DIR  (default <user folder>/pipe)  where pipe sockets are made
//
// The user folder holds the sockets of this user's pipes and USB stand-ins:
// $XDG_RUNTIME_DIR/parlet when that is set, else /tmp/parlet-<uid>. It and
// the folders in it are made with mode 0700, and one that exists with another
// owner, another mode or as a link is refused, so another local user can
// neither reach a socket in it nor put one of their own there.
#include <string>

namespace platform {

// The value of the environment variable, or fallback when it is unset or empty.
std::string setting(const char* variable, const char* fallback);

std::string sys_root();
std::string dev_root();
std::string pipe_directory();

// $XDG_RUNTIME_DIR/parlet, or /tmp/parlet-<uid>.
std::string user_socket_root();
// The socket folder that variable names, or leaf in the user folder.
std::string socket_directory(const char* variable, const char* leaf);
// Makes a socket folder of socket_directory (with the user folder above it
// when it is the default) when missing, and checks it: true when only this
// user can enter it; false with the reason in *error. A folder named by the
// variable is the caller's choice: it is made 0700 when missing and must be a
// directory of this user, not a link; its mode is left alone.
bool prepare_socket_directory(const char* variable, const char* leaf, std::string* error);
// The same for the pipe folder.
bool prepare_pipe_directory(std::string* error);
// Connects the non-blocking Unix socket fd to the socket file, waiting at
// most timeout_ms (for a listener whose backlog is full, say); 0, or the
// errno of the failure (ETIMEDOUT when the time ran out).
int connect_local(int fd, const std::string& file, int timeout_ms);
// Whether the process at the other end of a connected Unix socket runs as
// this process's user.
bool peer_is_same_user(int fd);

// The COM number of a terminal named relative to the device root ("ttyS0",
// "ttyUSB3", "pts/7"); 0 when it is none of the four kinds.
int com_number_of_tty(const std::string& tty);
// The terminal of a COM number, relative to the device root; empty when none.
std::string tty_of_com_number(int number);

// The number of a COM name ("com12", "COM12", or behind the "\\.\" prefix);
// 0 when the name is no COM name. Letters may be in either case, as the
// system treats device names; the digits must not start with 0.
int com_number_of_name(const std::string& name);

// The terminal file that a serial port name opens ("\\.\com1000" gives
// "<dev root>/ttyUSB0"); empty when the name is no COM name.
std::string serial_device_file(const std::string& name);

// The socket file of a pipe name ("\\.\pipe\qnt0" gives "<pipe dir>/qnt0");
// empty when the name is no pipe name or cannot be a file name.
std::string pipe_socket_file(const std::string& name);

// The socket file in directory for the name from index from on: letters
// lower-cased, '/' and '\' turned into '-'; empty when that cannot be a file
// name of the directory.
std::string socket_file_in(const std::string& directory, const std::string& name, size_t from);

}  // namespace platform
