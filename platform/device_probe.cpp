/*
 * Tests whether a device file can be taken: it opens the file for reading and writing, tries a
 * non-blocking exclusive flock, and closes the descriptor again, which drops any lock it got.
 */
#include "platform/device_probe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

bool device_openable(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

}  // namespace platform
