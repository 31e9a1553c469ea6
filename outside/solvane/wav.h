#pragma once
// Plain PCM WAV files: one reader of the sample data, one writer that keeps
// its header valid after every write.
#include <cstdint>
#include <cstdio>
#include <string>

namespace solvane {

struct WavInfo {
    int channels = 0;
    int rate = 0;
    int bits = 0;
    uint32_t data_offset = 0;
    uint32_t data_length = 0;
};

// Reads the header of a PCM WAV file; false when the file is not one.
bool read_wav_header(FILE* file, WavInfo* info);

class WavWriter {
  public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool create(const std::string& path, int rate, int bits);
    // Rewrites the format in the header (the data written so far stays).
    bool set_format(int rate, int bits);
    bool append(const uint8_t* data, size_t length);
    void close();
    uint32_t data_length() const { return data_length_; }

  private:
    bool write_header();

    FILE* file_ = nullptr;
    int rate_ = 8000;
    int bits_ = 16;
    uint32_t data_length_ = 0;
};

}  // namespace solvane
