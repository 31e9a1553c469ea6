#include "packets/hci_command_table.h"

namespace {

constexpr bool sorted_and_unique() {
    for (size_t i = 1; i < kHciCommandCount; ++i)
        if (kHciCommands[i - 1].opcode >= kHciCommands[i].opcode)
            return false;
    return true;
}

// The initial length of a fixed command is its header plus every parameter;
// the others start with the header and their first byte.
constexpr bool lengths_add_up() {
    for (const HciCommandSpec& c : kHciCommands) {
        if (c.param_count > HciCommandSpec::kMaxParams)
            return false;
        const uint16_t end = c.param_pos(c.param_count);
        if (c.shape == HciCommandShape::Fixed ? end != c.length : c.length != 4)
            return false;
    }
    return true;
}

constexpr bool names_unique_per_row() {
    for (const HciCommandSpec& c : kHciCommands)
        for (int i = 0; i < c.param_count; ++i)
            if (hci_param_index(c, c.params[i].name) != i)
                return false;
    return true;
}

static_assert(kHciCommandCount == 136);
static_assert(sorted_and_unique(), "rows must be sorted by opcode, one per opcode");
static_assert(lengths_add_up(), "a row's parameters do not fill its initial length");
static_assert(names_unique_per_row());

}  // namespace

const char* hci_command_name(uint16_t opcode) {
    const HciCommandSpec* spec = hci_command_spec(opcode);
    return spec ? spec->name : nullptr;
}
