// SCO over the QNT driver: the setting and frame size of a rate, the transmit
// pool's frames and lists, the receive parser of both modes, streaming against
// a scripted driver (five transmit buffers, three receive requests, a change
// of setting, stopping), and SCO looped back by the driver stand-in, byte for
// byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <numeric>
#include <vector>

#include "platform/event.h"
#include "runtime/testing/eventually.h"
#include "tools/usb_driver_standin.h"
#include "transports/usb/qnt_usb_device.h"
#include "transports/usb/testing/scripted_usb_driver.h"
#include "transports/usb/testing/usb_dirs.h"

namespace {

using namespace usb_testing;
using runtime_testing::eventually;
using Bytes = std::vector<uint8_t>;
using Request = UsbDeviceServer::Request;

TEST(SCOSettings, RateGivesSettingAndFrameSizeInBothModes) {
    struct Case {
        int rate, setting, mode1, mode2;
    } cases[] = {
        {0, 0, 0, 0},         {-5, 1, 9, 11},       {1, 1, 9, 11},        {8000, 1, 9, 11},
        {8001, 2, 17, 19},    {16000, 2, 17, 19},   {16001, 3, 25, 27},   {24000, 3, 25, 27},
        {24001, 4, 33, 35},   {32000, 4, 33, 35},   {32001, 5, 49, 51},   {48000, 5, 49, 51},
        {48001, -1, 0, 0},
    };
    for (const Case& c : cases) {
        const int s = sco_setting_for_rate(c.rate);
        EXPECT_EQ(s, c.setting) << c.rate;
        EXPECT_EQ(sco_frame_size(s, 1), c.mode1) << c.rate;
        EXPECT_EQ(sco_frame_size(s, 2), c.mode2) << c.rate;
    }
    EXPECT_EQ(sco_frame_size(1, 0), 0);
}

Bytes sco_packet(uint16_t handle, int payload, uint8_t first) {
    Bytes p = {static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
               static_cast<uint8_t>(payload)};
    for (int i = 0; i < payload; ++i)
        p.push_back(static_cast<uint8_t>(first + i));
    return p;
}

TEST(SCOBufferPool, OneConnectionFillsFramesThenLeavesAndTheRestIsZero) {
    SCOBufferPool pool;
    pool.set_frame_size(19);
    Bytes p = sco_packet(0x0123, 48, 0);
    EXPECT_EQ(pool.queue_packet(p.data(), static_cast<int>(p.size())), 48);
    EXPECT_TRUE(pool.data_queued.is_set());
    EXPECT_EQ(pool.queue_packet(p.data(), 2), 0) << "shorter than a header";
    ASSERT_EQ(pool.fill_buffer(0), 36);
    const uint8_t* b = pool.buffer(0);
    for (int f = 0; f < 3; ++f) {
        const uint8_t* frame = b + f * 19;
        EXPECT_EQ(frame[0], 0x23);
        EXPECT_EQ(frame[1], 0x01);
        EXPECT_EQ(frame[2], 16);
        EXPECT_EQ(Bytes(frame + 3, frame + 19), Bytes(p.begin() + 3 + f * 16, p.begin() + 19 + f * 16));
    }
    EXPECT_EQ(b[3 * 19 + 2], 0) << "the frame that found nothing";
    EXPECT_EQ(b[3 * 19], 0x23);
    for (int i = 4 * 19; i < 36 * 19; ++i)
        ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(pool.fill_buffer(1), 0) << "nothing queued any more";
}

TEST(SCOBufferPool, ConnectionsTakeOneFrameEachInTurn) {
    SCOBufferPool pool;
    pool.set_frame_size(11);
    Bytes a = sco_packet(0x0002, 24, 0x10), b = sco_packet(0x0001, 16, 0x80);
    pool.queue_packet(a.data(), static_cast<int>(a.size()));
    pool.queue_packet(b.data(), static_cast<int>(b.size()));
    ASSERT_EQ(pool.fill_buffer(0), 36);
    const uint8_t* buf = pool.buffer(0);
    // 1, 2, 1, 2, then 1 is empty and leaves, 2 goes on alone.
    const int keys[] = {1, 2, 1, 2, 1, 2, 2};
    const int counts[] = {8, 8, 8, 8, 0, 8, 0};
    for (int f = 0; f < 7; ++f) {
        EXPECT_EQ(buf[f * 11], keys[f]) << f;
        EXPECT_EQ(buf[f * 11 + 2], counts[f]) << f;
    }
    EXPECT_EQ(buf[7 * 11], 0);
}

TEST(SCOBufferPool, IndexesMoveBetweenFreeFilledAndInFlight) {
    SCOBufferPool pool;
    pool.set_frame_size(9);
    EXPECT_EQ(pool.take_filled(), 0) << "nothing queued: the buffer stays free";
    EXPECT_EQ(pool.first_filled(), -1);
    Bytes p = sco_packet(1, 6 * 36 * 6, 0);
    pool.queue_packet(p.data(), static_cast<int>(p.size()));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(pool.take_filled(), 36);
    EXPECT_EQ(pool.take_filled(), -1) << "no free buffer";
    EXPECT_EQ(pool.filled_list(), (std::vector<int>{0, 1, 2, 3, 4}));
    pool.mark_in_flight(0);
    pool.mark_in_flight(2);  // 1 goes to the back on the way
    EXPECT_EQ(pool.filled_list(), (std::vector<int>{3, 4, 1}));
    EXPECT_EQ(pool.in_flight_list(), (std::vector<int>{0, 2}));
    pool.mark_completed(2);
    EXPECT_EQ(pool.free_list(), (std::vector<int>{2}));
    pool.mark_completed(3);  // not in flight: nothing moves
    EXPECT_EQ(pool.free_list(), (std::vector<int>{2}));
    EXPECT_EQ(pool.first_filled(), 3);
}

std::vector<Bytes> parse(SCOReceiveParser& parser, const Bytes& data) {
    std::vector<Bytes> got;
    parser.parse(data.data(), static_cast<int>(data.size()),
                 [&](const uint8_t* p, int n) { got.emplace_back(p, p + n); });
    return got;
}

TEST(SCOReceiveParser, ModeTwoTakesEveryFrameThatDoesNotStartWithZero) {
    SCOReceiveParser parser;
    parser.reset(2, 11);
    EXPECT_TRUE(parse(parser, Bytes(11 * 36, 0)).empty());
    Bytes data(11 * 3, 0);
    Bytes first = sco_packet(0x0005, 8, 1);
    std::copy(first.begin(), first.end(), data.begin() + 11);
    data[22] = 0x05;
    data[24] = 200;  // longer than a frame: cut to the frame
    std::vector<Bytes> got = parse(parser, data);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1].size(), 11u);
}

