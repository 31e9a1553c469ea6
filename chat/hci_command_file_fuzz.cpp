// Any command file parses into entries whose hex texts parse or are refused.
#include <cstdint>
#include <vector>

#include "chat/hci_command_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    for (const auto& entry : parse_hci_command_file(bytes)) {
        auto packet = parse_hex_packet(entry.hex);
        if (packet && packet->size() > entry.hex.size() / 2)
            __builtin_trap();
    }
    return 0;
}
