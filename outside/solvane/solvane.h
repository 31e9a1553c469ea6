#pragma once
// Stand-in of the PC-audio library: plays audio into the PC's sound device and
// captures from it, or, chosen by settings, into and from WAV files.
//
// Settings (environment variables, read when the object is created):
//   PARLET_AUDIO         "alsa" (default): the ALSA device PARLET_AUDIO_DEVICE
//                        (default "default"); "wav": the files below; "none":
//                        no object.
//   PARLET_AUDIO_IN      wav: the WAV file captured from (none: no capture)
//   PARLET_AUDIO_OUT     wav: the WAV file played into (none: played into nothing)
// Playing and capturing are paced in real time at the sample rate and size
// set on the object, whatever the device does.
#include <cstdint>
#include <memory>

namespace solvane {
class Player;
class Capturer;
class Backend;
class AudioOutput;
}  // namespace solvane

// Called on the capture thread with each captured block; returns the bytes taken.
using CaptureCallback = int (*)(void* user, int length, const uint8_t* data);

class CMarrowinPCAudio {
  public:
    // Format used from the next ApplyFormat on.
    int32_t sample_rate = 8000;  // Hz
    uint8_t sample_size = 16;    // bits per sample, 8 or 16; one channel

    // 1: true when the fields above differ from the format the output runs
    // at, so ApplyFormat must be called.
    virtual bool FormatChanged();
    // 2: starts the output; played data goes out from now on.
    virtual void StartOutput();
    // 3: sets the output and capture to the format of the fields; false when
    // the device refuses it.
    virtual bool ApplyFormat();
    // 4: true when capture can start (a capture device or file is there).
    virtual bool CaptureAvailable();
    // 5: queues audio for playing; audio beyond one second waiting is dropped.
    virtual void Play(const uint8_t* data, int length, int link);
    // 6: output volume in percent (the stand-in plays at full volume).
    virtual void SetVolume(int percent);
    // 7: bytes waiting to be played.
    virtual int QueuedBytes();
    // 8: drops the audio waiting to be played; with keep_output false the
    // output also lets go of the device until audio is played again.
    virtual void DropQueued(bool keep_output);
    // 9: stops playing; queued audio is dropped. Play starts it again.
    virtual void StopPlaying();
    // 10: stops capture; returns once the callback no longer runs.
    virtual void StopCapture();

    // Starts capture on a thread of its own: callback(user, n, block) for each
    // block of block_size bytes (1 to 65536), paced in real time. A running
    // capture is stopped first. False when nothing was started.
    bool ReadFromCapture(void* user, CaptureCallback callback, int block_size);
    // Stops everything and frees the object; no callback runs after it returns.
    void DeleteThis();

  private:
    friend class CMarrowinDX;
    explicit CMarrowinPCAudio(std::unique_ptr<solvane::Backend> backend);
    virtual ~CMarrowinPCAudio();

    std::unique_ptr<solvane::Backend> backend_;
    std::unique_ptr<solvane::Player> player_;
    std::unique_ptr<solvane::Capturer> capturer_;
    std::unique_ptr<solvane::AudioOutput> pending_output_;  // opened by ApplyFormat
    int32_t applied_rate_ = 0;
    uint8_t applied_size_ = 0;
    int volume_ = 100;
};

class CMarrowinDX {
  public:
    // The PC-audio object of the configured backend, or null when it cannot
    // be opened (no sound device, an output file that cannot be created, or
    // PARLET_AUDIO=none).
    static CMarrowinPCAudio* CreateDXHandler();
};
