#pragma once
// Wide-character shims. wchar_t is 32 bits here; the byte-wise fallbacks keep
// the 16-bit values that the program's texts have always used.
#include <cstdio>
#include <string>

wchar_t* wide_strcpy(wchar_t* dst, const wchar_t* src);
const wchar_t* wide_strstr(const wchar_t* text, const wchar_t* pattern);
int wide_isxdigit(wchar_t ch);
wchar_t wide_tolower(wchar_t ch);
long wide_strtol(const wchar_t* text, wchar_t** end, int base);
int wide_remove(const wchar_t* name);
// Formats into buffer, writing at most count characters with the terminating
// zero; a longer result is cut. Returns the characters written, or -1 when cut.
int wide_snprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...);

// The locale's multibyte conversion; an unconvertible text is widened byte by
// byte with sign extension (0x80-0xFF become 0xFF80-0xFFFF).
std::wstring widen_string(const std::string& text);
// The locale's conversion back; an unconvertible text keeps each character's low byte.
std::string narrow_string(const std::wstring& text);
std::wstring widen_cstring(const char* text);

// Opens a file named by a wide string; null when it cannot be opened.
FILE* ifopen(const wchar_t* name, const wchar_t* mode);
