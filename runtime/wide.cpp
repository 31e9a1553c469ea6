/*
 * Thin wrappers over the C wide-character library, plus formatting and locale-based conversions
 * between std::string and std::wstring. widen_string and narrow_string try the current locale
 * first and fall back to byte-wise mappings that invert each other; ifopen and wide_remove narrow
 * file names with narrow_string before calling the byte-based C functions.
 */
#include "runtime/wide.h"

#include <cstdarg>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <vector>

wchar_t* wide_strcpy(wchar_t* dst, const wchar_t* src) { return wcscpy(dst, src); }

const wchar_t* wide_strstr(const wchar_t* text, const wchar_t* pattern) {
    return wcsstr(text, pattern);
}

int wide_isxdigit(wchar_t ch) { return iswxdigit(static_cast<wint_t>(ch)); }

wchar_t wide_tolower(wchar_t ch) {
    // The lowered character is cut to 16 bits before it is returned.
    return static_cast<wchar_t>(static_cast<uint16_t>(towlower(static_cast<wint_t>(ch))));
}

long wide_strtol(const wchar_t* text, wchar_t** end, int base) { return wcstol(text, end, base); }

int wide_remove(const wchar_t* name) { return std::remove(narrow_string(name).c_str()); }

int wide_snprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
    // A zero count leaves no room even for the terminating zero, so nothing is written.
    if (count == 0) return -1;
    // vswprintf reports a cut result as a failure without saying how it cut,
    // so format in full first and then copy what fits.
    std::vector<wchar_t> full(256);
    int n;
    for (;;) {
        // args is started anew on every attempt because vswprintf consumes it.
        va_list args;
        va_start(args, format);
        n = vswprintf(full.data(), full.size(), format, args);
        va_end(args);
        // The buffer grows 256, 1024, 4096 and so on; once past 1 << 20 characters a failure is
        // final.
        if (n >= 0 || full.size() > (1u << 20)) break;
        full.resize(full.size() * 4);
    }
    if (n < 0) {
        buffer[0] = 0;
        return -1;
    }
    size_t len = static_cast<size_t>(n);
    // For count 8 and a result of 11 characters, 7 are copied and the zero goes at index 7.
    size_t copy = len < count ? len : count - 1;
    wmemcpy(buffer, full.data(), copy);
    buffer[copy] = 0;
    return len < count ? n : -1;
}

std::wstring widen_string(const std::string& text) {
    // The first call only measures; -1 means the locale cannot convert the text.
    size_t n = mbstowcs(nullptr, text.c_str(), 0);
    if (n != static_cast<size_t>(-1)) {
        std::wstring out(n, L'\0');
        // n + 1 lets the conversion write the terminating zero too.
        mbstowcs(out.data(), text.c_str(), n + 1);
        return out;
    }
    std::wstring out;
    out.reserve(text.size());
    for (char c : text) {
        // Through signed char, 0x80 becomes -128 and then 0xFF80 as a 16-bit value.
        out.push_back(static_cast<wchar_t>(static_cast<uint16_t>(static_cast<signed char>(c))));
    }
    return out;
}

std::string narrow_string(const std::wstring& text) {
    size_t n = wcstombs(nullptr, text.c_str(), 0);
    if (n != static_cast<size_t>(-1)) {
        std::string out(n, '\0');
        wcstombs(out.data(), text.c_str(), n + 1);
        return out;
    }
    std::string out;
    out.reserve(text.size());
    // Keeping the low byte turns 0xFF80 back into 0x80, undoing the fallback of widen_string.
    for (wchar_t c : text) out.push_back(static_cast<char>(c & 0xFF));
    return out;
}

std::wstring widen_cstring(const char* text) { return widen_string(text ? text : ""); }

FILE* ifopen(const wchar_t* name, const wchar_t* mode) {
    // File names are bytes here; narrow_string gives back the bytes that
    // widen_string made, whatever the locale.
    return std::fopen(narrow_string(name).c_str(), narrow_string(mode).c_str());
}
