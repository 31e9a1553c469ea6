#include "outside/varnel/varnel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "outside/zorvex/testing/sim_test_support.h"

using simtest::write_file;

namespace {

class Varnel : public ::testing::Test {
  protected:
    simtest::TempDir dir;
    // Members are built in declaration order, so dir exists before its path is used here.
    simtest::ScopedEnv root{"PARLET_MODULE_DIR", dir / "modules"};

    void SetUp() override {
        // QNT0 gets an address and a four-word 0x029C key; COM3 and LPT1 get a blank
        // configuration, so they keep every default.
        write_file(dir / "modules/QNT0/module.conf",
                   "bd_addr=00025B00A1B2\npskey.029c=0x0102 0x0507 0x1409 0x3012\n");
        write_file(dir / "modules/COM3/module.conf", "\n");
        write_file(dir / "modules/LPT1/module.conf", "\n");
    }
    // Each entry becomes its path plus its size (0 for anything but a regular file), so two
    // snapshots differ when a file is added, removed or resized.
    std::set<std::string> Files() {
        std::set<std::string> names;
        for (auto& e : std::filesystem::recursive_directory_iterator(dir / "modules"))
            names.insert(e.path().string() + ":" +
                         std::to_string(e.is_regular_file() ? e.file_size() : 0));
        return names;
    }
};

}  // namespace

TEST_F(Varnel, OpensTheModuleOfEachKindOfName) {
    // The lower-case name still reaches QNT0, because device names are upper-cased.
    uint32_t usb = varnel_open_transport(kVarnelUsb, "\\\\.\\qnt0", 38400, 2000);
    uint32_t com = varnel_open_transport(kVarnelVxsp, "COM3", 38400, 2000);
    uint32_t spi = varnel_open_spi(1, 0, 0);
    EXPECT_NE(usb, 0u);
    EXPECT_NE(com, 0u);
    EXPECT_NE(spi, 0u);
    EXPECT_NE(usb, com);
    // An unknown module, an empty name, and names holding "..", a slash or a backslash all open
    // nothing.
    for (const char* absent : {"\\\\.\\QNT1", "COM4", "", "\\\\.\\..", "\\\\.\\a/b", "..", "x\\y"})
        EXPECT_EQ(varnel_open_transport(kVarnelUsb, absent, 38400, 2000), 0u) << absent;
    EXPECT_EQ(varnel_open_transport(kVarnelUsb, nullptr, 38400, 2000), 0u);
    // 5 is neither transport 1 nor 2.
    EXPECT_EQ(varnel_open_transport(5, "COM3", 38400, 2000), 0u);
    EXPECT_EQ(varnel_open_spi(2, 0, 0), 0u);
    uint16_t words[32] = {}, got = 0;  // a module without keys has the firmware identity's
    ASSERT_EQ(varnel_read_pskey(com, 0x029C, 7, 32, words, &got), kVarnelOk);
    // COM3's blank configuration keeps the default 16-word firmware identity key.
    EXPECT_EQ(got, 16);
    EXPECT_EQ(words[6], 0x5369);  // "Si"
    EXPECT_EQ(varnel_close(usb), kVarnelOk);
    // A handle that was already closed is no longer known.
    EXPECT_EQ(varnel_close(usb), kVarnelNoHandle);
    EXPECT_EQ(varnel_close(0), kVarnelNoHandle);
    varnel_close(com);
    varnel_close(spi);
}

