/*
 * CMarrowinPCAudio passes played samples to a Player, which queues them and writes 20 ms chunks to
 * the backend's output from its own thread, and it starts a Capturer, whose thread reads
 * fixed-size blocks from the backend's input and hands each block to the caller's callback. Both
 * threads use a Pacer against pace_now(), so neither runs faster than real time, even with a
 * backend that never blocks. Each thread stops when its destructor sets quit_ under the mutex,
 * notifies the condition variable and joins the thread. ApplyFormat opens the output for the
 * requested format, and the next Player created by StartOutput takes it over.
 */
#include "outside/solvane/solvane.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/solvane/backend.h"
#include "outside/solvane/pace_clock.h"

namespace solvane {
namespace {

using Clock = std::chrono::steady_clock;

// Null selects std::chrono::steady_clock. The pointer is atomic because a test may set it while
// player or capture threads read it.
std::atomic<PaceClock> installed_clock{nullptr};

// Waits until the pacing clock reaches due; true when quit() came first. The
// clock is read again after each wait, so that an installed one is followed.
template <class Quit>
bool wait_for_pace(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                   Clock::time_point due, Quit quit) {
    // quit() is checked before the clock on every pass, so a destructor's notify ends the wait at
    // once. A spurious wakeup just measures the time remaining again.
    for (;;) {
        if (quit())
            return true;
        const Clock::time_point now = pace_now();
        if (now >= due)
            return false;
        wake.wait_for(lock, due - now);
    }
}

// Keeps a stream of bytes from going faster than real time.
class Pacer {
  public:
    // bytes_per_second must not be zero. Both callers pass a format that Format::valid accepted,
    // which is at least 1000 bytes per second.
    explicit Pacer(int bytes_per_second) : bytes_per_second_(bytes_per_second) {}
    void restart() {
        start_ = pace_now();
        bytes_ = 0;
    }
    // The moment by which n more bytes have been played or captured.
    Clock::time_point advance(size_t n) {
        bytes_ += n;
        // The due time is counted from restart() and not from the previous due time, so rounding
        // errors do not accumulate. For example, 16-bit samples at 8000 Hz give 16000 bytes per
        // second, so 320 bytes make the due time start plus 20 ms.
        return start_ + std::chrono::nanoseconds(
                            static_cast<int64_t>(bytes_ * 1000000000ull / bytes_per_second_));
    }

