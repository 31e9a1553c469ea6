// The USB transport over a device double and over the QNT device on a
// scripted driver: channels 5, 6 and 7 go to the device's three sends, others
// through the tunnel (shortened where the control endpoint needs it), what
// the device receives is delivered on its channel, and its status reaches the
// status sink.
#include "transports/usb/usb_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/testing/eventually.h"
#include "transports/core/testing/recording_sinks.h"
#include "transports/usb/btw_usb_device.h"
#include "transports/usb/qnt_usb_device.h"
#include "transports/usb/testing/scripted_usb_driver.h"
#include "transports/usb/testing/usb_dirs.h"
#include "transports/usb/usb_device_name.h"
#include "transports/usb/usb_transport_config.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Records the sends; the test calls the callbacks it registered.
class DeviceDouble : public USBDevice {
  public:
    DeviceDouble() : USBDevice(USBDeviceSpec("\\\\.\\qnt9", 0)) {}
    bool open() override { return opened = true; }
    void close() override { opened = false; }
    bool is_open() override { return opened; }
    // Any multiple of 64 is unsuitable (64, 128, ...); the tunnel fragment sizes the first test
    // expects are shaped around this.
    bool length_unsuitable(int length) override { return length % 64 == 0; }
    int send_command(const uint8_t* p, int n) override { return record('C', p, n); }
    int send_acl(const uint8_t* p, int n) override { return record('A', p, n); }
    int send_sco(const uint8_t* p, int n) override { return record('S', p, n); }
    void set_event_callback(ReceiveFunction f, void* c) override { callbacks[0] = {f, c}; }
    void set_acl_callback(ReceiveFunction f, void* c) override { callbacks[1] = {f, c}; }
    void set_sco_callback(ReceiveFunction f, void* c) override { callbacks[2] = {f, c}; }
    bool set_sco_rate(int rate) override { return rate == 8000; }

    // Keeps each send as its kind letter, 'C', 'A' or 'S', with a copy of its bytes, and reports
    // all n bytes as sent.
    int record(char kind, const uint8_t* p, int n) {
        sent.push_back({kind, Bytes(p, p + n)});
        return n;
    }
    // Calls the callback the transport registered in slot which (0 for events, 1 for ACL, 2 for
    // SCO) with the bytes and the context it gave; the transport must have registered it first.
    void receive(int which, const Bytes& b) {
        callbacks[which].first(b.data(), static_cast<int>(b.size()), callbacks[which].second);
    }

    // Whether a reader would read now (asked once; a shut gate is not waited on).
    bool reader_may_read() {
        // asked counts the predicate's calls: it is false on the first call and true on every
        // later one.
        int asked = 0;
        return wait_for_room([&] { return asked++ > 0; });
    }

    bool opened = false;
    std::vector<std::pair<char, Bytes>> sent;
    std::pair<ReceiveFunction, void*> callbacks[3] = {};
};

// Builds a Pdu on channel over bytes, with the size narrowed to uint32_t.
Pdu packet(int channel, const Bytes& bytes) {
    return Pdu(static_cast<PduChannel>(channel), bytes.data(), static_cast<uint32_t>(bytes.size()));
}

