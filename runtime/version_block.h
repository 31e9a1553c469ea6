#pragma once
// A program's version block: the tree of keyed nodes that a version resource
// holds, built into the program at compile time (see version_block.cpp.in).
//
// Each node, 4-byte aligned, little-endian:
//   u16 length        bytes of the node with its children
//   u16 value_length  bytes of the value (a text counts its terminating zero)
//   u16 type          0 binary, 1 text
//   key               ASCII, zero-terminated, then padding to 4
//   value             then padding to 4
//   children
// The program's block is
//   VS_VERSION_INFO
//     StringFileInfo
//       <language><code page> as 8 upper-case hex digits, e.g. 040904B0
//         FileVersion, LegalCopyright, ProductName, SpecialBuild (texts)
//     VarFileInfo
//       Translation (binary: u16 language, u16 code page, ...)
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class VersionBlockWriter {
  public:
    enum Type { binary = 0, text = 1 };

    // Opens a node; its children follow until the matching close().
    constexpr void open(std::string_view key, Type type, const unsigned char* value, size_t size) {
        pad();
        open_nodes_.push_back(bytes_.size());
        put16(0);
        put16(static_cast<uint16_t>(size));
        put16(static_cast<uint16_t>(type));
        for (char c : key)
            bytes_.push_back(static_cast<unsigned char>(c));
        bytes_.push_back(0);
        pad();
        for (size_t i = 0; i < size; ++i)
            bytes_.push_back(value[i]);
    }
    constexpr void open(std::string_view key) { open(key, binary, nullptr, 0); }
    constexpr void open_text(std::string_view key, std::string_view value) {
        pad();
        open_nodes_.push_back(bytes_.size());
        put16(0);
        put16(static_cast<uint16_t>(value.size() + 1));
        put16(text);
        for (char c : key)
            bytes_.push_back(static_cast<unsigned char>(c));
        bytes_.push_back(0);
        pad();
        for (char c : value)
            bytes_.push_back(static_cast<unsigned char>(c));
        bytes_.push_back(0);
    }
    constexpr void close() {
        size_t start = open_nodes_.back();
        open_nodes_.pop_back();
        size_t length = bytes_.size() - start;
        bytes_[start] = static_cast<unsigned char>(length & 0xFF);
        bytes_[start + 1] = static_cast<unsigned char>((length >> 8) & 0xFF);
    }
    // A text leaf: open_text and close.
    constexpr void add_text(std::string_view key, std::string_view value) {
        open_text(key, value);
        close();
    }
    constexpr std::vector<unsigned char> take() {
        while (!open_nodes_.empty())
            close();
        return bytes_;
    }

  private:
    constexpr void put16(uint16_t v) {
        bytes_.push_back(static_cast<unsigned char>(v & 0xFF));
        bytes_.push_back(static_cast<unsigned char>(v >> 8));
    }
    constexpr void pad() {
        while (bytes_.size() % 4 != 0)
            bytes_.push_back(0);
    }

    std::vector<unsigned char> bytes_;
    std::vector<size_t> open_nodes_;
};

struct VersionTexts {
    std::string_view product_name;
    std::string_view file_version;
    std::string_view special_build;
    std::string_view legal_copyright;
    uint16_t language = 0x0409;   // U.S. English
    uint16_t code_page = 0x04B0;  // Unicode
};

constexpr std::vector<unsigned char> make_version_block(const VersionTexts& t) {
    constexpr char hex[] = "0123456789ABCDEF";
    char table[9] = {};
    uint32_t id = (uint32_t{t.language} << 16) | t.code_page;
    for (int i = 0; i < 8; ++i)
        table[i] = hex[(id >> (28 - 4 * i)) & 0xF];

    VersionBlockWriter w;
    w.open("VS_VERSION_INFO");
    w.open("StringFileInfo");
    w.open(std::string_view(table, 8));
    w.add_text("FileVersion", t.file_version);
    w.add_text("LegalCopyright", t.legal_copyright);
    w.add_text("ProductName", t.product_name);
    w.add_text("SpecialBuild", t.special_build);
    w.close();
    w.close();
    w.open("VarFileInfo");
    const unsigned char translation[4] = {static_cast<unsigned char>(t.language & 0xFF),
                                          static_cast<unsigned char>(t.language >> 8),
                                          static_cast<unsigned char>(t.code_page & 0xFF),
                                          static_cast<unsigned char>(t.code_page >> 8)};
    w.open("Translation", VersionBlockWriter::binary, translation, 4);
    return w.take();
}

// The same block as a fixed array, for a constant built at compile time.
template <size_t N>
constexpr std::array<unsigned char, N> make_version_array(const VersionTexts& t) {
    std::array<unsigned char, N> out{};
    std::vector<unsigned char> v = make_version_block(t);
    for (size_t i = 0; i < N && i < v.size(); ++i)
        out[i] = v[i];
    return out;
}

// What a program links to carry its version block.
struct ProgramVersionBlock {
    const unsigned char* data;
    uint32_t size;
};

// Looks up a backslash-separated path ("\" is the root) in a block of the
// given size. On success points value at the node's value and sets length to
// its value_length. Keys compare without regard to case. Never reads outside
// the block.
bool version_query_value(const void* block, size_t size, const char* path, const void** value,
                         unsigned* length);
bool version_query_value(const void* block, size_t size, const wchar_t* path, const void** value,
                         unsigned* length);
