// The encoder on arbitrary arrays: the input bytes are the integers, the
// array is exactly as long as its count says, and whatever comes back must
// be a well-formed command packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "packets/hci_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t n = size / 4;
    if (n < 2 || n > 4096) return 0;
    std::vector<int32_t> array(n);
    std::memcpy(array.data(), data, n * 4);
    array[0] = static_cast<int32_t>(n);
    // Mostly opcodes that we build, so that the parameters get exercised.
    if (array[1] < 0)
        array[1] = kHciCommands[static_cast<uint32_t>(array[1]) % kHciCommandCount].opcode;
    auto cmd = hci_encode_command(array.data());
    if (!cmd) return 0;
    if (cmd->size() < 3 || cmd->size() > 258 || cmd->param_length() != cmd->size() - 3 ||
        cmd->opcode() != static_cast<uint16_t>(array[1]) || cmd->channel() != PDU_CHANNEL_HCI)
        __builtin_trap();
    return 0;
}