  private:
    int bytes_per_second_;
    Clock::time_point start_;
    uint64_t bytes_ = 0;
};

}  // namespace

void set_pace_clock(PaceClock clock) {
    installed_clock.store(clock);
}

Clock::time_point pace_now() {
    const PaceClock clock = installed_clock.load();
    return clock ? clock() : Clock::now();
}

// Plays queued audio on a thread of its own, 20 ms at a time.
class Player {
  public:
    Player(Backend& backend, Format format, std::unique_ptr<AudioOutput> output)
        : backend_(backend), format_(format), output_(std::move(output)) {
        thread_ = std::thread([this] { run(); });
    }
    // quit_ is set under the mutex so the thread cannot miss it between its check and its wait.
    // The join finishes before any member the thread uses is destroyed.
    ~Player() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // length is cut to whole samples, and the queue is capped at one second of audio; bytes beyond
    // the cap are discarded. For example, at 8000 Hz with 16-bit samples the cap is 16000 bytes:
    // with 15999 bytes queued, room is 1 and 0 bytes are added.
    void play(const uint8_t* data, size_t length) {
        size_t frame = format_.bits / 8;
        length -= length % frame;
        std::lock_guard<std::mutex> lock(mutex_);
        size_t room = limit() - std::min(limit(), queue_.size());
        if (length > room)
            length = room - room % frame;
        queue_.insert(queue_.end(), data, data + length);
        wake_.notify_all();
    }
    // With keep_output false, the thread closes the device on its next pass. The following chunk
    // reopens it through backend_.open_output.
    void drop(bool keep_output) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.clear();
        if (!keep_output)
            release_ = true;
        wake_.notify_all();
    }
    size_t queued() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }

  private:
    size_t limit() const { return static_cast<size_t>(format_.bytes_per_second()); }

    void run() {
        // One fiftieth of a second, and at least 2 bytes. For example, 8-bit samples at 8000 Hz
        // give 160 bytes per chunk.
        const size_t period = std::max<size_t>(format_.bytes_per_second() / 50, 2);
        std::vector<uint8_t> chunk(period);
        Pacer pacer(format_.bytes_per_second());
        bool pacing = false;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!quit_) {
            // The output is destroyed with the mutex released, so play(), drop() and queued() are
            // not held up while the device closes.
            if (release_) {
                release_ = false;
                pacing = false;
                auto output = std::move(output_);
                lock.unlock();
                output.reset();
                lock.lock();
                continue;
            }
            // Stopping the pacing here makes the next chunk after a gap start a fresh schedule, so
            // the idle time is not counted as played audio.
            if (queue_.empty()) {
                pacing = false;
                wake_.wait(lock, [&] { return quit_ || release_ || !queue_.empty(); });
                continue;
            }
            size_t n = std::min(queue_.size(), period);
            std::copy(queue_.begin(), queue_.begin() + n, chunk.begin());
            queue_.erase(queue_.begin(), queue_.begin() + n);
            // The write may block, so it runs unlocked. After construction, only this thread
            // touches output_.
            lock.unlock();
            // Reopened after a release or a failed write. If opening fails, the chunk is lost but
            // still paced, so the queue drains at real-time speed.
            if (!output_)
                output_ = backend_.open_output(format_);
            if (output_ && !output_->write(chunk.data(), n))
                output_.reset();
            if (!pacing) {
                pacer.restart();
                pacing = true;
            }
            Clock::time_point due = pacer.advance(n);
            lock.lock();
            wait_for_pace(lock, wake_, due, [&] { return quit_; });
        }
    }

    Backend& backend_;
    Format format_;
    std::unique_ptr<AudioOutput> output_;  // the thread's, once it runs
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<uint8_t> queue_;
    bool quit_ = false;
    bool release_ = false;
    std::thread thread_;
};

// Captures blocks on a thread of its own and hands each to the callback.
class Capturer {
  public:
    // block is a size in bytes; ReadFromCapture limits it to 1 to 65536.
    Capturer(std::unique_ptr<AudioInput> input, Format format, void* user, CaptureCallback callback,
             size_t block)
        : input_(std::move(input)),
          format_(format),
          user_(user),
          callback_(callback),
          block_(block) {
        thread_ = std::thread([this] { run(); });
    }
    ~Capturer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

  private:
    bool quitting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return quit_;
    }

    void run() {
        std::vector<uint8_t> block(block_);
        Pacer pacer(format_.bytes_per_second());
        pacer.restart();
        while (!quitting()) {
            size_t filled = 0;
            // Short reads are joined into one block. A return of zero or below stops filling, and
            // whatever was read so far is kept.
            while (filled < block_) {
                long n = input_->read(block.data() + filled, block_ - filled);
                if (n <= 0)
                    break;
                filled += static_cast<size_t>(n);
            }
            // Returning ends the thread. The destructor still joins it.
            if (filled == 0)
                return;  // end of the input, or it failed
            Clock::time_point due = pacer.advance(filled);
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // A quit that arrives during the pacing wait returns without handing over the
                // block.
                if (wait_for_pace(lock, wake_, due, [&] { return quit_; }))
                    return;
            }
            callback_(user_, static_cast<int>(filled), block.data());
            // A short block means the input ended. It is delivered as the last one, and then
            // capturing stops.
            if (filled < block_)
                return;
        }
    }

    std::unique_ptr<AudioInput> input_;
    Format format_;
    void* user_;
    CaptureCallback callback_;
    size_t block_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace solvane

using solvane::Format;

CMarrowinPCAudio::CMarrowinPCAudio(std::unique_ptr<solvane::Backend> backend)
    : backend_(std::move(backend)) {}

