/*
 * Reads and writes plain PCM WAV files. The reader walks the RIFF chunks from byte 12, takes the
 * format from the "fmt " chunk and stops at the "data" chunk, which must come after it. The writer
 * keeps a 44-byte header at the start of the file and rewrites it, with the new data length, after
 * every append, so the file reads as a valid WAV between writes.
 */
#include "outside/solvane/wav.h"

#include <cstring>

namespace solvane {
namespace {

uint32_t le32(const uint8_t* p) {
    // The top byte is widened before the shift, since shifted as an int it would reach the sign
    // bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

bool read_wav_header(FILE* file, WavInfo* info) {
    uint8_t riff[12];
    if (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(riff, 1, 12, file) != 12)
        return false;
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return false;
    bool have_format = false;
    uint32_t offset = 12;
    // Chunks follow one another; a bounded walk, so a looping file ends.
    for (int chunks = 0; chunks < 64; ++chunks) {
        uint8_t head[8];
        if (std::fseek(file, offset, SEEK_SET) != 0 || std::fread(head, 1, 8, file) != 8)
            return false;
        uint32_t size = le32(head + 4);
        // The fmt fields are read straight after the 8-byte head, because the fread left the file
        // position there.
        if (std::memcmp(head, "fmt ", 4) == 0) {
            uint8_t fmt[16];
            if (size < 16 || std::fread(fmt, 1, 16, file) != 16)
                return false;
            if (le16(fmt) != 1)
                return false;  // PCM only
            // Channels sit at byte 2 of the fmt chunk, rate at 4 and bits at 14; the byte rate and
            // block align between them are not read.
            info->channels = le16(fmt + 2);
            info->rate = static_cast<int>(le32(fmt + 4));
            info->bits = le16(fmt + 14);
            have_format = true;
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!have_format)
                return false;
            // For a file made by WavWriter the fmt chunk is at 12 with size 16, so the data head
            // is at 12+8+16=36 and the samples start at 44.
            info->data_offset = offset + 8;
            // A length beyond the file's end is cut by the reads themselves.
            info->data_length = size;
            return true;
        }
        // Chunks are padded to an even length; the sum is taken in 64 bits so a size near 4 GiB
        // cannot wrap, then kept within uint32.
        uint64_t next = static_cast<uint64_t>(offset) + 8 + size + (size & 1);
        if (next > 0xFFFFFFF0u)
            return false;
        offset = static_cast<uint32_t>(next);
    }
    return false;
}

WavWriter::~WavWriter() {
    close();
}

bool WavWriter::create(const std::string& path, int rate, int bits) {
    close();
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_)
        return false;
    rate_ = rate;
    bits_ = bits;
    data_length_ = 0;
    return write_header();
}

bool WavWriter::set_format(int rate, int bits) {
    rate_ = rate;
    bits_ = bits;
    return file_ && write_header();
}

bool WavWriter::append(const uint8_t* data, size_t length) {
    if (!file_)
        return false;
    // Written as a subtraction so the check cannot overflow; data_length_ stays at most
    // 0xFFFFFF00.
    if (length > 0xFFFFFF00u - data_length_)
        return false;  // the format's 4 GiB limit
    // write_header leaves the position just after the header, so append seeks to the end before
    // writing.
    if (std::fseek(file_, 0, SEEK_END) != 0)
        return false;
    if (std::fwrite(data, 1, length, file_) != length)
        return false;
    data_length_ += static_cast<uint32_t>(length);
    return write_header();
}

void WavWriter::close() {
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
}

bool WavWriter::write_header() {
    uint8_t h[44];
    std::memcpy(h, "RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data.
    put32(h + 4, 36 + data_length_);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 1);
    put32(h + 24, static_cast<uint32_t>(rate_));
    // Mono, so the byte rate is the rate times bytes per sample: 8000 Hz at 16 bits gives 16000.
    put32(h + 28, static_cast<uint32_t>(rate_ * (bits_ / 8)));
    put16(h + 32, static_cast<uint16_t>(bits_ / 8));
    put16(h + 34, static_cast<uint16_t>(bits_));
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data_length_);
    if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(h, 1, 44, file_) != 44)
        return false;
    // Flushed so that another open of the file sees the current header and data.
    return std::fflush(file_) == 0;
}

}  // namespace solvane