TEST(SCOReceiveParser, ModeOnePacketSplitOverTwoBuffersComesOnceWhole) {
    SCOReceiveParser parser;
    parser.reset(1, 9);
    Bytes packet = sco_packet(0x0007, 24, 0x30);  // 27 bytes: three frames
    EXPECT_TRUE(parse(parser, Bytes(packet.begin(), packet.begin() + 10)).empty());
    Bytes second(packet.begin() + 10, packet.end());
    second.resize(second.size() + 9, 0);  // and an empty frame after it
    std::vector<Bytes> got = parse(parser, second);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], packet);
    // A packet that ends right at the end of a buffer waits for the next one.
    got = parse(parser, packet);
    EXPECT_TRUE(got.empty());
    got = parse(parser, Bytes(9, 0));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], packet);
}

// ----- streaming against a scripted driver -----

struct ScoScript {
    uint32_t capability = 2;
    int send_delay_ms = 2500;  // outlasts the second that set_sco_rate waits
    int receive_delay_ms = 60000;
    // Receives held until a command lets them go (release_at_command of
    // them, oldest first), each carrying one mode-2 packet of one byte: the
    // number of the receive, counted from 1 in the order they were asked for.
    bool held_receives = false;
    std::atomic<int> release_at_command{0};
    int receives = 0;  // the driver's thread only
    Reply operator()(const Request& r) {
        Reply reply;
        if (r.kind != platform::device_protocol::kControl)
            reply.delay_ms = 50;  // reads that find nothing
        else if (r.code == QNT_IOCTL_SCO_CAPABILITY)
            reply.output = {static_cast<uint8_t>(capability), 0, 0, 0};
        else if (r.code == QNT_IOCTL_READ_EVENTS)
            reply.delay_ms = 50;
        else if (r.code == QNT_IOCTL_SEND_SCO)
            reply.delay_ms = send_delay_ms;
        else if (r.code == QNT_IOCTL_SEND_COMMAND)
            reply.release = release_at_command.exchange(0);
        else if (r.code == QNT_IOCTL_RECEIVE_SCO && held_receives) {
            reply.delay_ms = kHeld;
            reply.output.assign(r.output_size, 0);
            if (r.output_size >= 4) {
                const uint8_t packet[] = {0x06, 0x00, 1, static_cast<uint8_t>(++receives)};
                std::copy(std::begin(packet), std::end(packet), reply.output.begin());
            }
        } else if (r.code == QNT_IOCTL_RECEIVE_SCO) {
            reply.delay_ms = receive_delay_ms;
            reply.output.assign(r.output_size, 0);
        }
        return reply;
    }
};

