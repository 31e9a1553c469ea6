#include "outside/zorvex/sim_module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "outside/zorvex/sim_test_support.h"

using simtest::TempDir;

TEST(ModuleConfig, ReadsKeysNumbersAndMemory) {
    sim::ModuleConfig c;
    std::string err;
    ASSERT_TRUE(
        sim::parse_module_config("# a module\n"
                                 "core_type = 1\r\n"
                                 "flash_sectors=32\n"
                                 "flash_manufacturer=0x1F\n"
                                 "loader_id=Boot 7\n"
                                 "no_stack_id=1\n"
                                 "mem.fe81=0x0501\n"
                                 "mem.FF00=fail\n",
                                 &c, &err))
        << err;
    EXPECT_EQ(c.core_type, 1);
    EXPECT_EQ(c.flash_sectors, 32);
    EXPECT_EQ(c.flash_manufacturer, 0x1F);
    EXPECT_EQ(c.loader_id, "Boot 7");
    EXPECT_FALSE(c.stack_id.has_value());
    EXPECT_EQ(c.memory.at(0xFE81), 0x0501);
    EXPECT_FALSE(c.memory.at(0xFF00).has_value());
}

TEST(ModuleConfig, RefusesGarbledLines) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"flash_sectors\n", "no '='"},           {"flash_sectors=lots\n", "not a number"},
        {"flash_sectors=12x\n", "not a number"}, {"colour=blue\n", "unknown key"},
        {"mem.10000=1\n", "bad memory address"}, {"mem.ff9a=0x10000\n", "bad memory word"},
        {"flash_sectors=-1\n", "out of range"},  {"eeprom_log2=40\n", "out of range"},
    };
    for (const auto& c : cases) {
        sim::ModuleConfig config;
        std::string err;
        EXPECT_FALSE(sim::parse_module_config(c.text, &config, &err)) << c.text;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.text << " -> " << err;
    }
}

TEST(Module, StateFilesStartErasedAndPersist) {
    TempDir dir;
    simtest::write_file(dir / "m/module.conf", "flash_sectors=2\neeprom_log2=4\n");
    std::string err;
    auto m = sim::Module::open(dir / "m", &err);
    ASSERT_TRUE(m) << err;
    auto flash = m->load_flash();
    ASSERT_EQ(flash.size(), 2 * sim::kSectorWords);
    EXPECT_EQ(flash[0], 0xFFFF);
    flash[1] = 0x1234;
    ASSERT_TRUE(m->store_flash(flash, &err)) << err;
    std::string bytes = simtest::read_file(dir / "m/flash.bin");
    ASSERT_EQ(bytes.size(), 4 * sim::kSectorWords);
    EXPECT_EQ(static_cast<unsigned char>(bytes[2]), 0x34);  // little-endian words
    EXPECT_EQ(static_cast<unsigned char>(bytes[3]), 0x12);
    EXPECT_EQ(sim::Module::open(dir / "m", &err)->load_flash()[1], 0x1234);

    EXPECT_EQ(m->load_eeprom(), std::vector<uint8_t>(16, 0xFF));
    EXPECT_TRUE(m->xap_running());
    ASSERT_TRUE(m->set_xap_running(false, &err));
    EXPECT_FALSE(m->xap_running());
    EXPECT_EQ(simtest::temporaries_in(dir.path()), 0);
}

TEST(Module, MissingConfIsNoModule) {
    TempDir dir;
    std::string err;
    EXPECT_FALSE(sim::Module::open(dir / "none", &err));
    EXPECT_NE(err.find("no module"), std::string::npos);
}

TEST(Module, DefaultMemoryFollowsTheCoreType) {
    TempDir dir;
    simtest::write_file(dir / "new/module.conf", "core_type=2\n");
    simtest::write_file(dir / "old/module.conf", "core_type=1\n");
    std::string err;
    uint16_t w = 0;
    auto m = sim::Module::open(dir / "new", &err);
    ASSERT_TRUE(m->read_word(0xFF9A, &w));
    EXPECT_EQ(w, 0x4A02);
    auto old = sim::Module::open(dir / "old", &err);
    ASSERT_TRUE(old->read_word(0xFE81, &w));
    EXPECT_EQ(w, 0x0301);
    EXPECT_FALSE(old->read_word(0x10000, &w));
}

TEST(WriteFileAtomically, FailureLeavesTheOldFileAndNoTemporary) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes anywhere";
    TempDir dir;
    simtest::write_file(dir / "ro/file", "old");
    chmod((dir / "ro").c_str(), 0555);
    std::string err;
    EXPECT_FALSE(sim::write_file_atomically(dir / "ro/file", "new", 3, &err));
    EXPECT_NE(err.find("cannot write"), std::string::npos);
    chmod((dir / "ro").c_str(), 0755);
    EXPECT_EQ(simtest::read_file(dir / "ro/file"), "old");
    EXPECT_EQ(simtest::temporaries_in(dir.path()), 0);
    EXPECT_FALSE(sim::write_file_atomically(dir / "no/such/dir/file", "x", 1, &err));
}

TEST(Transport, TextsChooseThePortAndTheMutex) {
    simtest::ScopedEnv root("PARLET_MODULE_DIR", "/m");
    struct Case {
        const char* text;
        int port, mux;
        const char* module_dir;
        const char* mutex;
    } cases[] = {
        {nullptr, -1, -1, "/m/LPT1", "SPI_LPT1"},
        {"", -1, -1, "/m/LPT1", "SPI_LPT1"},
        {"SPITRANS=lpt SPIPORT=2", -1, -1, "/m/LPT2", "SPI_LPT2"},
        {"SPIPORT=2", 3, -1, "/m/LPT3", "SPI_LPT3"},
        {"SPITRANS=USB", 26, -1, "/m/USB1A", "SPI_USB1A"},
        {"spitrans=usb spiport=1a", -1, -1, "/m/USB1A", "SPI_USB1A"},
        {"SPITRANS=USB", -1, -1, "/m/USB0", "SPI_USB0"},
        {"  SPIMUTEX=mine  ", -1, 4, "/m/LPT1/mul4", "mine"},
    };
    for (const auto& c : cases) {
        sim::TransportSpec spec;
        std::string err;
        ASSERT_TRUE(sim::parse_transport(c.text, c.port, c.mux, &spec, &err))
            << (c.text ? c.text : "(null)") << ": " << err;
        EXPECT_EQ(spec.module_dir(), c.module_dir);
        EXPECT_EQ(spec.var("SPIMUTEX"), c.mutex);
    }
}

TEST(Transport, RefusesBadTexts) {
    struct Case {
        const char* text;
        int mux;
        const char* why;
    } cases[] = {
        {"xyz", -1, "Bad transport variable 'xyz'"},
        {"=1", -1, "Bad transport variable"},
        {"SPITRANS=PCI", -1, "Unknown SPI transport 'PCI'"},
        {"SPIPORT=one", -1, "Bad SPIPORT"},
        {"SPIPORT=-2", -1, "No SPI port"},
        {"", 16, "out of range"},
    };
    for (const auto& c : cases) {
        sim::TransportSpec spec;
        std::string err;
        EXPECT_FALSE(sim::parse_transport(c.text, -1, c.mux, &spec, &err)) << c.text;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.text << " -> " << err;
    }
}
