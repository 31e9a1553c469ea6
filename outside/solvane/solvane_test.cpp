/*
 * Tests of the PC-audio object in its WAV-file mode, plus one ALSA case that is skipped when its
 * device is missing. Each test sets the PARLET_AUDIO variables first, because CreateDXHandler
 * reads them only when it builds the object. It then opens the object the way the engine does and
 * ends it with DeleteThis. Capture timing is checked against TestPaceClock, which the library's
 * pacing reads instead of real time, so a test can move time in exact steps and wait until the
 * capture thread has acted on each step.
 */
#include "outside/solvane/solvane.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/solvane/pace_clock.h"
#include "outside/solvane/wav.h"
#include "runtime/testing/eventually.h"

namespace {

using Clock = std::chrono::steady_clock;
using runtime_testing::eventually;

// A pacing clock that moves only when the test says so and counts how often
// the stand-in reads it.
class TestPaceClock {
  public:
    // Time restarts at zero for each clock; the reading count is never reset, because settled only
    // compares it with its own earlier value.
    TestPaceClock() {
        now_ns() = 0;
        solvane::set_pace_clock(&TestPaceClock::read);
    }
    ~TestPaceClock() { solvane::set_pace_clock(nullptr); }
    TestPaceClock(const TestPaceClock&) = delete;
    TestPaceClock& operator=(const TestPaceClock&) = delete;

    void advance_ms(int ms) { now_ns() += int64_t{ms} * 1000000; }
    // True once the paced thread has read the clock three more times: it has
    // acted on the time now set and gone back to wait for the next block (or
    // has ended).
    bool settled() {
        const long from = readings();
        return eventually([&] { return readings() >= from + 3; });
    }

  private:
    // The state lives in function-local statics because read is handed over as a plain function
    // pointer and so has no object to reach.
    static std::atomic<int64_t>& now_ns() {
        static std::atomic<int64_t> value{0};
        return value;
    }
    static std::atomic<long>& readings() {
        static std::atomic<long> value{0};
        return value;
    }
    // Each call is counted, which is what settled waits on; the time returned is the set number of
    // nanoseconds counted from the clock's epoch.
    static Clock::time_point read() {
        ++readings();
        return Clock::time_point(std::chrono::nanoseconds(now_ns().load()));
    }
};

// Returns the whole file, read in 4 KiB pieces, or an empty vector when the file cannot be opened.
std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

// The data bytes of a WAV file, checked to be 8000 Hz 16-bit mono.
std::vector<uint8_t> wav_data(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    solvane::WavInfo info;
    bool ok = solvane::read_wav_header(f, &info);
    std::fclose(f);
    EXPECT_TRUE(ok);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.rate, 8000);
    EXPECT_EQ(info.bits, 16);
    std::vector<uint8_t> all = read_file(path);
    // Also empty when the header claims more data than the file holds, so a short file fails the
    // comparison instead of slicing past the vector's end.
    if (!ok || info.data_offset + info.data_length > all.size())
        return {};
    return {all.begin() + info.data_offset, all.begin() + info.data_offset + info.data_length};
}

class Solvane : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so pattern holds the created directory's name
        // afterwards.
        char pattern[] = "/tmp/solvane_testXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Environment variables outlive a test within the process, so each test starts from the
        // WAV backend with no input, output or device set.
        unsetenv("PARLET_AUDIO_IN");
        unsetenv("PARLET_AUDIO_OUT");
        unsetenv("PARLET_AUDIO_DEVICE");
        setenv("PARLET_AUDIO", "wav", 1);
    }
    void TearDown() override {
        unsetenv("PARLET_AUDIO");
        unsetenv("PARLET_AUDIO_IN");
        unsetenv("PARLET_AUDIO_OUT");
        unsetenv("PARLET_AUDIO_DEVICE");
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    // Writes a WAV of n bytes counting up.
    std::vector<uint8_t> make_input(size_t n) {
        std::vector<uint8_t> data(n);
        // Bytes i*7+1 wrap at 256 but differ over any 256 in a row, since 7 is odd, so a lost,
        // doubled or moved byte shows in the comparison.
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        // The writer rewrites the header after each append and closes the file when it goes out of
        // scope, so in.wav is complete before any object is created.
        solvane::WavWriter writer;
        EXPECT_TRUE(writer.create(path("in.wav"), 8000, 16));
        EXPECT_TRUE(writer.append(data.data(), data.size()));
        // Must come before CreateDXHandler, which reads the variable only then.
        setenv("PARLET_AUDIO_IN", path("in.wav").c_str(), 1);
        return data;
    }
    // Opens as the engine does.
    static bool open(CMarrowinPCAudio* audio) {
        audio->sample_rate = 8000;
        audio->sample_size = 16;
        // ApplyFormat runs only when the fields differ from the applied format; a refused format
        // fails the open before the output starts.
        if (audio->FormatChanged() && !audio->ApplyFormat())
            return false;
        audio->StartOutput();
        return true;
    }
    std::string dir;
};