void ignore(const uint8_t*, int, void*) {}

class ScoStreaming : public UsbDirs {
  protected:
    void start(const char* path = "\\\\.\\qnt0") {
        driver = std::make_unique<ScriptedUsbDriver>(path, std::ref(script));
        std::string error;
        ASSERT_TRUE(driver->start(&error)) << error;
        device = std::make_unique<QNTUSBDevice>(USBDeviceSpec(path, 0));
        device->set_sco_callback(&ignore, nullptr);
        ASSERT_TRUE(device->open());
    }
    std::vector<Request> of(uint32_t code) {
        std::vector<Request> out;
        for (const Request& r : driver->requests())
            if (r.kind == platform::device_protocol::kControl && r.code == code)
                out.push_back(r);
        return out;
    }
    void TearDown() override {
        device.reset();
        driver.reset();
        UsbDirs::TearDown();
    }

    ScoScript script;
    std::unique_ptr<ScriptedUsbDriver> driver;
    std::unique_ptr<QNTUSBDevice> device;
};

TEST_F(ScoStreaming, WithoutAnScoModeNothingIsQueuedOrStarted) {
    script.capability = 0;
    start();
    EXPECT_EQ(device->sco_mode(), 0);
    Bytes p = sco_packet(1, 8, 0);
    EXPECT_EQ(device->send_sco(p.data(), static_cast<int>(p.size())), 0);
    EXPECT_FALSE(device->set_sco_rate(8000));
    EXPECT_TRUE(of(QNT_IOCTL_START_SCO_DATA).empty());
}

TEST_F(ScoStreaming, FiveTransmitBuffersInFlightThreeReceivesPostedAndStopEndsBoth) {
    start();
    // Eight transfers' worth, in packets of 48 bytes, queued before streaming
    // starts: five go at once, the rest as the first ones complete.
    Bytes sent;
    for (int i = 0; i < 8 * 36 * 8 / 48; ++i) {
        Bytes p = sco_packet(0x0001, 48, static_cast<uint8_t>(i * 48));
        sent.insert(sent.end(), p.begin() + 3, p.end());
        ASSERT_EQ(device->send_sco(p.data(), static_cast<int>(p.size())), 48);
    }
    EXPECT_FALSE(device->set_sco_rate(48001));
    ASSERT_TRUE(device->set_sco_rate(8000));
    ASSERT_EQ(of(QNT_IOCTL_START_SCO_DATA).size(), 1u);
    EXPECT_EQ(of(QNT_IOCTL_START_SCO_DATA)[0].input, Bytes{1});
    EXPECT_EQ(device->sco_frame_size(), 11);
    ASSERT_TRUE(eventually([&] { return driver->outstanding(QNT_IOCTL_RECEIVE_SCO) == 3; }));
    EXPECT_EQ(of(QNT_IOCTL_RECEIVE_SCO)[0].output_size, 11u * 36);

    // The driver sees a request a moment before the device lists it as in flight.
    ASSERT_TRUE(eventually([&] {
        return driver->outstanding(QNT_IOCTL_SEND_SCO) == 5 && device->pool().in_flight_list().size() == 5u;
    }));
    // Eight full transfers, and a ninth whose first frame finds the queue empty.
    ASSERT_TRUE(eventually([&] { return of(QNT_IOCTL_SEND_SCO).size() == 9; }));
    Bytes carried;
    for (const Request& r : of(QNT_IOCTL_SEND_SCO)) {
        ASSERT_EQ(r.input.size(), 11u * 36);
        for (size_t f = 0; f < 36; ++f) {
            const uint8_t* frame = r.input.data() + f * 11;
            if (frame[2] == 0)
                continue;
            EXPECT_EQ(frame[0], 1);
            carried.insert(carried.end(), frame + 3, frame + 3 + frame[2]);
        }
    }
    EXPECT_EQ(carried, sent);
    EXPECT_EQ(device->live_sco_threads(), 2);

    ASSERT_TRUE(device->set_sco_rate(0));
    EXPECT_EQ(of(QNT_IOCTL_START_SCO_DATA).back().input, Bytes{0});
    EXPECT_EQ(device->live_sco_threads(), 0) << "both threads ended, none let go";
}