TEST(USBTransport, ChannelsGoToTheirSendsAndOthersThroughTheTunnel) {
    RecordingSinks sinks;
    USBTransportConfig config(USBDeviceSpec("\\\\.\\qnt9", 0), true);
    auto* device = new DeviceDouble;
    USBTransport transport(&config, device, sinks.sinks());
    // The double was made with new and the test never releases it: the one reference counted is
    // the transport's.
    EXPECT_EQ(device->refcount, 1);
    EXPECT_STREQ(transport.name(), "USBTransport");
    EXPECT_FALSE(transport.wait_ready(0));
    ASSERT_TRUE(transport.open());
    EXPECT_TRUE(transport.wait_ready(0));
    // Channels 5, 6 and 7 are recorded in order as the first three sends, 'C', 'A' and 'S'.
    transport.send(packet(5, {0x03, 0x0C, 0x00}));
    transport.send(packet(6, {0x01, 0x20, 0x01, 0x00, 0x42}));
    transport.send(packet(7, {0x01, 0x00, 0x01, 0x42}));
    // 60 bytes on channel 2: a 64-byte fragment would not do, so 59 + 1.
    Bytes chip(60);
    for (size_t i = 0; i < chip.size(); ++i)
        chip[i] = static_cast<uint8_t>(i);
    transport.send_and_wait(packet(2, chip), 1000);
    ASSERT_EQ(device->sent.size(), 5u);
    EXPECT_EQ(device->sent[0], (std::pair<char, Bytes>{'C', {0x03, 0x0C, 0x00}}));
    EXPECT_EQ(device->sent[1].first, 'A');
    EXPECT_EQ(device->sent[2].first, 'S');
    // The first fragment is 63 bytes: 0x00 0xFC, then a length byte of 60 that counts the 0x42
    // after it and 59 data bytes; sending all 60 would have made 64.
    Bytes first = {0x00, 0xFC, 60, 0x42};
    first.insert(first.end(), chip.begin(), chip.begin() + 59);
    EXPECT_EQ(device->sent[3], (std::pair<char, Bytes>{'C', first}));
    // The last fragment carries the remaining byte, chip[59] = 59, behind a length of 2 and 0x82
    // in place of 0x42.
    EXPECT_EQ(device->sent[4], (std::pair<char, Bytes>{'C', {0x00, 0xFC, 0x02, 0x82, 59}}));
    // Channel 5 is a device channel, so the double's rule applies and 64 bytes are refused.
    EXPECT_TRUE(transport.length_unsuitable(packet(5, Bytes(64))));
    EXPECT_FALSE(transport.length_unsuitable(packet(2, Bytes(64)))) << "not a device channel";
    EXPECT_TRUE(transport.set_sco_rate(8000));

    // Received packets on their channels; a tunnel event is unwrapped.
    device->receive(0, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
    device->receive(1, {0x01, 0x20, 0x01, 0x00, 0x42});
    device->receive(2, {0x01, 0x00, 0x01, 0x42});
    // A tunnel event, starting 0xFF, on the event callback: it is handed up on channel 2 with only
    // its last two bytes.
    device->receive(0, {0xFF, 0x03, 0xC2, 0xAB, 0xCD});
    // Calls the status callback the transport set on the device, as the device itself would; code
    // 5 then reaches the status sink alone.
    device->status_function(5, device->status_context);
    std::vector<ReceivedPacket> got = sinks.take_packets();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].channel, 5);
    EXPECT_EQ(got[1].channel, 6);
    EXPECT_EQ(got[2].channel, 7);
    EXPECT_EQ(got[3], (ReceivedPacket{2, {0xAB, 0xCD}}));
    EXPECT_EQ(sinks.take_codes(), std::vector<int>{5});
    transport.close();
    EXPECT_FALSE(transport.wait_ready(0));
}

TEST(USBTransport, WithoutADeviceNothingHappens) {
    RecordingSinks sinks;
    // com1 names no USB device, yet create_transport still returns a transport; every call on it
    // below fails or does nothing.
    USBTransportConfig config(USBDeviceSpec(L"\\\\.\\com1", 0), true);
    std::unique_ptr<Transport> transport(config.create_transport(sinks.sinks()));
    ASSERT_NE(transport, nullptr);
    EXPECT_FALSE(transport->open());
    EXPECT_FALSE(transport->wait_ready(0));
    transport->send(packet(5, {0x03, 0x0C, 0x00}));
    // With no device open, 64 bytes on channel 5 are not refused.
    EXPECT_FALSE(transport->length_unsuitable(packet(5, Bytes(64))));
    EXPECT_FALSE(transport->set_sco_rate(8000));
    transport->close();
}

class USBTransportOverQnt : public usb_testing::UsbDirs {};

TEST_F(USBTransportOverQnt, TunnelFragmentsAreShortenedToTheControlPacketSize) {
    // The control device-descriptor request gets 18 bytes whose byte 7, the control endpoint's
    // maximum packet size in a USB device descriptor, is 64; send-command requests complete at
    // once and every other request after 50 ms.
    usb_testing::ScriptedUsbDriver driver("\\\\.\\qnt0", [](const UsbDeviceServer::Request& r) {
        usb_testing::Reply reply;
        if (r.code == QNT_IOCTL_DEVICE_DESCRIPTOR &&
            r.kind == platform::device_protocol::kControl) {
            reply.output.assign(18, 0);
            reply.output[7] = 64;
        } else if (r.code != QNT_IOCTL_SEND_COMMAND ||
                   r.kind != platform::device_protocol::kControl) {
            reply.delay_ms = 50;  // reads that find nothing
        }
        return reply;
    });
    std::string error;
    ASSERT_TRUE(driver.start(&error)) << error;
    RecordingSinks sinks;
    USBTransportConfig config(USBDeviceSpec(L"\\\\.\\qnt0", 0), true);
    std::unique_ptr<Transport> transport(config.create_transport(sinks.sinks()));
    ASSERT_TRUE(transport->open());
    // 124 bytes: a fragment of 128 would be a multiple of 64.
    transport->send(packet(2, Bytes(124, 0x11)));
    transport->send(packet(2, Bytes(10, 0x22)));
    std::vector<Bytes> commands;
    // Keeps only control send-command requests, in the order the driver saw them; reads and the
    // descriptor request are left out.
    for (const auto& r : driver.requests()) {
        if (r.kind == platform::device_protocol::kControl && r.code == QNT_IOCTL_SEND_COMMAND)
            commands.push_back(r.input);
    }
    // The 124 bytes go as 123 + 1: a 127-byte command, then a 5-byte one with 0x82. The 10 bytes
    // fit whole in one 14-byte command with 0xC2.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].size(), 127u);
    EXPECT_EQ(commands[0][3], 0x42) << "first, not last";
    EXPECT_EQ(commands[1], (Bytes{0x00, 0xFC, 0x02, 0x82, 0x11}));
    EXPECT_EQ(commands[2].size(), 14u);
    EXPECT_EQ(commands[2][3], 0xC2);
    transport->close();
    EXPECT_TRUE(sinks.take_codes().empty());
}