// Callback target shared with the capture thread: the mutex guards the two vectors, while calls is
// atomic so eventually can poll it without the lock. Returning length takes every byte offered.
struct Captured {
    std::mutex lock;
    std::vector<uint8_t> bytes;
    std::vector<int> blocks;
    std::atomic<int> calls{0};
    static int callback(void* user, int length, const uint8_t* data) {
        auto* self = static_cast<Captured*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->bytes.insert(self->bytes.end(), data, data + length);
        self->blocks.push_back(length);
        ++self->calls;
        return length;
    }
};

// Four ways to get no object: the none setting, an unknown setting, an ALSA device that cannot be
// opened, and an output file whose directory was never made.
TEST_F(Solvane, NoBackendGivesNoObject) {
    setenv("PARLET_AUDIO", "none", 1);
    EXPECT_EQ(CMarrowinDX::CreateDXHandler(), nullptr);
    setenv("PARLET_AUDIO", "speakers", 1);
    EXPECT_EQ(CMarrowinDX::CreateDXHandler(), nullptr);
    setenv("PARLET_AUDIO", "alsa", 1);
    setenv("PARLET_AUDIO_DEVICE", "no-such-device", 1);
    EXPECT_EQ(CMarrowinDX::CreateDXHandler(), nullptr);
    setenv("PARLET_AUDIO", "wav", 1);
    setenv("PARLET_AUDIO_OUT", path("missing/out.wav").c_str(), 1);
    EXPECT_EQ(CMarrowinDX::CreateDXHandler(), nullptr);
}

TEST_F(Solvane, FormatIsAppliedOnce) {
    CMarrowinPCAudio* audio = CMarrowinDX::CreateDXHandler();
    ASSERT_NE(audio, nullptr);
    // A new object has applied no format yet, so any field values count as changed.
    EXPECT_TRUE(audio->FormatChanged());
    EXPECT_TRUE(open(audio));
    EXPECT_FALSE(audio->FormatChanged());
    // 12 bits is neither 8 nor 16, so the format is reported as changed but refused.
    audio->sample_size = 12;
    EXPECT_TRUE(audio->FormatChanged());
    EXPECT_FALSE(audio->ApplyFormat());
    audio->DeleteThis();
}

TEST_F(Solvane, CaptureDeliversTheFileInBlocksNoFasterThanRealTime) {
    std::vector<uint8_t> input = make_input(1650);  // 103 ms at 16000 bytes/s
    TestPaceClock clock;
    CMarrowinPCAudio* audio = CMarrowinDX::CreateDXHandler();
    ASSERT_NE(audio, nullptr);
    ASSERT_TRUE(open(audio));
    EXPECT_TRUE(audio->CaptureAvailable());
    Captured captured;
    ASSERT_TRUE(audio->ReadFromCapture(&captured, Captured::callback, 32));  // 2 ms a block
    // Each block comes once the clock has reached its end, not before.
    ASSERT_TRUE(clock.settled());
    EXPECT_EQ(captured.calls.load(), 0);
    // After 10 ms the blocks ending at 2, 4, 6, 8 and 10 ms are due: five calls.
    clock.advance_ms(10);
    ASSERT_TRUE(eventually([&] { return captured.calls == 5; }));
    ASSERT_TRUE(clock.settled());
    EXPECT_EQ(captured.calls.load(), 5);
    // At 11 ms the sixth block, which ends at 12 ms, is still not due.
    clock.advance_ms(1);
    ASSERT_TRUE(clock.settled());
    EXPECT_EQ(captured.calls.load(), 5);
    clock.advance_ms(1);
    ASSERT_TRUE(eventually([&] { return captured.calls == 6; }));
    // With time far past the end, the rest arrives: 1650 bytes are 51 full blocks of 32 (1632
    // bytes) plus one of 18, so 52 calls, the last one short rather than padded.
    clock.advance_ms(1000);
    ASSERT_TRUE(eventually([&] { return captured.calls == 52; }));
    audio->DeleteThis();
    // DeleteThis returns only once no callback runs, so the vectors are read here without the
    // lock.
    EXPECT_EQ(captured.bytes, input);
    ASSERT_EQ(captured.blocks.size(), 52u);
    EXPECT_EQ(captured.blocks.back(), 1650 - 51 * 32);
}

