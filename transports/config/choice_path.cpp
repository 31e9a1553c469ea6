/*
 * Writes a ChoicePath as bracketed text with '|' between its elements, and reads that form back.
 * For example, {"h4","com3","115200"} becomes "[h4|com3|115200]". It also reads the digits that
 * open a string as a number.
 */
#include "transports/config/choice_path.h"

#include <climits>
#include <istream>
#include <ostream>
#include <sstream>

std::ostream& operator<<(std::ostream& out, const ChoicePath& path) {
    out << '[';
    for (size_t i = 0; i < path.size(); ++i)
        out << (i ? "|" : "") << path[i];
    return out << ']';
}

std::istream& operator>>(std::istream& in, ChoicePath& path) {
    path.clear();
    // Without an opening '[' the path stays empty and nothing is read.
    if (!in.good() || in.peek() != '[')
        return in;
    in.get();
    // "[]" reads as one empty element.
    path.emplace_back();
    char c;
    // White space is skipped, so "[a b]" reads as "ab".
    while (in >> c) {  // skips white space
        if (c == ']')
            break;
        if (c == '|')
            path.emplace_back();
        else
            path.back() += c;
    }
    // A path that ran to the end of its text is still a path.
    if (in.eof())
        in.clear(std::ios::eofbit);
    return in;
}

std::string choice_path_text(const ChoicePath& path) {
    std::ostringstream out;
    out << path;
    return out.str();
}

ChoicePath parse_choice_path(const std::string& text) {
    std::istringstream in(text);
    ChoicePath path;
    in >> path;
    return path;
}

int leading_number(const std::string& text) {
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        n = n * 10 + (c - '0');
        // A number past INT_MAX gives 0, and text that starts with a non-digit also gives 0.
        if (n > INT_MAX)
            return 0;
    }
    return static_cast<int>(n);
}
