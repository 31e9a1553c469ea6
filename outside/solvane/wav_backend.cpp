// The file backend: capture reads the sample data of a WAV file, playing
// appends to another.
#include <mutex>

#include "outside/solvane/backend.h"
#include "outside/solvane/wav.h"

namespace solvane {
namespace {

class WavInput : public AudioInput {
  public:
    // left_ starts as the data chunk's length, so reads stop at its end and later chunks are never
    // returned as audio.
    WavInput(FILE* file, uint32_t length) : file_(file), left_(length) {}
    ~WavInput() override { std::fclose(file_); }
    long read(uint8_t* data, size_t length) override {
        if (length > left_)
            length = left_;
        size_t n = std::fread(data, 1, length, file_);
        left_ -= static_cast<uint32_t>(n);
        // 0 means the data is used up; -1 is returned only when nothing was read because of an
        // error.
        if (n == 0 && length > 0 && std::ferror(file_))
            return -1;
        return static_cast<long>(n);
    }

  private:
    FILE* file_;
    uint32_t left_;
};

class WavFileOutput;

class WavBackend : public Backend {
  public:
    WavBackend(std::string input, bool has_output)
        : input_(std::move(input)), has_output_(has_output) {}

    std::unique_ptr<AudioOutput> open_output(const Format& format) override;
    // Each call opens the file anew and places it at the first data byte.
    std::unique_ptr<AudioInput> open_input(const Format&) override {
        if (input_.empty())
            return nullptr;
        FILE* file = std::fopen(input_.c_str(), "rb");
        if (!file)
            return nullptr;
        WavInfo info;
        if (!read_wav_header(file, &info) || std::fseek(file, info.data_offset, SEEK_SET) != 0) {
            std::fclose(file);
            return nullptr;
        }
        return std::make_unique<WavInput>(file, info.data_length);
    }
    // Checks only that the header parses, then closes the file again.
    bool input_available() override {
        if (input_.empty())
            return false;
        FILE* file = std::fopen(input_.c_str(), "rb");
        if (!file)
            return false;
        WavInfo info;
        bool ok = read_wav_header(file, &info);
        std::fclose(file);
        return ok;
    }

    // Public so WavFileOutput can append; the mutex keeps appends apart from the header rewrite in
    // open_output.
    std::mutex lock;
    WavWriter writer;

  private:
    std::string input_;
    bool has_output_;
};

class WavFileOutput : public AudioOutput {
  public:
    explicit WavFileOutput(WavBackend* backend) : backend_(backend) {}
    bool write(const uint8_t* data, size_t length) override {
        if (!backend_)
            return true;  // no output file: played into nothing
        std::lock_guard<std::mutex> guard(backend_->lock);
        return backend_->writer.append(data, length);
    }

  private:
    WavBackend* backend_;
};

std::unique_ptr<AudioOutput> WavBackend::open_output(const Format& format) {
    if (!format.valid())
        return nullptr;
    // With no output file an output is still returned, and it accepts every write.
    if (!has_output_)
        return std::make_unique<WavFileOutput>(nullptr);
    std::lock_guard<std::mutex> guard(lock);
    // Each new format rewrites the header of the one file; audio already written keeps its bytes.
    if (!writer.set_format(format.rate, format.bits))
        return nullptr;
    return std::make_unique<WavFileOutput>(this);
}

}  // namespace

std::unique_ptr<Backend> make_wav_backend(const std::string& input, const std::string& output) {
    auto backend = std::make_unique<WavBackend>(input, !output.empty());
    // The output file is created now, at 8000 Hz 16-bit, so an unwritable path makes the whole
    // backend null.
    if (!output.empty() && !backend->writer.create(output, 8000, 16))
        return nullptr;
    return backend;
}

}  // namespace solvane
