/*
 * Tests the SCO audio path between two linked chat engines. The Audio fixture builds on the Linked
 * rig and waits until both sides route SCO over HCI. Side b then starts audio on link 0 and the
 * fixture waits until both link tables hold a SCO connection. Its tests read the PDUs that a
 * side's controller was sent on channel 7. WavAudio builds two rig sides of its own, with
 * environment variables that make their audio read and write WAV files. It then checks that a tone
 * captured on A arrives in B's output file as an unbroken run of the original samples.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "chat/testing/linked_rig.h"
#include "outside/solvane/solvane.h"
#include "outside/solvane/wav.h"

namespace {

// Returns only the sample bytes after the WAV header. It is empty when the file cannot be opened
// or its header cannot be read, and it is shortened to what fread actually got when the file ends
// early.
std::vector<uint8_t> wav_data(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    solvane::WavInfo info;
    std::vector<uint8_t> data;
    if (solvane::read_wav_header(f, &info) && std::fseek(f, info.data_offset, SEEK_SET) == 0) {
        data.resize(info.data_length);
        data.resize(std::fread(data.data(), 1, data.size(), f));
    }
    std::fclose(f);
    return data;
}

// SCO comes up when the master asks for audio on the link.
class Audio : public Linked {
  protected:
    void SetUp() override {
        Linked::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(
            eventually([&] { return a.engine->IsScoOverHci() && b.engine->IsScoOverHci(); }));
        b.engine->StartAudio(0);
        ASSERT_TRUE(eventually(
            [&] { return a.engine->Links()->HasSco(0) && b.engine->Links()->HasSco(0); }));
        EXPECT_TRUE(a.engine->IsAudioActive());
        EXPECT_TRUE(b.engine->IsAudioActive());
        EXPECT_EQ(b.engine->Links()->ScoState(0), SCO_ADDED);
    }
    // Keeps only the PDUs this side's controller was sent on channel 7, which these tests read as
    // SCO frames.
    std::vector<Pdu> sco_sent(RigSide& side) {
        std::vector<Pdu> out;
        for (const Pdu& p : side.controller()->sent())
            if (p.channel() == 7)
                out.push_back(p);
        return out;
    }
};

// 150 bytes are split into payloads of 64, 64 and 22 bytes. Each frame carries a 3-byte header
// (SCO handle as u16, then the payload length as u8), so the frames are 67, 67 and 25 bytes long.
// The payloads must hold the block's bytes in order.
TEST_F(Audio, CapturedBlockGoesOutInFramesOf64) {
    std::vector<uint8_t> block(150);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(b.engine->OnCapturedAudio(150, block.data()), 150);
    std::vector<Pdu> frames = sco_sent(b);
    ASSERT_EQ(frames.size(), 3u);
    uint16_t handle = b.engine->Links()->ScoHandle(0);
    size_t offset = 0;
    for (size_t i = 0; i < 3; ++i) {
        size_t n = i < 2 ? 64 : 22;
        EXPECT_EQ(frames[i].size(), n + 3);
        EXPECT_EQ(frames[i].get_u16(0), handle);
        EXPECT_EQ(frames[i].get_u8(2), n);
        EXPECT_TRUE(
            std::equal(block.begin() + offset, block.begin() + offset + n, frames[i].data() + 3));
        offset += n;
    }
}

// The first SCO block that reaches A, while A's type is not HV3, switches A to HV3 and sends a
// command instead of being played. The second block finds HV3 already set, so
// NOTIFY_CHANGING_SCO_TYPE stays at one.
TEST_F(Audio, FirstScoPacketChangesThePacketTypeAndTheNextIsPlayed) {
    // A accepted the connection: its packet type is still HV1.
    EXPECT_EQ(a.engine->Links()->ScoPacketType(0), SCO_PACKET_HV1);
    std::vector<uint8_t> block(48, 0x11);
    a.window.clear();
    b.engine->OnCapturedAudio(48, block.data());
    ASSERT_TRUE(eventually([&] { return a.window.count(NOTIFY_CHANGING_SCO_TYPE) == 1; }));
    EXPECT_EQ(a.engine->Links()->ScoPacketType(0), SCO_PACKET_HV3);
    ASSERT_TRUE(eventually([&] { return a.window.count(NOTIFY_COMMAND_SENT) >= 1; }));
    bool changed = false;
    for (const Seen& s : a.window.of(NOTIFY_COMMAND_SENT))
        changed |=
            s.words == std::vector<int32_t>{4, 0x040F, a.engine->Links()->ScoHandle(0), 0x0080};
    EXPECT_TRUE(changed);
    b.engine->OnCapturedAudio(48, block.data());
    settle_a();
    EXPECT_EQ(a.window.count(NOTIFY_CHANGING_SCO_TYPE), 1u);
}

TEST_F(Audio, ReleasedScoSendsNothingAndStopAudioHangsUp) {
    // Only B's link table releases the SCO, so B has no SCO handle left to send captured audio on.
    b.engine->Links()->ReleaseSco(0);
    std::vector<uint8_t> block(64, 1);
    b.engine->OnCapturedAudio(64, block.data());
    EXPECT_TRUE(sco_sent(b).empty());

    // Index -1: only the flag.
    EXPECT_TRUE(b.engine->IsAudioActive());
    size_t before = b.controller()->sent().size();
    EXPECT_FALSE(b.engine->StopAudio(-1));
    EXPECT_FALSE(b.engine->IsAudioActive());
    EXPECT_EQ(b.controller()->sent().size(), before);

    // A stops: the SCO connection goes on both sides, the ACL link stays.
    EXPECT_TRUE(a.engine->StopAudio(0));
    ASSERT_TRUE(eventually([&] {
        return a.window.count(NOTIFY_SCO_DISCONNECTED) == 1 &&
               b.window.count(NOTIFY_SCO_DISCONNECTED) == 1;
    }));
    EXPECT_EQ(a.window.of(NOTIFY_SCO_DISCONNECTED)[0].value, 0);
    EXPECT_EQ(a.window.count(NOTIFY_REMOVING_SCO), 1u);
    EXPECT_FALSE(a.engine->IsAudioActive());
    EXPECT_EQ(a.engine->Links()->Count(), 1);
    EXPECT_EQ(b.engine->Links()->Count(), 1);
}

TEST_F(Audio, DisconnectTakesScoAndAclDownOnBothSides) {
    // Disconnecting the ACL link also takes down its SCO connection: B reports one of each kind of
    // disconnection.
    a.engine->Disconnect(0);
    ASSERT_TRUE(eventually(
        [&] { return a.engine->Links()->Count() == 0 && b.engine->Links()->Count() == 0; }));
    EXPECT_FALSE(a.engine->IsAudioActive());
    EXPECT_FALSE(b.engine->IsAudioActive());
    ASSERT_TRUE(eventually([&] {
        return b.window.count(NOTIFY_DISCONNECT_COMPLETE) == 1 &&
               b.window.count(NOTIFY_SCO_DISCONNECTED) == 1;
    }));
}

// Audio captured from a WAV file on one side is played into a WAV file on
// the other.
class WavAudio : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each tone sample is a signed 16-bit value of amplitude 8000 at 440 Hz, sampled at 8000
        // Hz and stored low byte first. 3200 samples make 6400 bytes, which is 100 frames of 64
        // bytes.
        ASSERT_FALSE(dir.path.empty());
        // 0.4 s of a tone.
        for (int i = 0; i < 3200; ++i) {
            int16_t s = static_cast<int16_t>(8000 * std::sin(i * 2 * M_PI * 440 / 8000));
            tone.push_back(static_cast<uint8_t>(s));
            tone.push_back(static_cast<uint8_t>(s >> 8));
        }
        solvane::WavWriter in;
        ASSERT_TRUE(in.create(dir.path + "/in.wav", 8000, 16));
        ASSERT_TRUE(in.append(tone.data(), tone.size()));
        in.close();
        // The variables are changed between the two constructions. A is built with in.wav as its
        // input and a-out.wav as its output; B is built with b-out.wav as its output and no input.
        setenv("PARLET_AUDIO", "wav", 1);
        setenv("PARLET_AUDIO_OUT", (dir.path + "/a-out.wav").c_str(), 1);
        setenv("PARLET_AUDIO_IN", (dir.path + "/in.wav").c_str(), 1);
        a = std::make_unique<RigSide>(air, 0x111111, 0x10);
        setenv("PARLET_AUDIO_OUT", (dir.path + "/b-out.wav").c_str(), 1);
        unsetenv("PARLET_AUDIO_IN");
        b = std::make_unique<RigSide>(air, 0x222222, 0x40);
        unsetenv("PARLET_AUDIO");
        ASSERT_TRUE(a->engine && b->engine);
        ASSERT_TRUE(a->engine->PcAudio() && b->engine->PcAudio());
    }

    TempDir dir;
    std::shared_ptr<SimAir> air = std::make_shared<SimAir>();
    std::vector<uint8_t> tone;
    std::unique_ptr<RigSide> a, b;
};

TEST_F(WavAudio, ToneCrossesTheLink) {
    ASSERT_TRUE(a->engine->OpenPcAudio());
    ASSERT_TRUE(b->engine->OpenPcAudio());
    EXPECT_TRUE(a->engine->PcAudioReady());
    EXPECT_FALSE(b->engine->PcAudioReady());  // nothing to capture from
    a->engine->BecomeSlave();
    // StartAudio(-1) adds no SCO yet, but it sets the audio flag. AddLink then asks for SCO on
    // link 0 once the slave's ACL link comes up.
    a->engine->StartAudio(-1);  // audio chosen before a link: added once one comes
    ASSERT_TRUE(eventually([&] {
        for (const Seen& s : a->window.of(NOTIFY_COMMAND_COMPLETE))
            if (s.value == 0x0C1A)
                return true;
        return false;
    }));
    b->engine->SetMaster(true);
    b->engine->Inquire();
    ASSERT_TRUE(eventually([&] { return b->window.count(NOTIFY_INQUIRY_RESULT) == 1; }));
    InquiryRecord record = b->window.of(NOTIFY_INQUIRY_RESULT)[0].record;
    ASSERT_TRUE(b->engine->Connect(&record));
    ASSERT_TRUE(
        eventually([&] { return a->engine->Links()->HasSco(0) && b->engine->Links()->HasSco(0); }));
    ASSERT_TRUE(eventually([&] { return a->engine->IsScoOverHci(); }));
    // The slave asked for SCO and captures (the window's start-capture timer),
    // in blocks of a whole 64-byte frame as parlet.ini asks.
    std::ofstream("parlet.ini") << "[Tweaks]\nfraction of packet size=1000\n";
    a->engine->StartAudioCapture();
    ASSERT_TRUE(eventually([&] { return b->window.count(NOTIFY_CHANGING_SCO_TYPE) == 1; }));
    // 0.4 s of audio at real-time pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int frames = 0;
    for (const Pdu& p : a->controller()->sent())
        if (p.channel() == 7) {
            EXPECT_EQ(p.size(), 64u + 3);
            ++frames;
        }
    // Every 64-byte block of the 6400-byte tone must have gone out as its own frame: 6400 / 64 =
    // 100 frames.
    EXPECT_EQ(frames, 6400 / 64);
    // Both sides are destroyed so that their audio is shut down before B's output file is read.
    a.reset();
    b.reset();
    std::vector<uint8_t> heard = wav_data(dir.path + "/b-out.wav");
    // At least half of the tone must have been written. This also guarantees that the 32-byte
    // prefix used below exists.
    ASSERT_GE(heard.size(), tone.size() / 2);
    // What B heard is a run of the tone: everything after the first packet,
    // which changed the packet type instead of being played.
    auto at = std::search(tone.begin(), tone.end(), heard.begin(), heard.end());
    EXPECT_NE(at, tone.end());
    // On failure, the test finds where the first 32 heard bytes occur in the tone and counts how
    // far the two go on matching from there.
    if (at == tone.end()) {
        size_t same = 0;
        auto start = std::search(tone.begin(), tone.end(), heard.begin(), heard.begin() + 32);
        while (start != tone.end() && start + same < tone.end() && same < heard.size() &&
               start[same] == heard[same])
            ++same;
        ADD_FAILURE() << "heard " << heard.size() << " of " << tone.size() << ", first 32 at "
                      << (start - tone.begin()) << ", same for " << same;
    }
}

}  // namespace