// The capturer stops before the player, and each reset joins that object's thread.
CMarrowinPCAudio::~CMarrowinPCAudio() {
    capturer_.reset();
    player_.reset();
}

bool CMarrowinPCAudio::FormatChanged() {
    return sample_rate != applied_rate_ || sample_size != applied_size_;
}

// The new output is opened before the current player is stopped. An open that fails therefore
// leaves playback and the applied format as they were.
bool CMarrowinPCAudio::ApplyFormat() {
    Format format{sample_rate, sample_size};
    if (!format.valid())
        return false;
    auto output = backend_->open_output(format);
    if (!output)
        return false;
    // Playback stops here; it resumes only after StartOutput creates a new Player.
    player_.reset();
    applied_rate_ = sample_rate;
    applied_size_ = sample_size;
    pending_output_ = std::move(output);
    return true;
}

void CMarrowinPCAudio::StartOutput() {
    if (player_)
        return;
    // applied_rate_ is zero only while no format has been applied yet.
    if (applied_rate_ == 0 && !ApplyFormat())
        return;
    // pending_output_ may already be empty if an earlier Player took it. The new Player then opens
    // an output on its first chunk.
    player_ = std::make_unique<solvane::Player>(*backend_, Format{applied_rate_, applied_size_},
                                                std::move(pending_output_));
}

bool CMarrowinPCAudio::CaptureAvailable() {
    return backend_->input_available();
}

// Data is dropped silently when no Player is running. link is not used.
void CMarrowinPCAudio::Play(const uint8_t* data, int length, int /*link*/) {
    if (player_ && data && length > 0)
        player_->play(data, static_cast<size_t>(length));
}

void CMarrowinPCAudio::SetVolume(int percent) {
    volume_ = percent;
}

int CMarrowinPCAudio::QueuedBytes() {
    return player_ ? static_cast<int>(player_->queued()) : 0;
}

void CMarrowinPCAudio::DropQueued(bool keep_output) {
    if (player_)
        player_->drop(keep_output);
}

void CMarrowinPCAudio::StopPlaying() {
    if (player_)
        player_->drop(false);
}

void CMarrowinPCAudio::StopCapture() {
    capturer_.reset();
}

// Any running capture is stopped first, even when the new arguments are rejected. Before any
// ApplyFormat, the requested sample_rate and sample_size are used.
bool CMarrowinPCAudio::ReadFromCapture(void* user, CaptureCallback callback, int block_size) {
    capturer_.reset();
    if (!callback || block_size < 1 || block_size > 65536)
        return false;
    Format format{applied_rate_ ? applied_rate_ : sample_rate,
                  applied_rate_ ? applied_size_ : sample_size};
    if (!format.valid())
        return false;
    auto input = backend_->open_input(format);
    if (!input)
        return false;
    capturer_ = std::make_unique<solvane::Capturer>(std::move(input), format, user, callback,
                                                    static_cast<size_t>(block_size));
    return true;
}

// Valid only for objects created with new, as CreateDXHandler creates them.
void CMarrowinPCAudio::DeleteThis() {
    delete this;
}

// PARLET_AUDIO set to "wav" uses the files named by PARLET_AUDIO_IN and PARLET_AUDIO_OUT. If it is
// unset or "alsa", the device named by PARLET_AUDIO_DEVICE is used, or "default". Any other value,
// or a backend that fails to open, returns null.
CMarrowinPCAudio* CMarrowinDX::CreateDXHandler() {
    auto setting = [](const char* name, const char* fallback) {
        const char* value = std::getenv(name);
        return std::string(value ? value : fallback);
    };
    std::string mode = setting("PARLET_AUDIO", "alsa");
    std::unique_ptr<solvane::Backend> backend;
    if (mode == "wav")
        backend = solvane::make_wav_backend(setting("PARLET_AUDIO_IN", ""),
                                            setting("PARLET_AUDIO_OUT", ""));
    else if (mode == "alsa")
        backend = solvane::make_alsa_backend(setting("PARLET_AUDIO_DEVICE", "default"));
    if (!backend)
        return nullptr;
    return new CMarrowinPCAudio(std::move(backend));
}
