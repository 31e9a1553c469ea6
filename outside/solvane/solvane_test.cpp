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

#include "outside/solvane/wav.h"

namespace {

using Clock = std::chrono::steady_clock;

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
    if (!ok || info.data_offset + info.data_length > all.size())
        return {};
    return {all.begin() + info.data_offset, all.begin() + info.data_offset + info.data_length};
}

class Solvane : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/solvane_testXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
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
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        solvane::WavWriter writer;
        EXPECT_TRUE(writer.create(path("in.wav"), 8000, 16));
        EXPECT_TRUE(writer.append(data.data(), data.size()));
        setenv("PARLET_AUDIO_IN", path("in.wav").c_str(), 1);
        return data;
    }
    // Opens as the engine does.
    static bool open(CMarrowinPCAudio* audio) {
        audio->sample_rate = 8000;
        audio->sample_size = 16;
        if (audio->FormatChanged() && !audio->ApplyFormat())
            return false;
        audio->StartOutput();
        return true;
    }
    std::string dir;
};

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
    EXPECT_TRUE(audio->FormatChanged());
    EXPECT_TRUE(open(audio));
    EXPECT_FALSE(audio->FormatChanged());
    audio->sample_size = 12;
    EXPECT_TRUE(audio->FormatChanged());
    EXPECT_FALSE(audio->ApplyFormat());
    audio->DeleteThis();
}

TEST_F(Solvane, CaptureDeliversTheFileInBlocksNoFasterThanRealTime) {
    std::vector<uint8_t> input = make_input(1650);  // about 100 ms at 16000 bytes/s
    CMarrowinPCAudio* audio = CMarrowinDX::CreateDXHandler();
    ASSERT_NE(audio, nullptr);
    ASSERT_TRUE(open(audio));
    EXPECT_TRUE(audio->CaptureAvailable());
    Captured captured;
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(audio->ReadFromCapture(&captured, Captured::callback, 32));
    for (int i = 0; i < 500 && captured.calls < 52; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Clock::duration took = Clock::now() - start;
    audio->DeleteThis();
    EXPECT_EQ(captured.bytes, input);
    ASSERT_EQ(captured.blocks.size(), 52u);
    EXPECT_EQ(captured.blocks.back(), 1650 - 51 * 32);
    // Real-time pacing: 1650 bytes are 103 ms of audio.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 100);
}

TEST_F(Solvane, PlayedAudioEndsUpInTheOutputFile) {
    setenv("PARLET_AUDIO_OUT", path("out.wav").c_str(), 1);
    CMarrowinPCAudio* audio = CMarrowinDX::CreateDXHandler();
    ASSERT_NE(audio, nullptr);
    ASSERT_TRUE(open(audio));
    std::vector<uint8_t> sent;
    for (int block = 0; block < 20; ++block) {
        uint8_t data[64];
        for (int i = 0; i < 64; ++i)
            data[i] = static_cast<uint8_t>(block * 64 + i);
        audio->Play(data, 64, 0);
        sent.insert(sent.end(), data, data + 64);
    }
    for (int i = 0; i < 300 && audio->QueuedBytes() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(audio->QueuedBytes(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    audio->DeleteThis();
    EXPECT_EQ(wav_data(path("out.wav")), sent);
}

TEST_F(Solvane, StoppedPlayingDropsWhatWaitsAndMoreThanASecondIsNotKept) {
    setenv("PARLET_AUDIO_OUT", path("out.wav").c_str(), 1);
    CMarrowinPCAudio* audio = CMarrowinDX::CreateDXHandler();
    ASSERT_NE(audio, nullptr);
    ASSERT_TRUE(open(audio));
    std::vector<uint8_t> lots(40000, 0x55);
    audio->Play(lots.data(), static_cast<int>(lots.size()), 0);
    EXPECT_LE(audio->QueuedBytes(), 16000);
    audio->StopPlaying();
    EXPECT_EQ(audio->QueuedBytes(), 0);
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
    EXPECT_EQ(captured.calls.load(), 0);
}

TEST_F(Solvane, BlockSizesOutsideTheRangeStartNothing) {
    make_input(64000);
    CMarrowinPCAudio* audio = CMarrowinDX::CreateDXHandler();
    ASSERT_TRUE(open(audio));
    Captured captured;
    EXPECT_FALSE(audio->ReadFromCapture(&captured, Captured::callback, 0));
    EXPECT_FALSE(audio->ReadFromCapture(&captured, Captured::callback, -32));
    EXPECT_FALSE(audio->ReadFromCapture(&captured, Captured::callback, 65537));
    EXPECT_FALSE(audio->ReadFromCapture(&captured, nullptr, 32));
    audio->DeleteThis();
    EXPECT_EQ(captured.calls.load(), 0);
}

TEST_F(Solvane, NoCallbackRunsAfterStopOrDelete) {
    make_input(64000);  // two seconds
    CMarrowinPCAudio* audio = CMarrowinDX::CreateDXHandler();
    ASSERT_TRUE(open(audio));
    Captured captured;
    ASSERT_TRUE(audio->ReadFromCapture(&captured, Captured::callback, 32));
    for (int i = 0; i < 200 && captured.calls < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    audio->StopCapture();
    int after_stop = captured.calls;
    EXPECT_GE(after_stop, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(captured.calls.load(), after_stop);
    ASSERT_TRUE(audio->ReadFromCapture(&captured, Captured::callback, 32));  // restarts
    for (int i = 0; i < 200 && captured.calls < after_stop + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    audio->DeleteThis();
    int after_delete = captured.calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(captured.calls.load(), after_delete);
}

TEST_F(Solvane, AlsaNullDeviceIsPacedByTheStandIn) {
    setenv("PARLET_AUDIO", "alsa", 1);
    setenv("PARLET_AUDIO_DEVICE", "null", 1);
    CMarrowinPCAudio* audio = CMarrowinDX::CreateDXHandler();
    if (!audio)
        GTEST_SKIP() << "ALSA has no null device here";
    ASSERT_TRUE(open(audio));
    std::vector<uint8_t> tone(1600, 0x10);
    audio->Play(tone.data(), 1600, 0);
    Captured captured;
    Clock::time_point start = Clock::now();
    if (audio->CaptureAvailable() && audio->ReadFromCapture(&captured, Captured::callback, 320)) {
        for (int i = 0; i < 300 && captured.calls < 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        audio->StopCapture();
        EXPECT_GE(captured.calls.load(), 5);
        // Five blocks of 20 ms cannot come sooner than 100 ms.
        EXPECT_GE(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            100);
    }
    audio->DeleteThis();
}

}  // namespace
