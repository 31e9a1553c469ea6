#pragma once
// A trial open of a device file, as a program that takes a port for itself
// would open it: for reading and writing, not as a controlling terminal,
// locked against a second opener (flock), and closed again at once.
#include <string>

namespace platform {

// True when the file exists and no other program holds it.
bool device_openable(const std::string& file);

}  // namespace platform
