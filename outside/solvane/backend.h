#pragma once
// Where the stand-in's audio goes to and comes from.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace solvane {

struct Format {
    int rate = 8000;  // samples per second
    int bits = 16;    // 8 (unsigned) or 16 (signed, little-endian); one channel
    int bytes_per_second() const { return rate * (bits / 8); }
    bool valid() const { return (bits == 8 || bits == 16) && rate >= 1000 && rate <= 192000; }
};

class AudioOutput {
  public:
    virtual ~AudioOutput() = default;
    // Writes whole samples; may block while the device is busy. False on failure.
    virtual bool write(const uint8_t* data, size_t length) = 0;
};

class AudioInput {
  public:
    virtual ~AudioInput() = default;
    // Reads up to length bytes; 0 at the end of the input, below 0 on failure.
    virtual long read(uint8_t* data, size_t length) = 0;
};

class Backend {
  public:
    virtual ~Backend() = default;
    // Null when the output cannot take the format.
    virtual std::unique_ptr<AudioOutput> open_output(const Format& format) = 0;
    // Null when there is nothing to capture from.
    virtual std::unique_ptr<AudioInput> open_input(const Format& format) = 0;
    virtual bool input_available() = 0;
};

// Null when the ALSA device does not open for playing.
std::unique_ptr<Backend> make_alsa_backend(const std::string& device);
// Null when the output file cannot be created; empty names mean no file.
std::unique_ptr<Backend> make_wav_backend(const std::string& input, const std::string& output);

}  // namespace solvane