TEST_F(Solvane, PlayedAudioEndsUpInTheOutputFile) {
    setenv("PARLET_AUDIO_OUT", path("out.wav").c_str(), 1);
    CMarrowinPCAudio* audio = CMarrowinDX::CreateDXHandler();
    ASSERT_NE(audio, nullptr);
    ASSERT_TRUE(open(audio));
    std::vector<uint8_t> sent;
    // Twenty blocks of 64 bytes, 1280 bytes or 80 ms of audio; the values wrap at 256 but keep
    // their order.
    for (int block = 0; block < 20; ++block) {
        uint8_t data[64];
        for (int i = 0; i < 64; ++i)
            data[i] = static_cast<uint8_t>(block * 64 + i);
        audio->Play(data, 64, 0);
        sent.insert(sent.end(), data, data + 64);
    }
    // Playing is paced in real time, so the test waits until nothing is queued before deleting the
    // object and reading the file.
    EXPECT_TRUE(eventually([&] { return audio->QueuedBytes() == 0; }));
    audio->DeleteThis();
    EXPECT_EQ(wav_data(path("out.wav")), sent);
}

TEST_F(Solvane, StoppedPlayingDropsWhatWaitsAndMoreThanASecondIsNotKept) {
    setenv("PARLET_AUDIO_OUT", path("out.wav").c_str(), 1);
    CMarrowinPCAudio* audio = CMarrowinDX::CreateDXHandler();
    ASSERT_NE(audio, nullptr);
    ASSERT_TRUE(open(audio));
    // 40000 bytes are 2.5 s at 16000 bytes/s; at most one second, 16000 bytes, may be waiting
    // after the Play.
    std::vector<uint8_t> lots(40000, 0x55);
    audio->Play(lots.data(), static_cast<int>(lots.size()), 0);
    EXPECT_LE(audio->QueuedBytes(), 16000);
    audio->StopPlaying();
    EXPECT_EQ(audio->QueuedBytes(), 0);
    // Then the device is let go and two plays follow with no data and with a negative length; the
    // object must still delete and the file hold no more than one second.
    audio->DropQueued(false);
    audio->Play(nullptr, 10, 0);
    audio->Play(lots.data(), -1, 0);
    audio->DeleteThis();
    EXPECT_LE(wav_data(path("out.wav")).size(), 16000u);
}

TEST_F(Solvane, BadCaptureInputStartsNothing) {
    CMarrowinPCAudio* audio = CMarrowinDX::CreateDXHandler();
    ASSERT_NE(audio, nullptr);
    ASSERT_TRUE(open(audio));
    Captured captured;
    EXPECT_FALSE(audio->CaptureAvailable());  // no input configured
    EXPECT_FALSE(audio->ReadFromCapture(&captured, Captured::callback, 32));
    audio->DeleteThis();

    // Four malformed files, from empty to headers the reader rejects; sizes gives each length
    // because the literals contain zero bytes, where strlen would stop.
    const char* bad[] = {"", "RIFF", "RIFF\x10\0\0\0WAVEdata\x04\0\0\0abcd",
                         "RIFF\x10\0\0\0WAVEfmt \xff\xff\xff\x7f"};
    size_t sizes[] = {0, 4, 24, 20};
    for (int i = 0; i < 4; ++i) {
        FILE* f = std::fopen(path("bad.wav").c_str(), "wb");
        std::fwrite(bad[i], 1, sizes[i], f);
        std::fclose(f);
        setenv("PARLET_AUDIO_IN", path("bad.wav").c_str(), 1);
        audio = CMarrowinDX::CreateDXHandler();
        ASSERT_TRUE(open(audio));
        EXPECT_FALSE(audio->CaptureAvailable()) << i;
        EXPECT_FALSE(audio->ReadFromCapture(&captured, Captured::callback, 32)) << i;
        audio->DeleteThis();
    }
    // One Captured serves all five objects, so a count still zero shows that no capture ever
    // started.
    EXPECT_EQ(captured.calls.load(), 0);
}

