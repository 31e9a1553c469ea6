/*
 * Compile-time checks that the command table is sorted, that its initial lengths match its
 * parameters and that its parameter names are distinct. The file also gives the run-time lookup of
 * a command's name.
 */
#include "packets/hci_command_table.h"

namespace {

// hci_command_index does a binary search, so the opcodes must rise strictly.
constexpr bool sorted_and_unique() {
    for (size_t i = 1; i < kHciCommandCount; ++i)
        if (kHciCommands[i - 1].opcode >= kHciCommands[i].opcode)
            return false;
    return true;
}

// The initial length of a fixed command is its header plus every parameter;
// the others start with the header and their first byte.
constexpr bool lengths_add_up() {
    for (int r = 0; r < static_cast<int>(kHciCommandCount); ++r) {
        if (kHciCommands[r].param_count > HciCommandLayout::kMaxParams)
            return false;
        // For hci_link_key_req_reply: 3 + 6 + 16 = 25. A shaped row's length is 4, the header plus
        // the first byte.
        const uint16_t end = hci_param_pos(r, kHciCommands[r].param_count);
        const uint16_t length = kHciCommands[r].length;
        if (kHciCommands[r].shape == HciCommandShape::Fixed ? end != length : length != 4)
            return false;
    }
    return true;
}

// hci_param_index returns the first match, so a repeated name would give a smaller index than its
// own.
constexpr bool names_unique_per_row() {
    for (int r = 0; r < static_cast<int>(kHciCommandCount); ++r)
        for (int i = 0; i < kHciCommands[r].param_count; ++i)
            if (hci_param_index(r, kHciCommands[r].params[i].name) != i)
                return false;
    return true;
}

// The row count is pinned, so adding or removing a row fails to compile until this number is
// updated.
static_assert(kHciCommandCount == 136);
static_assert(sorted_and_unique(), "rows must be sorted by opcode, one per opcode");
static_assert(lengths_add_up(), "a row's parameters do not fill its initial length");
static_assert(names_unique_per_row());

}  // namespace

// Returns null both for an opcode with no row and for a row whose name is null.
const char* hci_command_name(uint16_t opcode) {
    const HciCommandLayout* row = hci_command_layout(opcode);
    return row ? row->name : nullptr;
}
