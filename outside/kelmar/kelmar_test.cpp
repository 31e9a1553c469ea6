/*
 * Tests the EEPROM calls against an LPT1 module in a temporary folder. The fixture sets the module
 * and mutex folders and installs a Recorder that keeps every progress value, step, result and
 * message. It also writes a module with a 256-byte EEPROM at bus address 0x51. Each test opens its
 * own session, and TearDown closes it and removes the handler, so no state carries over between
 * tests.
 */
#include "outside/kelmar/kelmar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "outside/zorvex/testing/sim_test_support.h"
#include "runtime/named_mutex.h"

using simtest::read_file;
using simtest::write_file;

namespace {

class Recorder : public E2Handler {
  public:
    void OnProgress(int percent) override { progress.push_back(percent); }
    void OnBegin(const char* step) override { steps.push_back(step); }
    void OnComplete(int result) override { results.push_back(result); }
    void OnMessage(const char* text) override { messages += text; }

    std::vector<int> progress;
    std::vector<std::string> steps;
    std::vector<int> results;
    std::string messages;
};

class Kelmar : public ::testing::Test {
  protected:
    simtest::TempDir dir;
    simtest::ScopedEnv root{"PARLET_MODULE_DIR", dir / "modules"};
    simtest::ScopedEnv mutexes{"PARLET_MUTEX_DIR", dir / "mutex"};
    Recorder rec;

    void SetUp() override {
        SetE2Handler(&rec);
        e2SetPioLines(-1, -1, -1);
        write_file(dir / "modules/LPT1/module.conf", "eeprom_log2=8\neeprom_address=0x51\n");
    }
    void TearDown() override {
        e2Close();
        SetE2Handler(nullptr);
    }
    std::string eeprom() { return read_file(dir / "modules/LPT1/eeprom.bin"); }
};

}  // namespace

TEST_F(Kelmar, InitFindsTheEeprom) {
    // Mask 255 covers size 8. A successful init with verbose 0 reports nothing.
    ASSERT_EQ(e2Init(nullptr, 1, 0, 8, 255, 5000), 1) << rec.messages;
    EXPECT_EQ(e2GetDeviceAddress(), 0x51);
    EXPECT_EQ(rec.messages, "");
}

TEST_F(Kelmar, InitRefusesWithAReason) {
    struct Case {
        const char* transport;
        int size, mask;
        int result;  // -1: a failure its message names; 0 only for a port held too long
        const char* why;
    } cases[] = {
        {"xyz", 8, 255, -1, "Bad transport variable 'xyz'"},
        {nullptr, 0, 255, -1, "Unsupported EEPROM size 0"},
        {nullptr, 40, 255, -1, "Unsupported EEPROM size 40"},
        {nullptr, -3, 255, -1, "Unsupported EEPROM size -3"},
        {nullptr, 8, -1, -1, "Bad address mask -1"},
        {"SPIPORT=2", 8, 255, -1, "No device on LPT2: no module at "},
    };
    for (const auto& c : cases) {
        rec.messages.clear();
        // Each failed init leaves no session, so the device address reads 0 afterwards.
        EXPECT_EQ(e2Init(c.transport, 1, 0, c.size, c.mask, 100), c.result) << c.why;
        EXPECT_NE(rec.messages.find(c.why), std::string::npos) << rec.messages;
        EXPECT_EQ(e2GetDeviceAddress(), 0);
    }
}

TEST_F(Kelmar, EepromIsOnlyFoundOnItsPioLines) {
    // The module's bus sits on PIO 3 and 4, so the default lines of -1 find nothing until
    // e2SetPioLines names them.
    write_file(dir / "modules/LPT1/module.conf", "i2c_scl=3\ni2c_sda=4\n");
    EXPECT_EQ(e2Init(nullptr, 1, 0, 8, 255, 100), -1);
    EXPECT_NE(rec.messages.find("No EEPROM answers"), std::string::npos);
    e2SetPioLines(3, 4, -1);
    EXPECT_EQ(e2Init(nullptr, 1, 0, 8, 255, 100), 1);
}

