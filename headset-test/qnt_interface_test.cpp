/*
 * Tests TQNTInterface against a fake library whose entries record each open, close and key read as
 * a line of text and answer with static values that the test sets. A TCommForm with a fixed clock
 * collects the log lines. Each test checks both the recorded calls and the form's lines, so
 * argument order and log wording are checked together.
 */
#include "headset-test/qnt_interface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "headset-test/comm_form.h"
#include "tools/testing/offscreen_app.h"

namespace {

// A library that records its calls and answers as told.
struct FakeLibrary {
    // These are static so that the plain function pointers in the table can reach them. SetUp
    // resets them because they outlive each test.
    static inline std::vector<std::string> calls;
    static inline uint32_t next_handle = 7;
    static inline int status = 1;

    static uint32_t Open103(int transport, const char* device, int rate, int timeout) {
        calls.push_back("103 " + std::to_string(transport) + " " + device + " " +
                        std::to_string(rate) + " " + std::to_string(timeout));
        return next_handle;
    }
    static uint32_t Open104(int port, int device, int reserved) {
        calls.push_back("104 " + std::to_string(port) + " " + std::to_string(device) + " " +
                        std::to_string(reserved));
        return next_handle;
    }
    static int Close47(uint32_t handle) {
        calls.push_back("47 " + std::to_string(handle));
        // Closing handle 0 returns -1, which lets a test show that Disconnect passes the library's
        // status through unchanged.
        return handle ? 1 : -1;
    }
    static int Pio30(uint32_t, uint16_t* mask, uint16_t* value) {
        *mask = 0xFFFF;
        *value = 0xFEFF;
        return status;
    }
    static int Pskey111(uint32_t, uint16_t key, int store, uint16_t length, uint16_t* buffer,
                        uint16_t* out) {
        calls.push_back("111 " + std::to_string(key) + " " + std::to_string(store) + " " +
                        std::to_string(length));
        buffer[0] = 0x12;
        *out = 1;
        return status;
    }
    static int Bdaddr112(uint32_t, uint32_t* lap, uint8_t* uap, uint16_t* nap) {
        *lap = 0x00A1B2;
        *uap = 0x5B;
        *nap = 0x0002;
        return status;
    }
    static const VarnelCalls& Calls() {
        // last_open_error keeps its null default, so ConnectError stays empty in these tests.
        static const VarnelCalls c{Open103, Open104, Close47, Pio30, Pskey111, Bdaddr112};
        return c;
    }
};

class QntInterface : public OffscreenTest {
  protected:
    void SetUp() override {
        offscreen_app();
        FakeLibrary::calls.clear();
        FakeLibrary::next_handle = 7;
        FakeLibrary::status = 1;
        form.FLogOnlyIfShown = false;
        form.clock = [] { return QTime(12, 0, 0, 0); };
    }
    QStringList Lines() {
        QStringList lines;
        for (int i = 0; i < form.LineCount(); ++i)
            lines << form.Line(i).mid(12);  // without the time stamp
        return lines;
    }
    TCommForm form;
    // Declared after form, so the form already exists when qnt is built and is destroyed after it.
    TQNTInterface qnt{&form, FakeLibrary::Calls()};
};

}  // namespace

TEST_F(QntInterface, ConnectOverVxspOpensCom1With38400And2000) {
    EXPECT_EQ(qnt.FTransport, 1);
    EXPECT_EQ(qnt.FUSBDevice, "\\\\.\\BTWUSB-0");
    EXPECT_EQ(qnt.Connect(), 1);
    // These come from the defaults alone: transport 1, port 1, rate 38400 and timeout 2000.
    EXPECT_EQ(FakeLibrary::calls, (std::vector<std::string>{"103 1 COM1 38400 2000"}));
    EXPECT_EQ(Lines(), QStringList{"QNT (): connect VXSP, port : COM1 handle :7"});
}