TEST_F(ScoStreaming, ChangingTheSettingDrainsTheReceivesAndResizesThem) {
    script.receive_delay_ms = 36;
    start();
    ASSERT_TRUE(device->set_sco_rate(8000));
    ASSERT_TRUE(eventually([&] { return of(QNT_IOCTL_RECEIVE_SCO).size() >= 6; }));
    ASSERT_TRUE(device->set_sco_rate(16000));
    EXPECT_EQ(of(QNT_IOCTL_START_SCO_DATA).back().input, Bytes{2});
    EXPECT_EQ(device->sco_frame_size(), 19);
    ASSERT_TRUE(eventually([&] { return of(QNT_IOCTL_RECEIVE_SCO).back().output_size == 19u * 36; }));
    EXPECT_EQ(device->live_sco_threads(), 2);
    device->close();
    EXPECT_EQ(device->live_sco_threads(), 0);
}

// An isochronous pipe completes receives in the order they were asked for.
// Two that have completed by the time the receive thread looks are parsed in
// that order, whatever their slots: slot 0, asked for again after the first
// receive, must not overtake the older receive in slot 2.
TEST_F(ScoStreaming, ReceivesThatCompletedTogetherAreParsedInTheOrderAsked) {
    script.held_receives = true;
    start();
    struct Got {
        std::mutex mutex;
        std::vector<int> numbers;
        platform::Event in_second{platform::Event::Reset::manual};
        platform::Event go_on{platform::Event::Reset::manual};
        std::vector<int> get() {
            std::lock_guard lock(mutex);
            return numbers;
        }
    } got;
    device->set_sco_callback(
        [](const uint8_t* p, int n, void* c) {
            auto* g = static_cast<Got*>(c);
            if (n != 4)
                return;
            {
                std::lock_guard lock(g->mutex);
                g->numbers.push_back(p[3]);
            }
            // Holds the receive thread in the second packet.
            if (p[3] == 2) {
                g->in_second.set();
                g->go_on.wait(60000);
            }
        },
        &got);
    // A failed check must not leave the receive thread held.
    struct GoOn {
        platform::Event& event;
        ~GoOn() { event.set(); }
    } go_on_at_exit{got.go_on};
    // The command's answer comes after those of the receives it lets go:
    // once it is back, their completions have reached the device.
    auto release = [&](int count) {
        script.release_at_command = count;
        const Bytes reset = {0x03, 0x0C, 0x00};
        device->send_command(reset.data(), 3);
        ASSERT_TRUE(device->is_open());
    };
    ASSERT_TRUE(device->set_sco_rate(8000));
    ASSERT_TRUE(eventually([&] { return driver->outstanding(QNT_IOCTL_RECEIVE_SCO) == 3; }));
    release(1);
    // Slot 0, parsed, is asked for again: the fourth receive.
    ASSERT_TRUE(eventually([&] { return of(QNT_IOCTL_RECEIVE_SCO).size() == 4; }));
    release(1);
    ASSERT_EQ(got.in_second.wait(60000), platform::WaitResult::signaled);
    // While the thread is in the second packet, the third (slot 2) and the
    // fourth (slot 0) complete.
    release(2);
    got.go_on.set();
    ASSERT_TRUE(eventually([&] { return got.get().size() >= 4; }));
    EXPECT_EQ(got.get(), (std::vector<int>{1, 2, 3, 4}));
    device->close();
}

// ----- looped back by the driver stand-in -----

class ScoLoopBack : public UsbDirs {};

TEST_F(ScoLoopBack, PacketsComeBackByteForByte) {
    UsbDriverStandIn standin(UsbDriverStandIn::Kind::qnt, "qnt3");
    std::string error;
    ASSERT_TRUE(standin.start(&error)) << error;
    QNTUSBDevice device(USBDeviceSpec(L"\\\\.\\qnt3", 0));
    struct Got {
        std::mutex mutex;
        Bytes payload;
        std::vector<int> handles;
    } got;
    device.set_sco_callback(
        [](const uint8_t* p, int n, void* c) {
            auto* g = static_cast<Got*>(c);
            std::lock_guard lock(g->mutex);
            ASSERT_GE(n, 3);
            ASSERT_EQ(n, p[2] + 3);
            g->handles.push_back(p[0] | p[1] << 8);
            g->payload.insert(g->payload.end(), p + 3, p + n);
        },
        &got);
    ASSERT_TRUE(device.open());
    ASSERT_EQ(device.sco_mode(), 2);
    ASSERT_TRUE(device.set_sco_rate(16000));
    Bytes sent;
    for (int i = 0; i < 200; ++i) {
        Bytes p = sco_packet(0x0006, 48, static_cast<uint8_t>(i * 7));
        sent.insert(sent.end(), p.begin() + 3, p.end());
        device.send_sco(p.data(), static_cast<int>(p.size()));
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(got.mutex);
        return got.payload.size() >= sent.size();
    }));
    device.close();
    std::lock_guard lock(got.mutex);
    EXPECT_EQ(got.payload, sent);
    for (int h : got.handles)
        EXPECT_EQ(h, 6);
}

}  // namespace
