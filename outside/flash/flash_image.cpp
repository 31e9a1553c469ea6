/*
 * Parses flash word images: text lines of the form "@address word" in hex go into an
 * address-to-word map held by FlashImage. FlashImageSerial::Serialise feeds it the pair of files
 * root.xpv and root.xdv. Every failure goes through SetError, which keeps only the first reason,
 * so after several AddText calls the image reports the earliest fault. Serialise returns null only
 * for a null argument or an unreadable file. When parsing fails it still returns an object and
 * leaves the image in error, so the caller must check GetError.
 */
#include <cctype>
#include <cstdio>
#include <sstream>

#include "outside/flash/flash.h"
#include "outside/zorvex/sim_module.h"

namespace {

// Reads hex digits from s starting at *at and leaves *at on the first non-digit. Returns false
// when no digit was read or when more than max_digits digits follow. Addresses take at most 8
// digits, so the value always fits in 32 bits.
bool parse_hex(const std::string& s, size_t* at, size_t max_digits, uint32_t* out) {
    size_t start = *at;
    uint32_t v = 0;
    while (*at < s.size() && std::isxdigit(static_cast<unsigned char>(s[*at]))) {
        // With max_digits 4, "12345" fails on its fifth digit rather than overflowing a 16-bit
        // word.
        if (*at - start >= max_digits)
            return false;
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[*at])));
        v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        ++*at;
    }
    *out = v;
    // An empty run of digits, as in "@zz" or a bare "@", fails here.
    return *at > start;
}

// A carriage return counts as blank, so lines ending in CRLF parse.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

}  // namespace

// The limit is given in units of 1024 words. A zero or negative limit gives 0, and then every
// address is out of range.
FlashImage::FlashImage(int max_kwords)
    : max_words_(max_kwords > 0 ? static_cast<size_t>(max_kwords) * 1024 : 0) {}

bool FlashImage::AddText(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& why) {
        SetError(name + " line " + std::to_string(number) + ": " + why);
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        size_t at = 0;
        while (at < line.size() && blank(line[at]))
            ++at;
        // Blank lines and lines whose first non-blank text is // are skipped. A // after a word is
        // not a comment and fails below as unexpected text.
        if (at == line.size() || line.compare(at, 2, "//") == 0)
            continue;
        uint32_t address = 0, value = 0;
        if (line[at] != '@')
            return fail("'@' expected");
        ++at;
        if (!parse_hex(line, &at, 8, &address))
            return fail("bad address");
        // At least one blank must separate the address from the word. "@000010" alone, or at the
        // end of the input, fails here.
        if (at == line.size() || !blank(line[at]))
            return fail("no word after the address");
        while (at < line.size() && blank(line[at]))
            ++at;
        if (!parse_hex(line, &at, 4, &value))
            return fail("bad word");
        while (at < line.size() && blank(line[at]))
            ++at;
        if (at != line.size())
            return fail("unexpected text after the word");
        // With 1024 kwords the limit is 0x100000, so @0FFFFF is the last accepted address and
        // @100000 fails.
        if (address >= max_words_) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "address 0x%06X beyond the image's 0x%06zX words",
                          address, max_words_);
            return fail(buf);
        }
        auto [it, added] = words_.emplace(address, static_cast<uint16_t>(value));
        // Repeating an address is accepted only with the same word; a different word is an error.
        if (!added && it->second != value) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "address 0x%06X given twice", address);
            return fail(buf);
        }
    }
    // Returns the image's overall state, so a call made after an earlier failure returns false
    // even when its own text parsed.
    return !error_;
}

void FlashImage::SetError(const std::string& why) {
    if (!error_)
        error_text_ = why;
    error_ = true;
}

FlashImageSerial* FlashImageSerial::Serialise(FlashImage* image, const char* file_root) {
    if (!image || !file_root)
        return nullptr;
    std::string root = file_root;
    std::vector<unsigned char> program, data;
    std::string why;
    if (!sim::read_whole_file(root + ".xpv", &program, sim::kReadLimit, &why) ||
        !sim::read_whole_file(root + ".xdv", &data, sim::kReadLimit, &why)) {
        image->SetError(why);  // the reason, for the caller's "Cannot read"
        return nullptr;
    }
    // Both files are parsed even when the first one fails; SetError keeps the .xpv reason.
    image->AddText(std::string(program.begin(), program.end()), root + ".xpv");
    image->AddText(std::string(data.begin(), data.end()), root + ".xdv");
    // Two files holding only comments or blank lines still put the image in error, so an image in
    // good state holds at least one word.
    if (!image->GetError() && image->Words().empty()) {
        image->SetError(root + ": no words in the image");
    }
    // Returned even when parsing failed. The caller owns it and frees it with DeleteSerial.
    return new FlashImageSerial;
}

void DeleteSerial(FlashImageSerial* serial) {
    delete serial;
}
