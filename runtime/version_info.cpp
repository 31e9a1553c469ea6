/*
 * Loads a version block into a private copy and answers string lookups from it, in narrow or wide
 * text. Both constructors go through Read, which copies the bytes, finds \VarFileInfo\Translation
 * and keeps its first four bytes as translation. GetString builds the \StringFileInfo path from
 * that value and queries the copy. The query overloads pick the narrow or wide version_query_value
 * by the Char tag argument, and text_of turns the bytes found into the result string.
 */
#include "runtime/version_info.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/version_block.h"
#include "runtime/wide.h"

// Defined by the generated source of a program that has a version block
// (parlet_version_block in cmake/parlet.cmake); absent otherwise.
extern "C" const ProgramVersionBlock parlet_program_version_block __attribute__((weak));

namespace {

template <class Char>
std::basic_string<Char> text_of(const char* p, size_t n);

template <>
std::string text_of<char>(const char* p, size_t n) {
    return std::string(p, n);
}

template <>
std::wstring text_of<wchar_t>(const char* p, size_t n) {
    return widen_string(std::string(p, n));
}

bool query(const unsigned char* block, size_t size, const std::string& path, char,
           const void** value, unsigned* length) {
    return version_query_value(block, size, path.c_str(), value, length);
}

bool query(const unsigned char* block, size_t size, const std::string& path, wchar_t,
           const void** value, unsigned* length) {
    return version_query_value(block, size, widen_cstring(path.c_str()).c_str(), value, length);
}

}  // namespace

template <class Char>
CVersionInfo<Char>::CVersionInfo() {
    // The symbol is weak, so its address is null when no generated source defines it; the object
    // then stays invalid with no block.
    const ProgramVersionBlock* own = &parlet_program_version_block;
    if (own) {
        Read(own->data, own->size);
    }
}

template <class Char>
CVersionInfo<Char>::CVersionInfo(const void* source, size_t size) {
    Read(source, size);
}

template <class Char>
CVersionInfo<Char>::~CVersionInfo() {
    delete[] block;
}

template <class Char>
void CVersionInfo<Char>::Read(const void* source, size_t size) {
    // Null, empty or larger-than-UINT32_MAX input leaves valid false and block null, so every
    // getter returns an empty string.
    if (!source || size == 0 || size > UINT32_MAX)
        return;
    block_size = static_cast<uint32_t>(size);
    block = new unsigned char[size];
    std::memcpy(block, source, size);
    valid = true;
    const void* value = nullptr;
    unsigned length = 0;
    // Fewer than four value bytes cannot hold one language and code page pair, so the copy is kept
    // but marked invalid.
    if (!query(block, block_size, "\\VarFileInfo\\Translation", Char{}, &value, &length) ||
        !value || length <= 3) {
        valid = false;
        return;
    }
    const auto* t = static_cast<const unsigned char*>(value);
    // Bytes 09 04 B0 04 give 0x04B00409: language in the low half, code page in the high half.
    translation = t[0] | (uint32_t{t[1]} << 8) | (uint32_t{t[2]} << 16) | (uint32_t{t[3]} << 24);
}

template <class Char>
typename CVersionInfo<Char>::String CVersionInfo<Char>::GetString(const char* key) const {
    static const char format[] = "\\StringFileInfo\\%04X%04X\\%s";
    if (!key)
        key = "";
    // sizeof format counts the format's own characters and zero, more than the 8 hex digits that
    // replace the two %04X, so the path always fits.
    std::vector<char> path(std::strlen(key) + sizeof format, 0);
    // With translation 0x04B00409 and key ProductName the path is
    // \StringFileInfo\040904B0\ProductName.
    std::snprintf(path.data(), path.size(), format, translation & 0xFFFF, translation >> 16, key);
    if (!valid)
        return String();
    const void* value = nullptr;
    unsigned length = 0;
    if (!query(block, block_size, path.data(), Char{}, &value, &length) || !value || length == 0)
        return String();
    // length counts the terminating zero of a text value, so length - 1 drops it; a length of zero
    // was refused above.
    return text_of<Char>(static_cast<const char*>(value), length - 1);
}

template class CVersionInfo<wchar_t>;
template class CVersionInfo<char>;
