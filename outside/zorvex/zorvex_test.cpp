/*
 * Tests of the transport's C interface. The fixture points PARLET_MODULE_DIR at a fresh scratch
 * folder, so port LPT1 maps to <dir>/LPT1. It closes the transport after each test because the
 * transport state is process-wide.
 */
#include "outside/zorvex/zorvex.h"

#include <gtest/gtest.h>

#include <string>

#include "outside/zorvex/sim_module.h"
#include "outside/zorvex/testing/sim_test_support.h"

namespace {

class Zorvex : public ::testing::Test {
  protected:
    simtest::TempDir dir;
    // Declared after dir, so it is built from dir's path and restored before dir is removed.
    simtest::ScopedEnv root{"PARLET_MODULE_DIR", dir.path()};
    void TearDown() override { zorv_close(); }
    std::string last_error() {
        const char* text = nullptr;
        zorv_get_last_error(nullptr, &text);
        // A null text pointer reads as an empty string.
        return text ? text : "";
    }
};

}  // namespace

TEST_F(Zorvex, OpenRefusesABadTextWithItsReason) {
    EXPECT_EQ(zorv_open("SPITRANS=SERIAL", -1, -1), 0);
    EXPECT_NE(last_error().find("Unknown SPI transport 'SERIAL'"), std::string::npos);
    // A refused open leaves no transport, so variables read as empty.
    EXPECT_STREQ(zorv_getvar("SPITRANS"), "");
}

TEST_F(Zorvex, VariablesOfTheOpenTransport) {
    ASSERT_NE(zorv_open("SPIPORT=2 COLOUR=red", -1, -1), 0);
    EXPECT_STREQ(zorv_getvar("SPITRANS"), "LPT");
    EXPECT_STREQ(zorv_getvar("SPIMUTEX"), "SPI_LPT2");
    // A variable set as COLOUR in the text is found by its lower-case name.
    EXPECT_STREQ(zorv_getvar("colour"), "red");
    EXPECT_STREQ(zorv_getvar("NOTSET"), "");
    zorv_close();
    EXPECT_STREQ(zorv_getvar("SPITRANS"), "");
}

TEST_F(Zorvex, NoModuleMeansNoDevice) {
    ASSERT_NE(zorv_open(nullptr, -1, -1), 0);
    EXPECT_NE(zorv_xap_reset_and_stop(), 0);
    EXPECT_NE(last_error().find("No device on LPT1"), std::string::npos);
    uint32_t v = 0;
    EXPECT_NE(zorv_read_verify(0xFF9A, &v), 0);
    // With no module, the core type reads as 0.
    EXPECT_EQ(zorv_get_core_type(), 0);
}

TEST_F(Zorvex, ResetStopsAndStartsTheProcessor) {
    // mem.ff7d=fail makes reads of that one word fail while other words still read.
    simtest::write_file(dir / "LPT1/module.conf", "core_type=2\nmem.ff9a=0x1234\nmem.ff7d=fail\n");
    ASSERT_NE(zorv_open(nullptr, -1, -1), 0);
    EXPECT_EQ(zorv_xap_reset_and_stop(), 0);
    EXPECT_EQ(simtest::read_file(dir / "LPT1/xap"), "stopped\n");
    EXPECT_EQ(zorv_get_core_type(), 2);
    uint32_t v = 0xFFFFFFFF;
    EXPECT_EQ(zorv_read_verify(0xFF9A, &v), 0);
    EXPECT_EQ(v, 0x1234u);
    EXPECT_EQ(zorv_read_verify(0x0100, &v), 0);
    EXPECT_EQ(v, 0u);  // words not configured read as 0
    EXPECT_NE(zorv_read_verify(0xFF7D, &v), 0);
    EXPECT_EQ(zorv_xap_reset_and_go(), 0);
    EXPECT_EQ(simtest::read_file(dir / "LPT1/xap"), "running\n");
}

TEST_F(Zorvex, MultiplexerReachesItsDevice) {
    simtest::write_file(dir / "LPT1/mul3/module.conf", "core_type=1\n");
    // Multiplexer 3 reaches LPT1/mul3. Opening again with 2 replaces the transport, and since
    // there is no mul2 folder the core type is 0.
    ASSERT_NE(zorv_open("", -1, 3), 0);
    EXPECT_EQ(zorv_get_core_type(), 1);
    ASSERT_NE(zorv_open("", -1, 2), 0);
    EXPECT_EQ(zorv_get_core_type(), 0);
}
