/*
 * Scans an INI-style file line by line for one integer under a section and key. Each section
 * header turns a flag on or off as the reader passes it, so only key lines after a matching header
 * and before the next header count. The first matching key wins, and its value is cut down to its
 * leading digits.
 */
#include "platform/profile.h"

#include <climits>
#include <fstream>
#include <string>

namespace platform {
namespace {

// Strips spaces, tabs, CR and LF from both ends; an all-blank text gives an empty view.
std::string_view trim(std::string_view text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Folds case for A–Z only: any other byte, non-ASCII letters included, must match exactly.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

int parse_value(std::string_view value) {
    if (!value.empty() && value.front() == '-')
        return 0;
    if (!value.empty() && value.front() == '+')
        value.remove_prefix(1);
    long long result = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            break;
        result = result * 10 + (c - '0');
        // Checked after each digit, so the long long never grows past INT_MAX * 10 + 9 before the
        // clamp.
        if (result > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(result);
}

}  // namespace

int profile_int(std::string_view section, std::string_view key, int fallback,
                const char* file_name) {
    std::ifstream file(file_name, std::ios::binary);
    if (!file)
        return fallback;
    bool in_section = false;
    std::string line;
    while (std::getline(file, line)) {
        std::string_view text = trim(line);
        if (text.empty() || text.front() == ';' || text.front() == '#')
            continue;
        if (text.front() == '[') {
            size_t close = text.find(']');
            // A header without ']' clears in_section, so the keys below it are skipped until the
            // next well-formed header.
            in_section = close != std::string_view::npos &&
                         same_name(trim(text.substr(1, close - 1)), section);
            continue;
        }
        if (!in_section)
            continue;
        size_t equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;
        if (same_name(trim(text.substr(0, equals)), key))
            return parse_value(trim(text.substr(equals + 1)));
    }
    return fallback;
}

}  // namespace platform