TEST_F(QntInterface, ConnectWhileConnectedClosesFirst) {
    ASSERT_EQ(qnt.SetTransport(0), 1);
    ASSERT_EQ(qnt.Connect(), 1);
    FakeLibrary::next_handle = 0;  // the new open fails
    EXPECT_EQ(qnt.Connect(), 0);
    EXPECT_EQ(qnt.FHandle, 0u);
    // The second Connect closes handle 7 before opening again. The failed open then leaves FHandle
    // at 0 and returns 0.
    EXPECT_EQ(FakeLibrary::calls, (std::vector<std::string>{"104 1 0 0", "47 7", "104 1 0 0"}));
    EXPECT_EQ(Lines(), (QStringList{"QNT (): Setting transport device : 0",
                                    "QNT (): connect SPI, port : LPT1 handle :7",
                                    "QNT (): Disconnecting handle :7, result :1",
                                    "QNT (): connect SPI, port : LPT1 handle :0"}));
}

TEST_F(QntInterface, DisconnectWithoutALinkClosesHandle0AndReturnsItsStatus) {
    EXPECT_EQ(qnt.Disconnect(), -1);
    EXPECT_EQ(FakeLibrary::calls, std::vector<std::string>{"47 0"});
    EXPECT_EQ(Lines(), QStringList{"QNT (): Disconnecting handle :0, result :-1"});
}

TEST_F(QntInterface, TransportAndDeviceStayWhileALinkIsUp) {
    ASSERT_EQ(qnt.SetTransport(2), 1);
    ASSERT_EQ(qnt.SetUSBDevice("\\\\.\\QNT0"), 1);
    ASSERT_EQ(qnt.Connect(), 1);
    EXPECT_EQ(qnt.SetTransport(1), 0);
    EXPECT_EQ(qnt.SetUSBDevice("\\\\.\\QNT1"), 0);
    EXPECT_EQ(qnt.FTransport, 2);
    EXPECT_EQ(qnt.FUSBDevice, "\\\\.\\QNT0");
    // mid(3) skips the lines from the two setters and the connect.
    EXPECT_EQ(Lines().mid(3), (QStringList{"QNT (): link up, do NOT change the transport device",
                                           "QNT (): link up, do NOT change the USB device"}));
    // Set directly, because SetTransport refuses while the link is up.
    qnt.FTransport = 9;
    EXPECT_EQ(qnt.Connect(), 3);  // the old link is closed first
    EXPECT_EQ(Lines().last(), "QNT (): ERROR! Unsupported transport layer selected!");
}

TEST_F(QntInterface, UsbNamesPassUnchangedAndAreCutTo51Characters) {
    qnt.SetTransport(2);
    const QString percent = "\\\\.\\QNT%s%d%n";
    qnt.SetUSBDevice(percent);
    qnt.Connect();
    // The % signs arrive unchanged, which shows the name is copied as data and never used as a
    // format string.
    EXPECT_EQ(FakeLibrary::calls.back(), "103 2 \\\\.\\QNT%s%d%n 38400 2000");
    EXPECT_EQ(Lines().last(), "QNT (): connect USB, port : \\\\.\\QNT%s%d%n handle :7");
    qnt.Disconnect();
    qnt.SetUSBDevice(QString(60, 'x'));
    qnt.Connect();
    // Sixty one-byte characters are cut to the 51 that fit the name buffer.
    EXPECT_EQ(FakeLibrary::calls.back(), "103 2 " + std::string(51, 'x') + " 38400 2000");
}

TEST_F(QntInterface, ReadLines) {
    qnt.Connect();
    uint16_t mask = 0, value = 0, length = 254, buffer[255] = {};
    uint32_t lap = 0;
    uint8_t uap = 0;
    uint16_t nap = 0;
    FakeLibrary::status = 2;
    EXPECT_EQ(qnt.ReadPIO(&mask, &value), 2);
    EXPECT_EQ(qnt.ReadPSKey(0x029C, &length, buffer), 2);
    EXPECT_EQ(length, 1);
    // 0x029C appears as 668 in the record, read from store 7 with the asked 254 words. The fake
    // writes back a length of 1.
    EXPECT_EQ(FakeLibrary::calls.back(), "111 668 7 254");
    EXPECT_EQ(qnt.ReadBDAddress(&lap, &uap, &nap), 2);
    // The pskey line shows the asked length FE, not the returned 1. Each read returns the fake's
    // status 2 unchanged.
    EXPECT_EQ(Lines().mid(1), (QStringList{"QNT (): Reading PIO FEFF, Mask FFFF, result 2",
                                           "QNT (): Reading pskey 029C, length FE, result 2",
                                           "QNT (): Got BDAddress : 00025B00A1B2, result 2"}));
}