TEST_F(Solvane, BlockSizesOutsideTheRangeStartNothing) {
    // A valid input is present, so only the block size or the callback can make ReadFromCapture
    // refuse.
    make_input(64000);
    CMarrowinPCAudio* audio = CMarrowinDX::CreateDXHandler();
    ASSERT_TRUE(open(audio));
    Captured captured;
    // Zero, negative, one above the 65536 limit, and then a null callback.
    EXPECT_FALSE(audio->ReadFromCapture(&captured, Captured::callback, 0));
    EXPECT_FALSE(audio->ReadFromCapture(&captured, Captured::callback, -32));
    EXPECT_FALSE(audio->ReadFromCapture(&captured, Captured::callback, 65537));
    EXPECT_FALSE(audio->ReadFromCapture(&captured, nullptr, 32));
    audio->DeleteThis();
    EXPECT_EQ(captured.calls.load(), 0);
}

TEST_F(Solvane, NoCallbackRunsAfterStopOrDelete) {
    // Two seconds of input keeps capture running longer than the test; no TestPaceClock is
    // installed in this test.
    make_input(64000);  // two seconds
    CMarrowinPCAudio* audio = CMarrowinDX::CreateDXHandler();
    ASSERT_TRUE(open(audio));
    Captured captured;
    ASSERT_TRUE(audio->ReadFromCapture(&captured, Captured::callback, 32));
    EXPECT_TRUE(eventually([&] { return captured.calls >= 3; }));
    audio->StopCapture();
    int after_stop = captured.calls;
    EXPECT_GE(after_stop, 3);
    // 20 ms is ten block times; any callback still running after StopCapture would raise the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(captured.calls.load(), after_stop);
    // Capture starts again on the same object after a stop.
    ASSERT_TRUE(audio->ReadFromCapture(&captured, Captured::callback, 32));  // restarts
    EXPECT_TRUE(eventually([&] { return captured.calls >= after_stop + 3; }));
    audio->DeleteThis();
    int after_delete = captured.calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(captured.calls.load(), after_delete);
}

TEST_F(Solvane, AlsaNullDeviceIsPacedByTheStandIn) {
    setenv("PARLET_AUDIO", "alsa", 1);
    setenv("PARLET_AUDIO_DEVICE", "null", 1);
    TestPaceClock clock;
    CMarrowinPCAudio* audio = CMarrowinDX::CreateDXHandler();
    if (!audio)
        GTEST_SKIP() << "ALSA has no null device here";
    ASSERT_TRUE(open(audio));
    std::vector<uint8_t> tone(1600, 0x10);
    // A 100 ms tone (1600 bytes) is queued for the null device; when capture is unavailable the
    // test ends after playing it.
    audio->Play(tone.data(), 1600, 0);
    Captured captured;
    if (audio->CaptureAvailable() && audio->ReadFromCapture(&captured, Captured::callback, 320)) {
        // Blocks of 20 ms: none before the clock moves, five once it has
        // moved 100 ms.
        ASSERT_TRUE(clock.settled());
        EXPECT_EQ(captured.calls.load(), 0);
        clock.advance_ms(100);
        ASSERT_TRUE(eventually([&] { return captured.calls >= 5; }));
        ASSERT_TRUE(clock.settled());
        // The count is read after StopCapture returns, so no callback can still be adding to it.
        audio->StopCapture();
        EXPECT_EQ(captured.calls.load(), 5);
    }
    audio->DeleteThis();
}

}  // namespace