TEST_F(Varnel, ReadsTheAddressKeysAndPio) {
    uint32_t h = varnel_open_transport(kVarnelUsb, "\\\\.\\QNT0", 38400, 2000);
    ASSERT_NE(h, 0u);
    uint32_t lap = 0;
    uint8_t uap = 0;
    uint16_t nap = 0;
    ASSERT_EQ(varnel_read_bdaddr(h, &lap, &uap, &nap), kVarnelOk);
    EXPECT_EQ(lap, 0x00A1B2u);
    EXPECT_EQ(uap, 0x5B);
    EXPECT_EQ(nap, 0x0002);

    uint16_t buffer[8] = {};
    uint16_t got = 0;
    ASSERT_EQ(varnel_read_pskey(h, 0x029C, 7, 8, buffer, &got), kVarnelOk);
    EXPECT_EQ(got, 4);  // a key shorter than asked gives what it has
    EXPECT_EQ(buffer[2], 0x1409);
    // Asking for 2 words returns only 2, even though the key holds 4.
    EXPECT_EQ(varnel_read_pskey(h, 0x029C, 7, 2, buffer, &got), kVarnelOk);
    EXPECT_EQ(got, 2);
    // 0x0001 is a key that QNT0 does not hold.
    EXPECT_EQ(varnel_read_pskey(h, 0x0001, 7, 8, buffer, &got), kVarnelError);
    // Store 3 is not the implementation store 7.
    EXPECT_EQ(varnel_read_pskey(h, 0x029C, 3, 8, buffer, &got), kVarnelNotSupported);

    uint16_t mask = 0, value = 0;
    ASSERT_EQ(varnel_read_pio(h, &mask, &value), kVarnelOk);
    EXPECT_EQ(value, 0xFFFF);  // no file: nothing pressed
    EXPECT_EQ(mask, 0xFFFF);
    // The pio file is read at every call, so writing it takes effect under a link that is already
    // open.
    write_file(dir / "modules/QNT0/pio", "0xFEFF\n");
    ASSERT_EQ(varnel_read_pio(h, &mask, &value), kVarnelOk);
    EXPECT_EQ(value, 0xFEFF);
    // Each of these fails: an empty file, a word, a value above 16 bits, a negative number and two
    // numbers.
    for (const char* junk : {"", "lots", "0x10000", "-1", "12 13"}) {
        write_file(dir / "modules/QNT0/pio", junk);
        EXPECT_EQ(varnel_read_pio(h, &mask, &value), kVarnelError) << junk;
    }
    EXPECT_EQ(varnel_read_pio(h + 100, &mask, &value), kVarnelNoHandle);
    EXPECT_EQ(varnel_read_bdaddr(0, &lap, &uap, &nap), kVarnelNoHandle);

    // The module goes away or is garbled under an open link.
    write_file(dir / "modules/QNT0/module.conf", "colour=blue\n");
    auto before = Files();
    EXPECT_EQ(varnel_read_bdaddr(h, &lap, &uap, &nap), kVarnelError);
    EXPECT_EQ(Files(), before);  // reads write nothing
    varnel_close(h);
}

TEST_F(Varnel, AGarbledModuleDoesNotOpen) {
    struct Case {
        // In order: too few digits, a non-hex digit, a word above 0xFFFF, a key that is not hex,
        // and a word that is not a number.
        const char* conf;
    } cases[] = {{"bd_addr=12\n"},
                 {"bd_addr=00025B00A1BX\n"},
                 {"pskey.29c=0x10000\n"},
                 {"pskey.zz=1\n"},
                 {"pskey.29c=1 two\n"}};
    for (const auto& c : cases) {
        write_file(dir / "modules/QNT0/module.conf", c.conf);
        EXPECT_EQ(varnel_open_transport(kVarnelUsb, "\\\\.\\QNT0", 38400, 2000), 0u) << c.conf;
    }
}

TEST_F(Varnel, AnOpenThatFailsKeepsItsReasonUntilTheNextOpen) {
    struct Case {
        int transport;
        const char* device;
        std::string why;  // how the reason starts
    } cases[] = {
        {kVarnelUsb, "\\\\.\\QNT9", "\\\\.\\QNT9: no module at "},
        {kVarnelUsb, "\\\\.\\..", "'\\\\.\\..' names no module"},
        {5, "COM3", "transport 5 is not supported"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(varnel_open_transport(c.transport, c.device, 38400, 2000), 0u);
        // rfind(prefix, 0) == 0 checks that the reason starts with the expected text.
        EXPECT_EQ(std::string(varnel_last_open_error()).rfind(c.why, 0), 0u)
            << varnel_last_open_error();
    }
    EXPECT_EQ(varnel_open_spi(2, 0, 0), 0u);
    EXPECT_EQ(std::string(varnel_last_open_error()).rfind("LPT2: no module at ", 0), 0u)
        << varnel_last_open_error();
    const uint32_t usb = varnel_open_transport(kVarnelUsb, "\\\\.\\QNT0", 38400, 2000);
    EXPECT_NE(usb, 0u);
    // A successful open clears the reason left by the failed ones before it.
    EXPECT_STREQ(varnel_last_open_error(), "");
    varnel_close(usb);
}
