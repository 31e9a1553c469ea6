/*
 * Drives the flash engine against module folders on disk. Before each test the fixture points
 * PARLET_MODULE_DIR at a temporary folder, writes an LPT1 module with 4 sectors, opens the
 * transport and stops the processor. Burn, verify, erase and dump return 0 once started and then
 * run in the background. Tests therefore poll with Wait and read the outcome from GetErrorCode and
 * GetErrorString. The callback logs every report, and Errors counts those above level 2. Checks
 * that fail before an operation starts return their code at once and leave the engine idle.
 */
#include "outside/flash/flash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "outside/zorvex/sim_module.h"
#include "outside/zorvex/testing/sim_test_support.h"
#include "outside/zorvex/zorvex.h"
#include "runtime/testing/eventually.h"

using simtest::read_file;
using simtest::write_file;

namespace {

// One callback report. The text is copied so that it outlives the call.
struct Logged {
    int level;
    int error;
    std::string text;
};

class FlashEngine : public ::testing::Test {
  protected:
    simtest::TempDir dir;
    simtest::ScopedEnv root{"PARLET_MODULE_DIR", dir.path()};
    flash engine;
    std::mutex log_lock;
    std::vector<Logged> log;
    bool halt_on_error = false;

    // Can run while the test thread reads the log, hence the lock. With halt_on_error set, the
    // first report above level 2 terminates the running operation from inside the callback.
    static void Callback(int level, int error, const char* text, void* context) {
        auto* self = static_cast<FlashEngine*>(context);
        {
            std::lock_guard g(self->log_lock);
            self->log.push_back({level, error, text});
        }
        if (self->halt_on_error && level > 2)
            self->engine.Terminate();
    }

    // Module writes the default 4-sector LPT1. Tests may overwrite module.conf before they start
    // an operation.
    void SetUp() override {
        engine.SetCallbackFn(&FlashEngine::Callback, this);
        Module("LPT1", "flash_sectors=4\n");
        ASSERT_NE(zorv_open(nullptr, -1, -1), 0);
        ASSERT_EQ(zorv_xap_reset_and_stop(), 0);
    }
    void TearDown() override { zorv_close(); }

    void Module(const std::string& name, const std::string& conf) {
        write_file(dir / (name + "/module.conf"), conf);
    }

    // Waits (bounded) for the background operation; false when it did not end.
    bool Wait() {
        return runtime_testing::eventually([&] { return !engine.IsBusy(); });
    }

    // Reads back the module's flash with one word per address, so words[a] is the word at address
    // a.
    std::vector<uint16_t> Flash(const std::string& name = "LPT1") {
        std::string err;
        return sim::Module::open(dir / name, &err)->load_flash();
    }

    // Counts reports above level 2, the same threshold the callback halts on.
    int Errors() {
        std::lock_guard g(log_lock);
        int n = 0;
        for (auto& l : log)
            n += l.level > 2;
        return n;
    }
};

std::map<uint32_t, uint16_t> SampleWords() {
    return {{0x0000, 0x1234}, {0x0001, 0x5678}, {0x1005, 0x0BAD}, {0x3FFF, 0xBEEF}};
}

// Writes each word as "@AAAAAA WWWW", so {0x1005, 0x0BAD} becomes "@001005 0BAD". The test fails
// at once if the text is refused.
void Load(FlashImage* image, const std::map<uint32_t, uint16_t>& words) {
    std::string text;
    char line[32];
    for (auto [a, v] : words) {
        std::snprintf(line, sizeof line, "@%06X %04X\n", a, v);
        text += line;
    }
    ASSERT_TRUE(image->AddText(text, "sample"));
}

}  // namespace

TEST_F(FlashEngine, IdentifyReportsTheModule) {
    Module("LPT1",
           "flash_sectors=32\nflash_manufacturer=0x1F\nflash_device=0x4501\n"
           "loader_id=Boot 1\nno_stack_id=1\n");
    // The buffers and flags start with values that the engine must overwrite for the later checks
    // to pass.
    char loader[200] = "x", stack[200] = "x";
    bool loader_ok = false, stack_ok = true;
    // No identify has run yet, so there are no ids to return.
    EXPECT_FALSE(engine.GetFirmwareId(&loader_ok, loader, &stack_ok, stack, 200));
    ASSERT_EQ(engine.flash_identify(), 0);
    ASSERT_TRUE(Wait());
    EXPECT_EQ(engine.GetErrorCode(), 0);
    int sectors = 0, man = 0, dev = 0;
    engine.GetFlashInfo(&sectors, nullptr, &man, &dev);
    EXPECT_EQ(sectors, 32);
    EXPECT_EQ(man, 0x1F);
    EXPECT_EQ(dev, 0x4501);
    ASSERT_TRUE(engine.GetFirmwareId(&loader_ok, loader, &stack_ok, stack, 200));
    EXPECT_TRUE(loader_ok);
    EXPECT_STREQ(loader, "Boot 1");
    // no_stack_id=1 in module.conf makes the stack id absent, while the loader id is still given.
    EXPECT_FALSE(stack_ok);
}

