// module.conf text from anywhere: parsed or refused with a reason, never more.
#include <cstddef>
#include <cstdint>
#include <string>

#include "outside/zorvex/sim_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::ModuleConfig config;
    std::string error;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!sim::parse_module_config(text, &config, &error) && error.empty())
        __builtin_trap();
    for (const auto& [key, words] : config.pskeys)
        if (key > 0xFFFF || words.size() > sim::kMaxPskeyWords)
            __builtin_trap();
    return 0;
}
