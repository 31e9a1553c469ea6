#pragma once
// Reads the running program's own version texts from the version block that
// the program was built with. CVersionInfo<> gives wide strings; the narrow
// CVersionInfo<char> has only the copyright, product and special-build getters.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>

template <class Char = wchar_t>
class CVersionInfo {
  public:
    using String = std::basic_string<Char>;

    // The running program's block; a program built without one is not valid.
    CVersionInfo();
    // A given block, read as the program's own would be.
    CVersionInfo(const void* source, size_t size);
    virtual ~CVersionInfo();
    CVersionInfo(const CVersionInfo&) = delete;
    CVersionInfo& operator=(const CVersionInfo&) = delete;

    // The key's text in the string table of the first translation, or empty.
    String GetString(const char* key) const;
    String GetFileVersion() const requires std::same_as<Char, wchar_t> {
        return GetString("FileVersion");
    }
    String GetLegalCopyright() const { return GetString("LegalCopyright"); }
    String GetProductName() const { return GetString("ProductName"); }
    String GetSpecialBuild() const { return GetString("SpecialBuild"); }

    bool valid = false;
    uint32_t block_size = 0;
    unsigned char* block = nullptr;
    uint32_t translation = 0;  // language in the low 16 bits, code page in the high

  private:
    void Read(const void* source, size_t size);
};

extern template class CVersionInfo<wchar_t>;
extern template class CVersionInfo<char>;
