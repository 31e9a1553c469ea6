#pragma once
// Files that come from or go to a peer: opened so that a planted link, a
// FIFO or a device cannot change what the program reads or writes.
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

enum class OpenForReading {
    opened,
    cannot_open,  // missing, unreadable
    not_regular,  // a directory, FIFO, device or socket
};

// Why a name was not opened as a regular file.
struct OpenFailure {
    int error = 0;               // cannot_open: the errno value (ENOENT: missing)
    const char* kind = nullptr;  // not_regular: "a folder", "a FIFO", "a device", "a socket"
};

// Opens a regular file for binary reading without ever blocking on what the
// name turns out to be; *size its length. *file is null unless opened. With
// failure, says why it was not opened.
OpenForReading open_regular_file(const std::string& path, FILE** file, uint64_t* size,
                                 OpenFailure* failure = nullptr);

// A new file for binary writing, never through a link nor over an existing
// entry; null with the reason in *error (an errno value, EEXIST when taken).
FILE* create_new_file(const std::string& name, int* error);

// Renames without replacing what is at the new name.
bool rename_no_replace(const std::string& from, const std::string& to);

// The system's text for an errno value.
std::string error_text(int error);

}  // namespace platform
