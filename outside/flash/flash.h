#pragma once
// Stand-in of the flash engine library: burns, verifies, erases, dumps and
// identifies the flash of the simulated module on the open SPI transport
// (outside/zorvex). Operations run on a background thread; IsBusy,
// GetProgress and GetProgressMax follow them, and messages reach the
// installed callback from that thread.
// An operation that changes the flash first takes the module's lock
// (sim::ModuleLock): a wait for another holder is told as a warning (level
// 2), and one that outlasts the bound ends the operation with kModuleLocked.
//
// Image files are text, one word a line: "@AAAAAA DDDD" (word address and
// value in hexadecimal); blank lines and lines starting with "//" are skipped.
// An image is a pair: <root>.xpv (program) and <root>.xdv (data).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {
class Module;
class ModuleLock;
}  // namespace sim

class FlashImage {
  public:
    // An image of at most max_kwords * 1024 words.
    explicit FlashImage(int max_kwords);

    // True when the image files were garbled, truncated or out of range.
    bool GetError() const { return error_; }
    // Why, naming the file and its line.
    const std::string& ErrorText() const { return error_text_; }

    const std::map<uint32_t, uint16_t>& Words() const { return words_; }
    size_t MaxWords() const { return max_words_; }

    // Adds the words of one image file's text; false (and the image in error) when garbled.
    bool AddText(const std::string& text, const std::string& name);
    // Puts the image in error; the first reason is kept.
    void SetError(const std::string& why);

  private:
    size_t max_words_;
    std::map<uint32_t, uint16_t> words_;
    bool error_ = false;
    std::string error_text_;
};

class FlashImageSerial {
  public:
    // Reads <file_root>.xpv and <file_root>.xdv into the image; null when
    // either cannot be read (a regular file of at most 64 MiB), with the
    // image in error and the reason in its ErrorText. A garbled file still
    // gives a serialiser, with the image in error.
    static FlashImageSerial* Serialise(FlashImage* image, const char* file_root);

  private:
    FlashImageSerial() = default;
    friend void DeleteSerial(FlashImageSerial* serial);
};
void DeleteSerial(FlashImageSerial* serial);

class flash {
  public:
    // Dump formats: .xpv/.xdv pair (the last sector, the persistent store, goes
    // to .xdv), .xuv (every programmed word in one text file), .xbv (the whole
    // flash, binary little-endian words), .bin (the whole flash, big-endian).
    enum flash_dump_t { DUMP_XPV_XDV = 0, DUMP_XUV = 1, DUMP_XBV = 2, DUMP_RAW = 3 };
    // Message levels: 0 detail, 1 information, 2 warning, 3 error, 4 fatal.
    typedef void (*CallbackFn)(int level, int error, const char* text, void* context);

    enum Error {
        kNoError = 0,
        kNoTransport = 1,
        kNoDevice = 2,
        kProcessorRunning = 3,
        kNoImage = 4,
        kImageTooLarge = 5,
        kVerifyFailed = 6,
        kFileError = 7,
        kTerminated = 8,
        kBusy = 9,
        kNoFlash = 10,
        kBadArgument = 11,
        kModuleLocked = 12,  // another process kept the module's lock too long
    };

    flash();
    ~flash();
    flash(const flash&) = delete;
    flash& operator=(const flash&) = delete;

    void SetCallbackFn(CallbackFn callback, void* context);
    // Accepts 0 (no crystal), 10, 16, 26 and 32.
    bool SetXapCrystalSpeedMhz(int mhz);
    void UseImage(FlashImage* image);

    // Each starts an operation and returns at once: 0 when it started, else
    // the error code (also kept for GetErrorCode).
    int flash_identify();
    int flash_erase();
    int flash_burn();
    int flash_verify();
    int flash_dump(const char* file_root, flash_dump_t format);
    // Burns the image into the multiplexer's devices in dev_bits (0: every
    // present device), stopping each first and restarting it when run_after.
    int flash_broadcast_burn(unsigned long dev_bits, bool erase, bool run_after, bool skip_unused);

    bool IsBusy();
    int GetProgress();
    int GetProgressMax();
    int GetErrorCode();
    // The current state, or the error. Valid until the next call.
    const char* GetErrorString();

    // From the last identify; any pointer may be null.
    void GetFlashInfo(int* sectors, int* type, int* manufacturer, int* device);
    // False when no identify has succeeded.
    bool GetFirmwareId(bool* loader_ok, char* loader, bool* stack_ok, char* stack, int size);
    // Stops the running operation; safe from the message callback.
    void Terminate();

    void SetBroadcastDelays(int delays);
    int GetBroadcastDelays();

  private:
    struct Job;
    int FailAtStart(int code, const std::string& text);
    int Start(const char* state, int (flash::*body)(Job&), Job job);
    // Ends the operation with the error and its text; returns the error.
    int Finish(int error, const std::string& text);
    int FinishWithFileError(const std::string& why);
    // The image's words; none while it is missing or in error.
    std::map<uint32_t, uint16_t> ImageWords();
    void Message(int level, int error, const std::string& text);
    bool Stopped() const { return stop_.load(); }
    // Sleeps the module's time for one unit of work; false when terminated.
    bool Pace(int ms);
    // The module's lock, the wait for another holder told as a warning.
    sim::ModuleLock LockModule(const sim::Module& module);
    void SetProgress(int value, int max);

    int DoIdentify(Job& job);
    int DoErase(Job& job);
    int DoBurn(Job& job);
    int DoVerify(Job& job);
    int DoDump(Job& job);
    int DoBroadcast(Job& job);

    std::mutex lock_;
    std::condition_variable wake_;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    bool busy_ = false;
    int progress_ = 0;
    int progress_max_ = 0;
    int error_ = kNoError;
    std::string state_text_ = "Idle";
    std::string reported_;

    CallbackFn callback_ = nullptr;
    void* context_ = nullptr;
    int broadcast_delays_ = 4;
    FlashImage* image_ = nullptr;

    bool identified_ = false;
    int sectors_ = 0;
    int manufacturer_ = 0;
    int device_ = 0;
    bool loader_ok_ = false;
    bool stack_ok_ = false;
    std::string loader_;
    std::string stack_;
};