TEST_F(FlashEngine, BurnThenVerifyThenCorruptThenVerifyFails) {
    FlashImage image(1024);
    Load(&image, SampleWords());
    engine.UseImage(&image);
    ASSERT_EQ(engine.flash_burn(), 0);
    ASSERT_TRUE(Wait());
    ASSERT_EQ(engine.GetErrorCode(), 0) << engine.GetErrorString();
    auto words = Flash();
    for (auto [a, v] : SampleWords())
        EXPECT_EQ(words[a], v);
    // Address 2 is not in the image and reads 0xFFFF, the erased value.
    EXPECT_EQ(words[2], 0xFFFF);

    ASSERT_EQ(engine.flash_verify(), 0);
    ASSERT_TRUE(Wait());
    EXPECT_EQ(engine.GetErrorCode(), 0);
    EXPECT_EQ(Errors(), 0);

    std::string bytes = read_file(dir / "LPT1/flash.bin");
    // Flips one bit in one byte of word 0x1005 in the module's file, which stores two bytes per
    // word.
    bytes[2 * 0x1005] ^= 0x01;
    write_file(dir / "LPT1/flash.bin", bytes);
    ASSERT_EQ(engine.flash_verify(), 0);
    ASSERT_TRUE(Wait());
    EXPECT_EQ(engine.GetErrorCode(), flash::kVerifyFailed);
    EXPECT_STREQ(engine.GetErrorString(), "Verify failed: 1 word differs (first at 0x001005)");
    // A single differing word gives exactly one error report.
    EXPECT_EQ(Errors(), 1);
}

TEST_F(FlashEngine, HaltingOnTheFirstMismatchOrGoingOn) {
    FlashImage image(1024);
    Load(&image, SampleWords());
    engine.UseImage(&image);
    ASSERT_EQ(engine.flash_verify(), 0);  // blank flash: every word differs
    ASSERT_TRUE(Wait());
    // All four sample words differ from blank flash, and each is reported as an error.
    EXPECT_EQ(Errors(), 4);
    EXPECT_EQ(engine.GetErrorCode(), flash::kVerifyFailed);

    log.clear();
    halt_on_error = true;
    ASSERT_EQ(engine.flash_verify(), 0);
    ASSERT_TRUE(Wait());
    // Terminate from the callback stops the verify after the first mismatch, but the result is
    // still a verify failure.
    EXPECT_EQ(Errors(), 1);
    EXPECT_EQ(engine.GetErrorCode(), flash::kVerifyFailed);
}

TEST_F(FlashEngine, FailuresFoundBeforeStarting) {
    FlashImage image(1024);
    // Each check here fails synchronously and starts nothing: no image, image larger than the
    // module, processor running, no transport, then no device.
    EXPECT_EQ(engine.flash_burn(), flash::kNoImage);
    EXPECT_EQ(engine.GetErrorCode(), flash::kNoImage);
    Load(&image, {{4 * 4096, 1}});  // one word past a flash of 4 sectors
    engine.UseImage(&image);
    // The image itself accepts 0x4000 within its 1024 kwords. It is the module's 4 sectors of 4096
    // words that end at 0x3FFF and refuse it.
    EXPECT_EQ(engine.flash_burn(), flash::kImageTooLarge);
    ASSERT_EQ(zorv_xap_reset_and_go(), 0);
    EXPECT_EQ(engine.flash_erase(), flash::kProcessorRunning);
    EXPECT_STREQ(engine.GetErrorString(), "Processor not stopped");
    zorv_close();
    EXPECT_EQ(engine.flash_identify(), flash::kNoTransport);
    ASSERT_NE(zorv_open("SPIPORT=9", -1, -1), 0);
    // The transport opens, but SPIPORT=9 has no module folder behind it.
    EXPECT_EQ(engine.flash_identify(), flash::kNoDevice);
    EXPECT_FALSE(engine.IsBusy());
}