// A driver that answers one ACL write "pending" and fails it 30 ms later:
// the packet, and the controller's credit for it, are lost. The transport's
// owner is told (code 5) and later packets reach no driver, so nobody waits
// for a credit that cannot come.
TEST_F(USBTransportOverQnt, AnAclWriteThatFailsAfterGoingPendingIsReported) {
    namespace proto = platform::device_protocol;
    // The same script runs against a QNT and a BTW device path, each with its own driver, sinks
    // and transport.
    for (const char* path : {"\\\\.\\qnt1", "\\\\.\\btwusb-1"}) {
        SCOPED_TRACE(path);
        std::atomic<int> acl_writes{0};
        usb_testing::ScriptedUsbDriver driver(path, [&](const UsbDeviceServer::Request& r) {
            usb_testing::Reply reply;
            const bool control = r.kind == proto::kControl;
            // An ACL write is either a plain write or a control request with BTW_IOCTL_SEND_ACL.
            // The second one, counted across both forms, fails with kErrorGenFailure after 30 ms.
            if (r.kind == proto::kWrite || (control && r.code == BTW_IOCTL_SEND_ACL)) {
                if (++acl_writes == 2) {
                    reply.status = platform::kErrorGenFailure;
                    reply.delay_ms = 30;
                }
            } else if (r.kind == proto::kRead ||
                       (control &&
                        (r.code == QNT_IOCTL_READ_EVENTS || r.code == BTW_IOCTL_READ_EVENTS ||
                         r.code == BTW_IOCTL_READ_ACL || r.code == BTW_IOCTL_READ_SCO))) {
                reply.delay_ms = 5;  // reads that find nothing
            }
            return reply;
        });
        std::string error;
        ASSERT_TRUE(driver.start(&error)) << error;
        RecordingSinks sinks;
        USBTransportConfig config(USBDeviceSpec(path, 0), false);
        std::unique_ptr<Transport> transport(config.create_transport(sinks.sinks()));
        ASSERT_TRUE(transport->open());
        const Bytes acl = {0x01, 0x20, 0x01, 0x00, 0x77};
        transport->send(packet(PDU_CHANNEL_ACL, acl));
        EXPECT_TRUE(sinks.take_codes().empty());
        transport->send(packet(PDU_CHANNEL_ACL, acl));
        // After the second, failing write the sink holds exactly one code, and the transport is no
        // longer ready.
        EXPECT_EQ(sinks.take_codes(), std::vector<int>{TRANSPORT_STATUS_DEVICE_SHUT_DOWN});
        EXPECT_FALSE(transport->wait_ready(0));
        transport->send(packet(PDU_CHANNEL_ACL, acl));
        // The third send never reached the driver: the count stays at the two writes made before
        // the failure.
        EXPECT_EQ(acl_writes.load(), 2);
        transport->close();
        EXPECT_TRUE(sinks.take_codes().empty()) << "reported once";
    }
}

// Takes packets up to a bound, as the router's receive queue does.
class BoundedSinks : public RecordingSinks {
  public:
    // There is room while fewer packets than limit have been taken. held only grows, so raising
    // limit is the only way to make room again.
    bool has_room() override { return held < limit; }
    void receive(int channel, const uint8_t* data, int length) override {
        ++held;
        RecordingSinks::receive(channel, data, length);
    }
    std::atomic<int> held{0};
    std::atomic<int> limit{2};
};

TEST(USBTransport, TheDevicesReadersReadOnlyWhileTheUpperLayerHasRoom) {
    BoundedSinks sinks;
    USBTransportConfig config(USBDeviceSpec("\\\\.\\qnt9", 0), false);
    auto* device = new DeviceDouble;
    USBTransport transport(&config, device, sinks.sinks());
    ASSERT_TRUE(transport.open());
    // With limit 2 there is room before any packet and after the first (held 1), and none after
    // the second (held 2); raising limit to 3 opens the gate again.
    EXPECT_TRUE(device->reader_may_read());
    device->receive(0, {0x0E, 0x00});
    EXPECT_TRUE(device->reader_may_read());
    device->receive(1, {0x01, 0x20, 0x00, 0x00});
    EXPECT_FALSE(device->reader_may_read()) << "the sink is full";
    sinks.limit = 3;
    EXPECT_TRUE(device->reader_may_read());
    transport.close();
}

}  // namespace
