#pragma once
// Test support for file transfers: files in the current folder written and
// read whole, and the transfer messages a rig side's window took.
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chat/testing/chat_rig.h"

namespace chat_testing {

inline void write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool exists(const std::string& name) {
    struct stat info;
    return lstat(name.c_str(), &info) == 0;
}

// The side's NOTIFY_TRANSFER_MESSAGE texts, each after its value.
inline std::vector<std::string> messages(RigSide& side) {
    std::vector<std::string> out;
    for (const Seen& s : side.window.of(NOTIFY_TRANSFER_MESSAGE))
        out.push_back(std::to_string(s.value) + " " + std::string(s.bytes.begin(), s.bytes.end()));
    return out;
}

}  // namespace chat_testing