TEST_F(FlashEngine, DumpsInEachFormat) {
    FlashImage image(1024);
    Load(&image, SampleWords());
    engine.UseImage(&image);
    ASSERT_EQ(engine.flash_burn(), 0);
    ASSERT_TRUE(Wait());

    ASSERT_EQ(engine.flash_dump((dir / "d").c_str(), flash::DUMP_XPV_XDV), 0);
    ASSERT_TRUE(Wait());
    ASSERT_EQ(engine.GetErrorCode(), 0) << engine.GetErrorString();
    // Only non-blank words are written, and the .xdv holds the words of the last sector.
    EXPECT_EQ(read_file(dir / "d.xpv"), "@000000 1234\n@000001 5678\n@001005 0BAD\n");
    EXPECT_EQ(read_file(dir / "d.xdv"), "@003FFF BEEF\n");  // the last sector

    ASSERT_EQ(engine.flash_dump((dir / "d").c_str(), flash::DUMP_XUV), 0);
    ASSERT_TRUE(Wait());
    EXPECT_EQ(read_file(dir / "d.xuv"), "@000000 1234\n@000001 5678\n@001005 0BAD\n@003FFF BEEF\n");

    ASSERT_EQ(engine.flash_dump((dir / "d").c_str(), flash::DUMP_RAW), 0);
    ASSERT_TRUE(Wait());
    std::string raw = read_file(dir / "d.bin");
    // Raw dumps every word, blank ones included: 4 sectors of 4096 words at 2 bytes each.
    ASSERT_EQ(raw.size(), 4u * 4096 * 2);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x12);  // big-endian
    EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x34);

    ASSERT_EQ(engine.flash_dump((dir / "d").c_str(), flash::DUMP_XBV), 0);
    ASSERT_TRUE(Wait());
    // XBV matches the module's own flash file byte for byte.
    EXPECT_EQ(read_file(dir / "d.xbv"), read_file(dir / "LPT1/flash.bin"));
}

TEST_F(FlashEngine, DumpToAPathThatCannotBeWritten) {
    // The dump starts, then the write fails in the background and is reported as kFileError.
    ASSERT_EQ(engine.flash_dump((dir / "no/such/dir/d").c_str(), flash::DUMP_XUV), 0);
    ASSERT_TRUE(Wait());
    EXPECT_EQ(engine.GetErrorCode(), flash::kFileError);
    EXPECT_EQ(std::string(engine.GetErrorString()).rfind("Cannot write", 0), 0u)
        << engine.GetErrorString();
    EXPECT_EQ(Errors(), 1);
    // The failed write leaves no temporary file behind.
    EXPECT_EQ(simtest::temporaries_in(dir.path()), 0);
    // An empty path and an unknown format are refused before anything starts.
    EXPECT_EQ(engine.flash_dump("", flash::DUMP_XUV), flash::kBadArgument);
    EXPECT_EQ(engine.flash_dump("x", static_cast<flash::flash_dump_t>(7)), flash::kBadArgument);
}

