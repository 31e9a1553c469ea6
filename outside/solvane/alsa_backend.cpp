// The sound-device backend on ALSA, blocking reads and writes.
#include <alsa/asoundlib.h>

#include "outside/solvane/backend.h"

namespace solvane {
namespace {

// Has the signature of an ALSA error handler and discards every report.
void quiet(const char*, int, const char*, int, const char*, ...) {}

// The device opens in blocking mode. With a null format it stays unconfigured and serves only as a
// probe. Otherwise it is set to one interleaved channel, U8 for 8 bits and S16_LE for anything
// else, with resampling allowed and 100 ms latency. The caller must close the handle it returns.
snd_pcm_t* open_pcm(const std::string& device, snd_pcm_stream_t stream, const Format* format) {
    // ALSA reports every failed lookup on stderr; a missing device is an
    // expected answer here.
    snd_lib_error_set_handler(quiet);
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, device.c_str(), stream, 0) < 0)
        return nullptr;
    if (format) {
        snd_pcm_format_t sample = format->bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
        // valid() is checked after the open, so a rejected format also closes the handle.
        if (!format->valid() ||
            snd_pcm_set_params(pcm, sample, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                               static_cast<unsigned>(format->rate), 1, 100000) < 0) {
            snd_pcm_close(pcm);
            return nullptr;
        }
    }
    return pcm;
}

class AlsaOutput : public AudioOutput {
  public:
    AlsaOutput(snd_pcm_t* pcm, int frame_bytes) : pcm_(pcm), frame_bytes_(frame_bytes) {}
    ~AlsaOutput() override {
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
    }
    bool write(const uint8_t* data, size_t length) override {
        // Only whole frames are written. For example, 5 bytes at 16 bits give 2 frames, and the
        // last byte is ignored.
        snd_pcm_uframes_t frames = length / frame_bytes_;
        while (frames > 0) {
            snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, frames);
            if (n < 0) {
                // On success, snd_pcm_recover (quiet mode) has recovered from an underrun or
                // suspend, and the same frames are tried again.
                if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0)
                    return false;
                continue;
            }
            data += n * frame_bytes_;
            frames -= n;
        }
        return true;
    }

  private:
    snd_pcm_t* pcm_;
    int frame_bytes_;
};

class AlsaInput : public AudioInput {
  public:
    AlsaInput(snd_pcm_t* pcm, int frame_bytes) : pcm_(pcm), frame_bytes_(frame_bytes) {}
    ~AlsaInput() override {
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
    }
    long read(uint8_t* data, size_t length) override {
        snd_pcm_uframes_t frames = length / frame_bytes_;
        // A length shorter than one frame returns 0, which AudioInput defines as the end of the
        // input.
        if (frames == 0)
            return 0;
        // At most three reads, each failure followed by a recovery. A successful read returns
        // bytes, not frames.
        for (int tries = 0; tries < 3; ++tries) {
            snd_pcm_sframes_t n = snd_pcm_readi(pcm_, data, frames);
            if (n >= 0)
                return static_cast<long>(n * frame_bytes_);
            if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0)
                break;
        }
        return -1;
    }

  private:
    snd_pcm_t* pcm_;
    int frame_bytes_;
};

class AlsaBackend : public Backend {
  public:
    explicit AlsaBackend(std::string device) : device_(std::move(device)) {}
    std::unique_ptr<AudioOutput> open_output(const Format& format) override {
        snd_pcm_t* pcm = open_pcm(device_, SND_PCM_STREAM_PLAYBACK, &format);
        if (!pcm)
            return nullptr;
        // format passed valid() in open_pcm, so the frame size is 1 or 2 bytes.
        return std::make_unique<AlsaOutput>(pcm, format.bits / 8);
    }
    std::unique_ptr<AudioInput> open_input(const Format& format) override {
        snd_pcm_t* pcm = open_pcm(device_, SND_PCM_STREAM_CAPTURE, &format);
        if (!pcm)
            return nullptr;
        return std::make_unique<AlsaInput>(pcm, format.bits / 8);
    }
    bool input_available() override {
        // Only checks that the capture device opens; it is closed again at once.
        snd_pcm_t* pcm = open_pcm(device_, SND_PCM_STREAM_CAPTURE, nullptr);
        if (!pcm)
            return false;
        snd_pcm_close(pcm);
        return true;
    }

  private:
    std::string device_;
};

}  // namespace

std::unique_ptr<Backend> make_alsa_backend(const std::string& device) {
    // The device is probed for playback once, so one that cannot play yields null rather than a
    // backend.
    snd_pcm_t* pcm = open_pcm(device, SND_PCM_STREAM_PLAYBACK, nullptr);
    if (!pcm)
        return nullptr;
    snd_pcm_close(pcm);
    return std::make_unique<AlsaBackend>(device);
}

}  // namespace solvane
