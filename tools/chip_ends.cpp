#include <iterator>

#include "tools/chip_end.h"

std::unique_ptr<ChipEnd> make_h4ds_chip_end();
std::unique_ptr<ChipEnd> make_h5_chip_end();
std::unique_ptr<ChipEnd> make_vxsp_chip_end();

namespace {

// One row per protocol; each chip end lives in a file of its own.
const ChipEndKind kKinds[] = {
    {"h4", nullptr},
    {"h4ds", &make_h4ds_chip_end},
    {"h5", &make_h5_chip_end},
    {"vxsp", &make_vxsp_chip_end},
};

}  // namespace

const ChipEndKind* chip_end_kinds(int* count) {
    *count = static_cast<int>(std::size(kKinds));
    return kKinds;
}

const ChipEndKind* find_chip_end_kind(const std::string& name) {
    for (const auto& kind : kKinds) {
        if (name == kind.name)
            return &kind;
    }
    return nullptr;
}