TEST_F(FlashEngine, EraseClearsEverySectorWithProgress) {
    // At 30 ms per sector the erase stays busy long enough to observe IsBusy and to have a second
    // start refused.
    Module("LPT1", "flash_sectors=4\nsector_ms=30\n");
    std::vector<uint16_t> words(4 * 4096, 0x0000);
    std::string err;
    // The flash is pre-filled with zeros so the erase has words to change.
    ASSERT_TRUE(sim::Module::open(dir / "LPT1", &err)->store_flash(words, &err));
    ASSERT_EQ(engine.flash_erase(), 0);
    EXPECT_TRUE(engine.IsBusy());
    EXPECT_EQ(engine.flash_erase(), flash::kBusy);
    int seen_max = 0;
    while (engine.IsBusy()) {
        seen_max = std::max(seen_max, engine.GetProgressMax());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The progress maximum is the sector count.
    EXPECT_EQ(seen_max, 4);
    EXPECT_EQ(engine.GetProgress(), 4);
    EXPECT_EQ(engine.GetErrorCode(), 0);
    for (uint16_t w : Flash())
        ASSERT_EQ(w, 0xFFFF);
}

// A sector far longer than any wait of a test: an operation that waited one
// out would never be seen to end.
const char kEndlessSectors[] = "flash_sectors=4\nsector_ms=600000\n";

TEST_F(FlashEngine, TerminateStopsARunningOperation) {
    Module("LPT1", kEndlessSectors);
    FlashImage image(1024);
    Load(&image, SampleWords());
    engine.UseImage(&image);
    ASSERT_EQ(engine.flash_burn(), 0);
    // Waits until the burn has begun pacing a sector, so that Terminate meets an operation in
    // mid-sector.
    ASSERT_TRUE(runtime_testing::eventually([&] { return engine.GetProgressMax() > 0; }));
    ASSERT_TRUE(runtime_testing::returns([&] { engine.Terminate(); }))
        << "Terminate waited for the sector to end";
    EXPECT_FALSE(engine.IsBusy());
    // Terminate resets progress to 0 and leaves kTerminated as the result.
    EXPECT_EQ(engine.GetProgress(), 0);
    EXPECT_EQ(engine.GetErrorCode(), flash::kTerminated);
}

TEST_F(FlashEngine, BroadcastBurnsTheSelectedDevices) {
    for (int d : {0, 1, 2})
        Module("LPT1/mul" + std::to_string(d), "flash_sectors=4\n");
    FlashImage image(1024);
    Load(&image, SampleWords());
    engine.UseImage(&image);
    // Mask 5 has bits 0 and 2 set, so mul0 and mul2 are burnt while mul1 keeps blank flash.
    ASSERT_EQ(engine.flash_broadcast_burn(5, false, true, false), 0);
    ASSERT_TRUE(Wait());
    EXPECT_EQ(engine.GetErrorCode(), 0) << engine.GetErrorString();
    EXPECT_EQ(Flash("LPT1/mul0")[0], 0x1234);
    EXPECT_EQ(Flash("LPT1/mul1")[0], 0xFFFF);
    EXPECT_EQ(Flash("LPT1/mul2")[0x3FFF], 0xBEEF);
    EXPECT_EQ(read_file(dir / "LPT1/mul0/xap"), "running\n");
    EXPECT_EQ(read_file(dir / "LPT1/mul1/xap"), "running\n");  // stopped and restarted

    ASSERT_EQ(engine.flash_broadcast_burn(0x9, false, false, true), 0);  // device 3 is absent
    ASSERT_TRUE(Wait());
    // Mask 0x9 selects devices 0 and 3. The absent device 3 makes the broadcast end with kNoDevice
    // and a message naming it.
    EXPECT_EQ(engine.GetErrorCode(), flash::kNoDevice);
    EXPECT_STREQ(engine.GetErrorString(), "Device 3 not responding");
    EXPECT_EQ(read_file(dir / "LPT1/mul0/xap"), "stopped\n");  // no restart without run_after
}

TEST_F(FlashEngine, BroadcastToEveryPresentDevice) {
    // A mask of 0 aims at every present device. Without an image it fails on the image first; with
    // an image but no mulN module it fails with kNoDevice.
    EXPECT_EQ(engine.flash_broadcast_burn(0, false, true, false), flash::kNoImage);
    FlashImage image(1024);
    Load(&image, SampleWords());
    engine.UseImage(&image);
    EXPECT_EQ(engine.flash_broadcast_burn(0, false, true, false), flash::kNoDevice);
    Module("LPT1/mul7", "flash_sectors=4\n");
    ASSERT_EQ(engine.flash_broadcast_burn(0, true, true, false), 0);
    ASSERT_TRUE(Wait());
    EXPECT_EQ(engine.GetErrorCode(), 0);
    // The status text counts the devices burnt.
    EXPECT_STREQ(engine.GetErrorString(), "Burnt 1 device");
    EXPECT_EQ(Flash("LPT1/mul7")[1], 0x5678);
}

TEST(FlashSettings, CrystalSpeedsAndBroadcastDelays) {
    flash engine;
    for (int ok : {0, 10, 16, 26, 32})
        EXPECT_TRUE(engine.SetXapCrystalSpeedMhz(ok)) << ok;
    for (int bad : {-1, 1, 12, 27, 64})
        EXPECT_FALSE(engine.SetXapCrystalSpeedMhz(bad)) << bad;
    // Broadcast delays start at 4 and read back whatever was set.
    EXPECT_EQ(engine.GetBroadcastDelays(), 4);
    engine.SetBroadcastDelays(9);
    EXPECT_EQ(engine.GetBroadcastDelays(), 9);
}

TEST(FlashLifetime, DestroyingABusyEngineStopsItsOperation) {
    simtest::TempDir dir;
    simtest::ScopedEnv root{"PARLET_MODULE_DIR", dir.path()};
    write_file(dir / "LPT1/module.conf", kEndlessSectors);
    ASSERT_NE(zorv_open(nullptr, -1, -1), 0);
    ASSERT_EQ(zorv_xap_reset_and_stop(), 0);
    auto* engine = new flash;
    ASSERT_EQ(engine->flash_erase(), 0);
    // The erase is under way: its first sector is being paced.
    ASSERT_TRUE(runtime_testing::eventually([&] { return engine->GetProgressMax() > 0; }));
    // Deleting the engine in mid-sector must return promptly and not wait out the 600 s sector.
    EXPECT_TRUE(runtime_testing::returns([engine] { delete engine; }))
        << "the destructor waited for the sector to end";
    zorv_close();
}