TEST_F(Kelmar, ATakenPortTimesOut) {
    // Another thread holds the port's mutex (its owner is a thread).
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    std::thread live([&] {
        // Holds, from another thread, the same named mutex that init takes for the default port.
        CNamedMutexLock lock("SPI_LPT1", false);
        held = lock.Lock(1000);
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // After 200 ms of waiting the result is 0, the timeout value, with no message.
    EXPECT_EQ(e2Init(nullptr, 1, 0, 8, 255, 200), 0);
    EXPECT_EQ(rec.messages, "");
    release = true;
    live.join();
    // Once the holder is gone, the same init takes the port.
    EXPECT_EQ(e2Init(nullptr, 1, 0, 8, 255, 200), 1);
}

TEST_F(Kelmar, ProgramVerifyDumpAndClearRoundTrip) {
    ASSERT_EQ(e2Init(nullptr, 1, 0, 8, 255, 5000), 1);
    std::string image;
    for (int i = 0; i < 200; ++i)
        image.push_back(static_cast<char>(i * 7));
    write_file(dir / "image.e2", image);

    e2Program((dir / "image.e2").c_str(), 1, 1);
    ASSERT_EQ(rec.results, std::vector<int>{1}) << rec.messages;
    EXPECT_EQ(rec.steps.at(0), "Programming EEPROM from " + (dir / "image.e2") + ": ");
    EXPECT_EQ(rec.progress.back(), 100);
    // Progress only rises and ends at 100.
    EXPECT_TRUE(std::is_sorted(rec.progress.begin(), rec.progress.end()));
    EXPECT_EQ(eeprom().substr(0, 200), image);
    // The untouched tail stays at 0xFF.
    EXPECT_EQ(eeprom().substr(200), std::string(56, '\xFF'));

    EXPECT_EQ(e2Verify((dir / "image.e2").c_str(), 1), 1);

    e2Dump((dir / "dump.e2").c_str(), 1, 1);
    EXPECT_EQ(rec.results.back(), 1);
    EXPECT_EQ(read_file(dir / "dump.e2"), eeprom());

    std::string flipped = eeprom();
    // Byte 17 is 0x11, the address the mismatch message must name.
    flipped[17] ^= 0x20;
    write_file(dir / "modules/LPT1/eeprom.bin", flipped);
    rec.messages.clear();
    EXPECT_EQ(e2Verify((dir / "image.e2").c_str(), 1), 0);
    EXPECT_EQ(rec.results.back(), 0);
    EXPECT_NE(rec.messages.find("Mismatch at 0x0011"), std::string::npos) << rec.messages;

    e2Clear(0, 1, 1);
    EXPECT_EQ(rec.results.back(), 1);
    EXPECT_EQ(eeprom(), std::string(256, '\0'));
    e2Clear(0xFF, 1, 1);
    EXPECT_EQ(eeprom(), std::string(256, '\xFF'));
    EXPECT_EQ(simtest::temporaries_in(dir.path()), 0);
}

TEST_F(Kelmar, BadFilesAreReportedAndChangeNothing) {
    // Size 4 limits files to 16 bytes.
    ASSERT_EQ(e2Init(nullptr, 1, 0, 4, 255, 5000), 1);  // 16 bytes
    write_file(dir / "big.e2", std::string(17, 'x'));
    e2Program((dir / "big.e2").c_str(), 1, 1);
    EXPECT_NE(rec.messages.find("holds 17 bytes, more than the EEPROM's 16"), std::string::npos);
    // The % in the path checks that the name is printed as text and not used as a format.
    e2Program((dir / "missing%s.e2").c_str(), 1, 1);
    EXPECT_NE(rec.messages.find("Cannot read " + (dir / "missing%s.e2")), std::string::npos);
    e2Program(nullptr, 1, 1);
    EXPECT_NE(rec.messages.find("No file given"), std::string::npos);
    EXPECT_EQ(e2Verify(nullptr, 1), 0);
    e2Dump((dir / "no/such/dir/d.e2").c_str(), 1, 1);
    EXPECT_NE(rec.messages.find("Cannot write"), std::string::npos);
    // Five zero results: three programs, the verify and the dump. Every refusal still calls
    // OnComplete.
    EXPECT_EQ(rec.results, (std::vector<int>{0, 0, 0, 0, 0}));
    // No EEPROM file was ever created, so nothing reached the module.
    EXPECT_FALSE(simtest::exists(dir / "modules/LPT1/eeprom.bin"));
}

TEST_F(Kelmar, WriteProtectLineMustBeGiven) {
    // The module wires its write-protect line to PIO 5.
    write_file(dir / "modules/LPT1/module.conf", "i2c_wp=5\n");
    ASSERT_EQ(e2Init(nullptr, 1, 0, 8, 255, 5000), 1);
    e2Clear(0, 1, 1);
    EXPECT_EQ(rec.results.back(), 0);
    EXPECT_NE(rec.messages.find("write-protected"), std::string::npos);
    // Naming PIO 5 as the write-protect line lets the clear go through.
    e2SetPioLines(-1, -1, 5);
    e2Clear(0, 1, 1);
    EXPECT_EQ(rec.results.back(), 1);
}

TEST_F(Kelmar, CheckSizeSeesTooSmallEepromsAndMasks) {
    struct Case {
        int size, mask, expected;
    } cases[] = {{8, 255, 1}, {7, 127, 1}, {9, 511, 0}, {8, 127, 0}, {8, 0, 0}};
    for (const auto& c : cases) {
        // Each init closes the previous session first, so the loop can reopen the port every time.
        ASSERT_EQ(e2Init(nullptr, 1, 0, c.size, c.mask, 5000), 1);
        EXPECT_EQ(e2CheckSize(), c.expected) << c.size << " " << c.mask;
    }
    e2Close();
    EXPECT_EQ(e2CheckSize(), 0);
}

TEST_F(Kelmar, OperationsBeforeInitAreRefused) {
    // A refused call still reports a result of 0.
    e2Clear(0, 1, 1);
    EXPECT_EQ(rec.results, std::vector<int>{0});
    EXPECT_NE(rec.messages.find("EEPROM not initialised"), std::string::npos);
}
