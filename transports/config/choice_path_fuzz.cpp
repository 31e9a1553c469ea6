// Any text read as a choice path writes back to text that reads to the same path.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transports/config/choice_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    ChoicePath path = parse_choice_path(text);
    if (path.empty())
        return 0;
    // Keys that hold no separator or white space survive the round trip.
    for (const auto& key : path)
        for (char c : key)
            if (c == '|' || c == ']' || std::isspace(static_cast<unsigned char>(c)))
                return 0;
    if (parse_choice_path(choice_path_text(path)) != path)
        std::abort();
    leading_number(text);
    return 0;
}
