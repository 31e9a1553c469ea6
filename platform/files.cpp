/*
 * Opens a peer's file with O_NONBLOCK, checks with fstat on that same descriptor that it is a
 * regular file, then clears O_NONBLOCK and wraps it in a stdio stream. The size therefore belongs
 * to the file that is actually read. New files are created only where nothing exists, without
 * following links, and renames refuse to overwrite.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Gives the text for not_regular. fstat follows a link, so every other non-regular type falls to
// the last case.
const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "no regular file";
}

}  // namespace

OpenForReading open_regular_file(const std::string& path, FILE** file, uint64_t* size,
                                 OpenFailure* failure) {
    *file = nullptr;
    *size = 0;
    // When failure is null, a local receives the details, so the code below can write them
    // unconditionally.
    OpenFailure ignored;
    if (!failure)
        failure = &ignored;
    *failure = {};
    // Non-blocking, so that a FIFO without a writer does not hold the caller.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        failure->error = errno;
        return OpenForReading::cannot_open;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        failure->error = errno;
        close(fd);
        return OpenForReading::cannot_open;
    }
    if (!S_ISREG(info.st_mode)) {
        failure->kind = kind_of(info.st_mode);
        close(fd);
        return OpenForReading::not_regular;
    }
    // Once the file is known to be regular, blocking mode is restored for stdio reads. A failure
    // of either fcntl call leaves the stream null and reports errno.
    int flags = fcntl(fd, F_GETFL);
    FILE* stream =
        flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "rb") : nullptr;
    if (!stream) {
        failure->error = errno;
        close(fd);
        return OpenForReading::cannot_open;
    }
    *file = stream;
    *size = static_cast<uint64_t>(info.st_size);
    return OpenForReading::opened;
}

FILE* create_new_file(const std::string& name, int* error) {
    // With O_CREAT and O_EXCL, any existing entry, a link included, fails with EEXIST. The 0644
    // mode is still reduced by the umask.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    FILE* stream = fdopen(fd, "wb");
    if (!stream) {
        *error = errno;
        close(fd);
        // The empty file just created is removed, since the caller gets no stream for it.
        unlink(name.c_str());
        return nullptr;
    }
    *error = 0;
    return stream;
}

bool rename_no_replace(const std::string& from, const std::string& to) {
    // Fails, with EEXIST, when the target name is taken, instead of replacing it.
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

std::string error_text(int error) {
    return std::strerror(error);
}

}  // namespace platform
