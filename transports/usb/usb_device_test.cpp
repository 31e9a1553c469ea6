// The two USB devices against a scripted driver: the requests at open and
// their order, the readers (the BTW drain, packets cut from the streams, the
// QNT recovery requests and the 16-byte event retry), the control packet size,
// a dead device, and the BTW device mutex between processes.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/device_names.h"
#include "platform/testing/short_answer_limit.h"
#include "runtime/testing/eventually.h"
#include "runtime/testing/fake_clock.h"
#include "runtime/testing/holder_process.h"
#include "runtime/testing/other_user.h"
#include "transports/usb/btw_usb_device.h"
#include "transports/usb/qnt_usb_device.h"
#include "transports/usb/testing/scripted_usb_driver.h"
#include "transports/usb/testing/usb_dirs.h"

namespace {

using namespace usb_testing;
using runtime_testing::eventually;
using Bytes = std::vector<uint8_t>;
using Request = UsbDeviceServer::Request;
namespace proto = platform::device_protocol;

// What the callbacks of a device received.
struct Received {
    static void event(const uint8_t* p, int n, void* c) { static_cast<Received*>(c)->add(0, p, n); }
    static void acl(const uint8_t* p, int n, void* c) { static_cast<Received*>(c)->add(1, p, n); }
    static void sco(const uint8_t* p, int n, void* c) { static_cast<Received*>(c)->add(2, p, n); }
    static int status(int code, void* c) {
        auto* r = static_cast<Received*>(c);
        std::lock_guard g(r->mutex);
        r->codes.push_back(code);
        return 0;
    }
    void add(int kind, const uint8_t* p, int n) {
        std::lock_guard g(mutex);
        packets[kind].emplace_back(p, p + n);
    }
    std::vector<Bytes> get(int kind) {
        std::lock_guard g(mutex);
        return packets[kind];
    }
    std::vector<int> status_codes() {
        std::lock_guard g(mutex);
        return codes;
    }
    void attach(USBDevice& d) {
        d.set_event_callback(&Received::event, this);
        d.set_acl_callback(&Received::acl, this);
        d.set_sco_callback(&Received::sco, this);
        d.status_function = &Received::status;
        d.status_context = this;
    }

    std::mutex mutex;
    std::vector<Bytes> packets[3];
    std::vector<int> codes;
};

std::vector<uint32_t> codes_of(const std::vector<Request>& requests) {
    std::vector<uint32_t> codes;
    for (const Request& r : requests)
        codes.push_back(r.kind == proto::kControl ? r.code : 0xF0000000u | r.kind);
    return codes;
}
constexpr uint32_t kReadFile = 0xF0000000u | proto::kRead;
constexpr uint32_t kWriteFile = 0xF0000000u | proto::kWrite;

size_t index_of(const std::vector<uint32_t>& codes, uint32_t code, size_t from = 0) {
    auto it = std::find(codes.begin() + static_cast<long>(from), codes.end(), code);
    return static_cast<size_t>(it - codes.begin());
}

class UsbDevices : public UsbDirs {};

// ----- choosing the class -----

TEST(CreateUsbDevice, TheClassFollowsFromThePath) {
    struct Case {
        const char* path;
        char kind;  // 'B', 'Q' or 0
    } cases[] = {
        {"\\\\.\\btwusb-2", 'B'},
        {"\\\\.\\BTWUSB-2", 'B'},
        {"\\\\.\\qnt0", 'Q'},
        {"\\\\.\\Qnt5", 'Q'},
        {"\\\\?\\usb#vid_0000", 'Q'},
        {"\\\\?\\btw#1", 'B'},
        {"\\\\.\\COM1", 0},
        {"COM1", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        USBDeviceSpec spec(c.path, 7);
        std::unique_ptr<USBDevice> d(create_usb_device(c.path, &spec));
        std::wstring wide(c.path, c.path + strlen(c.path));
        USBDeviceSpec wide_spec(wide.c_str(), 0);
        std::unique_ptr<USBDevice> w(wide_spec.open());
        char kind = d == nullptr ? 0 : dynamic_cast<BTWUSBDevice*>(d.get()) != nullptr ? 'B' : 'Q';
        char wkind = w == nullptr ? 0 : dynamic_cast<BTWUSBDevice*>(w.get()) != nullptr ? 'B' : 'Q';
        EXPECT_EQ(kind, c.kind) << c.path;
        EXPECT_EQ(wkind, c.kind) << c.path;
        if (d) {
            EXPECT_STREQ(d->name.narrow(), c.path);
            EXPECT_EQ(d->option, 7);
        }
    }
    // Both forms held: the narrow one decides.
    USBDeviceSpec both("\\\\.\\qnt0", L"\\\\.\\btwusb-0", 0);
    std::unique_ptr<USBDevice> d(both.open());
    EXPECT_NE(dynamic_cast<QNTUSBDevice*>(d.get()), nullptr);
    USBDeviceSpec none(static_cast<const char*>(nullptr), 0);
    EXPECT_EQ(none.open(), nullptr);
}

// ----- cutting streams into packets -----

TEST(UsbPacketCutter, PacketsComeWholeWhereverTheStreamIsSplit) {
    struct Case {
        UsbStream stream;
        Bytes bytes;
        std::vector<int> lengths;
    } cases[] = {
        {UsbStream::event,
         {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00, 0x05, 0x00, 0x0F, 0x01, 0x00},
         {6, 2, 3}},
        {UsbStream::acl,
         {0x01, 0x20, 0x02, 0x00, 0xAA, 0xBB, 0x01, 0x20, 0x00, 0x00, 0x02, 0x10, 0x01, 0x00, 0xCC},
         {6, 4, 5}},
        {UsbStream::sco, {0x01, 0x00, 0x02, 0x11, 0x22, 0x01, 0x00, 0x00}, {5, 3}},
    };
    for (const Case& c : cases) {
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            Bytes buffer(512);
            UsbPacketCutter cutter(c.stream, buffer.data(), static_cast<int>(buffer.size()), 64);
            std::vector<Bytes> pieces = {Bytes(c.bytes.begin(), c.bytes.begin() + cut),
                                         Bytes(c.bytes.begin() + cut, c.bytes.end())};
            size_t next = 0;
            std::vector<Bytes> got;
            cutter.run(
                [&](uint8_t* dest, int max) {
                    if (next == pieces.size())
                        return 0;
                    Bytes& p = pieces[next++];
                    EXPECT_LE(p.size(), static_cast<size_t>(max));
                    std::copy(p.begin(), p.end(), dest);
                    return static_cast<int>(p.size());
                },
                [&] { return next == pieces.size() && got.size() == c.lengths.size(); },
                [&](const uint8_t* p, int n) { got.emplace_back(p, p + n); });
            ASSERT_EQ(got.size(), c.lengths.size()) << "cut at " << cut;
            Bytes joined;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(static_cast<int>(got[i].size()), c.lengths[i]);
                joined.insert(joined.end(), got[i].begin(), got[i].end());
            }
            EXPECT_EQ(joined, c.bytes);
        }
    }
}

TEST(UsbPacketCutter, AnAclLengthOf0x8000OrMoreIsReadInFull) {
    Bytes packet = {0x01, 0x20, 0x00, 0x90};
    packet.resize(4 + 0x9000, 0x5A);
    Bytes buffer(2 * 65556);
    UsbPacketCutter cutter(UsbStream::acl, buffer.data(), static_cast<int>(buffer.size()), 65556);
    size_t at = 0;
    int delivered = 0;
    cutter.run(
        [&](uint8_t* dest, int max) {
            const size_t n = std::min<size_t>({static_cast<size_t>(max), packet.size() - at, 1000});
            std::copy_n(packet.begin() + static_cast<long>(at), n, dest);
            at += n;
            return static_cast<int>(n);
        },
        [&] { return delivered > 0; },
        [&](const uint8_t* p, int n) {
            EXPECT_EQ(Bytes(p, p + n), packet);
            ++delivered;
        });
    EXPECT_EQ(delivered, 1);
}

// A driver thread that can be stopped where it stands and let go again.
struct Stall {
    void hold() {
        std::unique_lock g(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(g, [&] { return !stalled; });
    }
    void stop() {
        std::lock_guard g(mutex);
        stalled = true;
        arrived = 0;
    }
    void go() {
        std::lock_guard g(mutex);
        stalled = false;
        changed.notify_all();
    }
    // True once a request has reached the stalled driver.
    bool reached() {
        std::lock_guard g(mutex);
        return stalled && arrived > 0;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool stalled = false;
    int arrived = 0;
};

// ----- the BTW device -----

// A BTW driver whose streams hold old data until the first empty read, then
// deliver what the feeds get.
struct BtwScript {
    Feed streams[3];  // events, ACL, SCO
    std::atomic<bool> drained[3] = {false, false, false};
    std::atomic<bool> reads_fail{false};  // a driver whose device went away
    std::atomic<int> failed_reads{0};
    std::atomic<bool> fail_next_read[3] = {false, false, false};  // once, per stream
    Stall stall;
    Reply operator()(const Request& r) {
        stall.hold();
        int s = r.code == BTW_IOCTL_READ_EVENTS ? 0
                : r.code == BTW_IOCTL_READ_ACL  ? 1
                : r.code == BTW_IOCTL_READ_SCO  ? 2
                                                : -1;
        if (s < 0)
            return Reply{};
        if (reads_fail || fail_next_read[s].exchange(false)) {
            ++failed_reads;
            return Reply{platform::kErrorDeviceNotConnected, {}, -1};
        }
        Reply reply = streams[s].next(r.output_size, 5);
        if (reply.output.empty())
            drained[s] = true;
        return reply;
    }
};

TEST_F(UsbDevices, BtwOpensFourHandlesStartsTheDriverAndDrainsBeforeAnySend) {
    BtwScript script;
    // Old data in every stream, delivered to nobody.
    script.streams[0].add({0x0E, 0x01, 0x00});
    script.streams[1].add({0x01, 0x20, 0x01, 0x00, 0x99});
    script.streams[2].add({0x01, 0x00, 0x01, 0x77});
    ScriptedUsbDriver driver("\\\\.\\btwusb-0", std::ref(script));
    std::string error;
    ASSERT_TRUE(driver.start(&error)) << error;

    USBDeviceSpec spec(L"\\\\.\\BTWUSB-0", 0);  // the same device, whatever the case
    BTWUSBDevice device(spec);
    Received received;
    received.attach(device);
    ASSERT_TRUE(device.open());
    EXPECT_TRUE(device.is_open());
    const Bytes reset = {0x03, 0x0C, 0x00};
    EXPECT_EQ(device.send_command(reset.data(), 3), 0);

    std::vector<UsbDeviceServer::Handle> handles = driver.opened();
    ASSERT_EQ(handles.size(), 4u);
    // Control (read), ACL and SCO (read and write), command (write); all blocking.
    const uint32_t R = platform::kDeviceRead, W = platform::kDeviceWrite;
    const uint32_t access[] = {R, R | W, R | W, W};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(handles[i].access, access[i]) << i;
        EXPECT_FALSE(handles[i].overlapped);
    }
    std::vector<Request> requests = driver.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].code, BTW_IOCTL_START);
    EXPECT_EQ(requests[0].handle, handles[0].id);
    std::vector<uint32_t> codes = codes_of(requests);
    const size_t send = index_of(codes, BTW_IOCTL_SEND_COMMAND);
    ASSERT_LT(send, codes.size());
    EXPECT_EQ(requests[send].input, reset);
    EXPECT_EQ(requests[send].handle, handles[3].id);
    // Every reader had read its stream empty before the command went.
    for (auto [code, handle, size] : {std::tuple{BTW_IOCTL_READ_EVENTS, handles[0].id, 276u},
                                      std::tuple{BTW_IOCTL_READ_ACL, handles[1].id, 65556u},
                                      std::tuple{BTW_IOCTL_READ_SCO, handles[2].id, 65556u}}) {
        const size_t first = index_of(codes, code);
        ASSERT_LT(first, send) << std::hex << code;
        const size_t second = index_of(codes, code, first + 1);
        EXPECT_LT(second, send) << std::hex << code;
        EXPECT_EQ(requests[first].handle, handle);
        EXPECT_EQ(requests[first].output_size, size);
        EXPECT_EQ(requests[first].input, (Bytes{100, 0, 0, 0}));
    }
    // New data is cut into packets: an event in two pieces, two ACL packets in one.
    script.streams[0].add({0x0E, 0x04, 0x01});
    script.streams[0].add({0x03, 0x0C, 0x00});
    script.streams[1].add({0x01, 0x20, 0x01, 0x00, 0xAA, 0x01, 0x20, 0x02, 0x00, 0xBB, 0xCC});
    script.streams[2].add({0x01, 0x00, 0x02, 0x10, 0x20});
    ASSERT_TRUE(eventually([&] {
        return received.get(0).size() == 1 && received.get(1).size() == 2 &&
               received.get(2).size() == 1;
    }));
    EXPECT_EQ(received.get(0)[0], (Bytes{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    EXPECT_EQ(received.get(1)[0], (Bytes{0x01, 0x20, 0x01, 0x00, 0xAA}));
    EXPECT_EQ(received.get(1)[1], (Bytes{0x01, 0x20, 0x02, 0x00, 0xBB, 0xCC}));
    EXPECT_EQ(received.get(2)[0], (Bytes{0x01, 0x00, 0x02, 0x10, 0x20}));

    const Bytes acl = {0x01, 0x20, 0x01, 0x00, 0x42};
    device.send_acl(acl.data(), 5);
    device.send_sco(acl.data(), 4);
    device.close();
    EXPECT_FALSE(device.is_open());
    codes = codes_of(driver.requests());
    requests = driver.requests();
    const size_t acl_send = index_of(codes, BTW_IOCTL_SEND_ACL);
    ASSERT_LT(acl_send, codes.size());
    EXPECT_EQ(requests[acl_send].handle, handles[1].id);
    const size_t sco_send = index_of(codes, BTW_IOCTL_SEND_SCO);
    ASSERT_LT(sco_send, codes.size());
    EXPECT_EQ(requests[sco_send].handle, handles[2].id);
    const size_t stop = index_of(codes, BTW_IOCTL_STOP);
    ASSERT_LT(stop, codes.size());
    EXPECT_EQ(requests[stop].handle, handles[0].id);
    EXPECT_TRUE(received.status_codes().empty());
}

// A read that fails while a reader drains says nothing of what the stream
// still holds: the reader asks again, and no send goes before its stream was
// read empty; the old data reaches nobody.
TEST_F(UsbDevices, BtwDrainReadThatFailsIsAskedAgainBeforeAnySend) {
    for (int failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        BtwScript script;
        script.streams[0].add({0x0E, 0x01, 0x00});
        script.streams[1].add({0x01, 0x20, 0x01, 0x00, 0x99});
        script.streams[2].add({0x01, 0x00, 0x01, 0x77});
        script.fail_next_read[failing] = true;
        ScriptedUsbDriver driver("\\\\.\\btwusb-6", std::ref(script));
        std::string error;
        ASSERT_TRUE(driver.start(&error)) << error;
        BTWUSBDevice device(USBDeviceSpec(L"\\\\.\\btwusb-6", 0));
        Received received;
        received.attach(device);
        ASSERT_TRUE(device.open());
        const Bytes reset = {0x03, 0x0C, 0x00};
        device.send_command(reset.data(), 3);
        EXPECT_TRUE(script.drained[failing]) << "the command went before the stream was empty";
        std::vector<uint32_t> codes = codes_of(driver.requests());
        const size_t send = index_of(codes, BTW_IOCTL_SEND_COMMAND);
        ASSERT_LT(send, codes.size());
        // The failed read, the old data, the empty read: all before the command.
        const uint32_t code =
            std::array{BTW_IOCTL_READ_EVENTS, BTW_IOCTL_READ_ACL, BTW_IOCTL_READ_SCO}[failing];
        const size_t first = index_of(codes, code);
        const size_t second = index_of(codes, code, first + 1);
        EXPECT_LT(index_of(codes, code, second + 1), send);
        // New data only is delivered.
        const Bytes fresh[3] = {
            {0x0E, 0x01, 0x05}, {0x01, 0x20, 0x01, 0x00, 0x55}, {0x01, 0x00, 0x01, 0x66}};
        for (int i = 0; i < 3; ++i)
            script.streams[i].add(fresh[i]);
        ASSERT_TRUE(eventually([&] {
            return !received.get(0).empty() && !received.get(1).empty() && !received.get(2).empty();
        }));
        device.close();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(received.get(i), std::vector<Bytes>{fresh[i]}) << i;
        EXPECT_TRUE(received.status_codes().empty());
    }
}

TEST_F(UsbDevices, BtwSendsOnAClosedDeviceGoNowhere) {
    BTWUSBDevice device(USBDeviceSpec("\\\\.\\btwusb-0", 0));
    const Bytes reset = {0x03, 0x0C, 0x00};
    EXPECT_EQ(device.send_command(reset.data(), 3), 0);
    EXPECT_FALSE(device.open());  // no driver serves it
    device.close();
}

TEST_F(UsbDevices, BtwCloseEndsReadersBlockedInTheDriver) {
    // Reads that would wait far longer than any grace time.
    ScriptedUsbDriver driver("\\\\.\\btwusb-1", [](const Request& r) {
        Reply reply;
        if (r.code == BTW_IOCTL_READ_EVENTS || r.code == BTW_IOCTL_READ_ACL ||
            r.code == BTW_IOCTL_READ_SCO)
            reply.delay_ms = 60000;
        return reply;
    });
    std::string error;
    ASSERT_TRUE(driver.start(&error)) << error;
    BTWUSBDevice device(USBDeviceSpec(L"\\\\.\\btwusb-1", 0));
    ASSERT_TRUE(device.open());
    ASSERT_TRUE(eventually([&] { return driver.requests().size() >= 4; }));
    device.close();  // returns: closing the handles ends the blocked reads
    EXPECT_FALSE(device.is_open());
    // And it opens again.
    ASSERT_TRUE(device.open());
    device.close();
}

TEST_F(UsbDevices, BtwDeviceHeldByAnotherProcessDoesNotOpen) {
    BtwScript script;
    ScriptedUsbDriver driver("\\\\.\\btwusb-3", std::ref(script));
    std::string error;
    ASSERT_TRUE(driver.start(&error)) << error;
    runtime_testing::HolderProcess other(USB_DEVICE_HOLDER, "\\\\.\\btwusb-3");
    ASSERT_EQ(other.Say("open"), "opened");
    BTWUSBDevice device(USBDeviceSpec(L"\\\\.\\btwusb-3", 0));
    EXPECT_FALSE(device.open());
    EXPECT_EQ(driver.opened().size(), 4u) << "no handle of ours was opened";
    device.close();
    ASSERT_EQ(other.Say("close"), "closed");
    EXPECT_TRUE(device.open());
    EXPECT_EQ(other.Say("open"), "failed");
    device.close();
    other.Quit();
}

// ----- the QNT device -----

// A QNT driver: SCO capability, a device descriptor, and event and ACL feeds.
struct QntScript {
    Feed events, acl;
    uint8_t max_packet0 = 64;
    uint32_t capability = 2;
    bool descriptor_fails = false;
    bool refuse_64 = false;                 // event reads other than 16 bytes: invalid parameter
    bool commands_fail = false;             // a send refused at once
    std::atomic<int> command_delay_ms{-1};  // -1: commands done at once
    std::atomic<int> sco_setting{-1};       // from START_SCO_DATA
    // Stalls the driver's thread, as a stand-in stopped with Ctrl-Z would.
    Stall stall;
    Reply operator()(const Request& r) {
        stall.hold();
        Reply reply;
        if (r.kind == proto::kRead)
            return acl.next(r.output_size);
        if (r.kind == proto::kWrite)
            return reply;
        switch (r.code) {
            case QNT_IOCTL_SCO_CAPABILITY:
                reply.output = {static_cast<uint8_t>(capability), 0, 0, 0};
                break;
            case QNT_IOCTL_DEVICE_DESCRIPTOR:
                if (descriptor_fails) {
                    reply.status = platform::kErrorGenFailure;
                } else {
                    reply.output.assign(18, 0);
                    reply.output[7] = max_packet0;
                }
                break;
            case QNT_IOCTL_READ_EVENTS:
                if (refuse_64 && r.output_size != 16) {
                    reply.status = platform::kErrorInvalidParameter;
                    return reply;
                }
                return events.next(r.output_size);
            case QNT_IOCTL_SEND_COMMAND:
                if (commands_fail)
                    reply.status = platform::kErrorGenFailure;
                reply.delay_ms = command_delay_ms;
                break;
            case QNT_IOCTL_START_SCO_DATA:
                sco_setting = r.input.empty() ? -1 : r.input[0];
                break;
            case QNT_IOCTL_RECEIVE_SCO:
                // Like the driver: no isochronous transfer before a setting.
                if (sco_setting < 1)
                    reply.status = platform::kErrorInvalidParameter;
                else
                    reply.delay_ms = 36;
                break;
            default:
                break;
        }
        return reply;
    }
};

struct QntRig {
    explicit QntRig(const char* path = "\\\\.\\qnt0")
        : driver(path, std::ref(script)), device(USBDeviceSpec(path, 0)) {
        received.attach(device);
    }
    bool start() {
        std::string error;
        EXPECT_TRUE(driver.start(&error)) << error;
        return device.open();
    }
    std::vector<uint32_t> event_side() {
        std::vector<uint32_t> codes;
        for (const Request& r : driver.requests()) {
            if (r.kind == proto::kControl &&
                (r.code == QNT_IOCTL_READ_EVENTS || r.code == QNT_IOCTL_EVENT_RECOVERY))
                codes.push_back(r.code);
        }
        return codes;
    }

    QntScript script;
    ScriptedUsbDriver driver;
    Received received;
    QNTUSBDevice device;
};

TEST_F(UsbDevices, QntOpensOneOverlappedHandleAndAsksCapabilityThenDescriptor) {
    QntRig rig;
    ASSERT_TRUE(rig.start());
    std::vector<UsbDeviceServer::Handle> handles = rig.driver.opened();
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles[0].access, platform::kDeviceRead | platform::kDeviceWrite);
    EXPECT_TRUE(handles[0].overlapped);
    ASSERT_TRUE(eventually([&] {
        std::vector<uint32_t> c = codes_of(rig.driver.requests());
        return index_of(c, kReadFile) < c.size() && index_of(c, QNT_IOCTL_READ_EVENTS) < c.size();
    }));
    std::vector<Request> requests = rig.driver.requests();
    std::vector<uint32_t> codes = codes_of(requests);
    EXPECT_EQ(codes[0], QNT_IOCTL_SCO_CAPABILITY);
    EXPECT_EQ(requests[0].output_size, 4u);
    const size_t descriptor = index_of(codes, QNT_IOCTL_DEVICE_DESCRIPTOR);
    ASSERT_LT(descriptor, codes.size());
    EXPECT_EQ(requests[descriptor].output_size, 18u);
    EXPECT_EQ(requests[index_of(codes, QNT_IOCTL_READ_EVENTS)].output_size, 64u);
    EXPECT_EQ(requests[index_of(codes, kReadFile)].output_size, 64u);
    EXPECT_EQ(rig.device.sco_mode(), 2);
    EXPECT_EQ(rig.device.control_packet_size(), 64);

    // Sends go as they are: a command by request, ACL data by a write.
    const Bytes reset = {0x03, 0x0C, 0x00};
    const Bytes acl = {0x01, 0x20, 0x01, 0x00, 0x42};
    EXPECT_EQ(rig.device.send_command(reset.data(), 3), 0);
    EXPECT_EQ(rig.device.send_acl(acl.data(), 5), 5);
    requests = rig.driver.requests();
    codes = codes_of(requests);
    EXPECT_EQ(requests[index_of(codes, QNT_IOCTL_SEND_COMMAND)].input, reset);
    EXPECT_EQ(requests[index_of(codes, kWriteFile)].input, acl);

    // The readers deliver packets cut from 64-byte reads.
    rig.script.events.add({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
    Bytes big = {0x01, 0x20, 0xC8, 0x00};
    for (int i = 0; i < 200; ++i)
        big.push_back(static_cast<uint8_t>(i));
    rig.script.acl.add(big);
    ASSERT_TRUE(eventually(
        [&] { return rig.received.get(0).size() == 1 && rig.received.get(1).size() == 1; }));
    EXPECT_EQ(rig.received.get(1)[0], big);
    rig.device.close();
    EXPECT_FALSE(rig.device.is_open());
    EXPECT_TRUE(rig.received.status_codes().empty());
}

TEST_F(UsbDevices, QntAsksForRecoveryBeforeTheReadAfterAnEmptyOneOnly) {
    QntRig rig;
    ASSERT_TRUE(rig.start());
    // The first read finds nothing (the feed is empty and answers after a while).
    ASSERT_TRUE(eventually([&] { return rig.event_side().size() >= 3; }));
    rig.script.events.add({0x0E, 0x01, 0x00});
    rig.script.events.add({0x0E, 0x01, 0x01});
    ASSERT_TRUE(eventually([&] { return rig.received.get(0).size() == 2; }));
    rig.device.close();
    std::vector<uint32_t> codes = rig.event_side();
    // Walk the reads: each one after an empty read is preceded by 0x220030,
    // each one after a good read is not.
    ASSERT_EQ(codes[0], QNT_IOCTL_READ_EVENTS);
    EXPECT_EQ(codes[1], QNT_IOCTL_EVENT_RECOVERY);
    EXPECT_EQ(codes[2], QNT_IOCTL_READ_EVENTS);
    // Two good reads in a row somewhere: no recovery between them.
    bool good_then_read = false;
    for (size_t i = 0; i + 2 < codes.size(); ++i) {
        if (codes[i] == QNT_IOCTL_EVENT_RECOVERY && codes[i + 1] == QNT_IOCTL_READ_EVENTS &&
            codes[i + 2] == QNT_IOCTL_READ_EVENTS)
            good_then_read = true;
        if (codes[i] == QNT_IOCTL_EVENT_RECOVERY) {
            EXPECT_EQ(codes[i + 1], QNT_IOCTL_READ_EVENTS);
        }
    }
    EXPECT_TRUE(good_then_read) << "a read right after a good one";
}

// A stand-in on a busy machine may not run for a second or more: one that
// takes the handle, or answers the first request, that late is still served.
TEST_F(UsbDevices, AStandInThatAnswersLateIsNotTakenForDead) {
    // Longer than a second, the most a live stand-in was once given.
    constexpr int kLateMs = 1500;
    struct LateDriver : ScriptedUsbDriver {
        using ScriptedUsbDriver::ScriptedUsbDriver;
        // The server thread calls accept_handle: it ends before this part goes.
        ~LateDriver() override { stop(); }
        uint32_t accept_handle(const Handle& h) override {
            if (late_hello)
                platform::sleep_milliseconds(kLateMs);  // the stand-in's thread, not the test's
            return ScriptedUsbDriver::accept_handle(h);
        }
        bool late_hello = false;
    };
    for (bool late_hello : {true, false}) {
        SCOPED_TRACE(late_hello ? "late hello" : "late first request");
        QntScript script;
        LateDriver driver("\\\\.\\qnt7", [&](const Request& r) {
            if (!late_hello && r.code == QNT_IOCTL_SCO_CAPABILITY)
                platform::sleep_milliseconds(kLateMs);
            return script(r);
        });
        driver.late_hello = late_hello;
        std::string error;
        ASSERT_TRUE(driver.start(&error)) << error;
        QNTUSBDevice device(USBDeviceSpec("\\\\.\\qnt7", 0));
        Received received;
        received.attach(device);
        ASSERT_TRUE(device.open());
        script.events.add({0x0E, 0x01, 0x00});
        ASSERT_TRUE(eventually([&] { return received.get(0).size() == 1; }));
        EXPECT_EQ(device.sco_mode(), 2);
        device.close();
        EXPECT_TRUE(received.status_codes().empty());
    }
}

TEST_F(UsbDevices, QntEventReadRefusedFor64BytesIsAskedFor16) {
    QntRig rig;
    rig.script.refuse_64 = true;
    Bytes event = {0x0F, 0x12};
    for (int i = 0; i < 18; ++i)
        event.push_back(static_cast<uint8_t>(0x40 + i));
    rig.script.events.add(event);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(eventually([&] { return rig.received.get(0).size() == 1; }));
    rig.device.close();
    EXPECT_EQ(rig.received.get(0)[0], event);
    std::vector<uint32_t> sizes;
    for (const Request& r : rig.driver.requests()) {
        if (r.kind == proto::kControl && r.code == QNT_IOCTL_READ_EVENTS)
            sizes.push_back(r.output_size);
    }
    ASSERT_GE(sizes.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(sizes[i], i % 2 ? 16u : 64u) << i;
}

TEST_F(UsbDevices, QntLengthUnsuitableFollowsTheControlPacketSize) {
    QntRig rig;
    EXPECT_FALSE(rig.device.length_unsuitable(64)) << "before the descriptor is read";
    ASSERT_TRUE(rig.start());
    for (auto [length, unsuitable] :
         {std::pair{0, true}, {63, false}, {64, true}, {65, false}, {128, true}})
        EXPECT_EQ(rig.device.length_unsuitable(length), unsuitable) << length;
    rig.device.close();

    QntRig failing("\\\\.\\qnt1");
    failing.script.descriptor_fails = true;
    ASSERT_TRUE(failing.start());
    EXPECT_EQ(failing.device.control_packet_size(), 0);
    EXPECT_FALSE(failing.device.length_unsuitable(64));
    failing.device.close();
}

TEST_F(UsbDevices, QntFailedSendReportsStatus5OnceAndClosesTheDevice) {
    QntRig rig;
    rig.script.commands_fail = true;
    ASSERT_TRUE(rig.start());
    const Bytes reset = {0x03, 0x0C, 0x00};
    EXPECT_EQ(rig.device.send_command(reset.data(), 3), 0);
    EXPECT_EQ(rig.received.status_codes(), std::vector<int>{5});
    EXPECT_FALSE(rig.device.is_open());
    EXPECT_EQ(rig.device.send_command(reset.data(), 3), 0);
    rig.device.close();  // collects the readers, which saw the stop
    EXPECT_EQ(rig.received.status_codes(), std::vector<int>{5});
}

TEST_F(UsbDevices, QntDeviceWhoseDriverGoesAwayShutsDownWithStatus5) {
    QntRig rig;
    ASSERT_TRUE(rig.start());
    rig.driver.unplug();
    ASSERT_TRUE(eventually([&] { return !rig.received.status_codes().empty(); }));
    EXPECT_TRUE(eventually([&] { return !rig.device.is_open(); }));
    rig.device.close();
    EXPECT_EQ(rig.received.status_codes(), std::vector<int>{5});
}

TEST_F(UsbDevices, OpenableTellsWhetherADeviceOpensExclusively) {
    QntRig rig;
    EXPECT_FALSE(device_openable(DeviceName(L"\\\\.\\qnt0"))) << "no driver yet";
    std::string error;
    ASSERT_TRUE(rig.driver.start(&error)) << error;
    EXPECT_TRUE(device_openable(DeviceName(L"\\\\.\\qnt0")));
    EXPECT_TRUE(device_openable(DeviceName("\\\\.\\QNT0")));
    EXPECT_EQ(rig.driver.opened().size(), 2u);
    EXPECT_TRUE(rig.driver.requests().empty()) << "a trial open asks nothing";
    rig.driver.refuse = platform::kErrorAccessDenied;  // held by someone
    EXPECT_FALSE(device_openable(DeviceName(L"\\\\.\\qnt0")));
}

// ----- sends from many threads, stand-ins that stop answering, gone drivers -----

// Lets a stalled driver go whatever the test's end, so that it can stop.
struct GoOnExit {
    Stall& stall;
    ~GoOnExit() { stall.go(); }
};

TEST_F(UsbDevices, QntCommandsSentFromManyThreadsAllComplete) {
    QntRig rig;
    rig.script.command_delay_ms = 0;  // pending, then done at the driver's next turn
    ASSERT_TRUE(rig.start());
    constexpr int kThreads = 4, kEach = 50;
    std::atomic<int> done{0};
    std::vector<std::thread> senders;
    const Bytes reset = {0x03, 0x0C, 0x00};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                rig.device.send_command(reset.data(), 3);
                ++done;
            }
        });
    }
    const bool all = eventually([&] { return done == kThreads * kEach; }, 20000);
    // A sender left waiting is freed by close, so the threads can be joined.
    rig.device.close();
    for (std::thread& t : senders)
        t.join();
    EXPECT_TRUE(all) << done << " of " << kThreads * kEach << " sends returned";
    int sent = 0;
    for (const Request& r : rig.driver.requests())
        sent += r.kind == proto::kControl && r.code == QNT_IOCTL_SEND_COMMAND;
    EXPECT_EQ(sent, kThreads * kEach);
    EXPECT_TRUE(rig.received.status_codes().empty());
}

// On a handle the caller keeps open nothing is aborted by closing it: the
// stop event alone must free every sender.
TEST_F(UsbDevices, QntCloseFreesSendersWaitingForTheDriver) {
    QntScript script;
    script.command_delay_ms = 60000;  // never in this test's time
    ScriptedUsbDriver driver("\\\\.\\qnt8", std::ref(script));
    std::string error;
    ASSERT_TRUE(driver.start(&error)) << error;
    const platform::DeviceHandle mine = platform::open_device(
        std::string("\\\\.\\qnt8"), platform::kDeviceRead | platform::kDeviceWrite, true);
    ASSERT_NE(mine, platform::kInvalidDevice);
    {
        QNTUSBDevice device(USBDeviceSpec("\\\\.\\qnt8", mine));
        ASSERT_TRUE(device.open());
        const Bytes reset = {0x03, 0x0C, 0x00};
        std::atomic<int> done{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; ++t)
            senders.emplace_back([&] {
                device.send_command(reset.data(), 3);
                ++done;
            });
        ASSERT_TRUE(eventually([&] { return driver.outstanding(QNT_IOCTL_SEND_COMMAND) >= 1; }));
        device.close();
        const bool freed = eventually([&] { return done == 3; });
        // Closing the handle ends what still waits, so the threads can be joined.
        if (!freed)
            platform::close_device(mine);
        for (std::thread& t : senders)
            t.join();
        EXPECT_TRUE(freed) << done << " of 3 senders freed by close";
    }
    platform::close_device(mine);
}

// Quitting sends a reset and closes; a driver that stops answering must not
// hold either up, and the device it served is reported gone.
TEST_F(UsbDevices, AStandInThatStopsAnsweringHoldsNoSendOrCloseForEver) {
    // Short enough for the waits below, long enough for a busy machine's open.
    platform_testing::ShortAnswerLimit limit(3000);
    for (const char* path : {"\\\\.\\qnt4", "\\\\.\\btwusb-4"}) {
        SCOPED_TRACE(path);
        const bool qnt = path[4] == 'q';
        QntScript qnt_script;
        BtwScript btw_script;
        Stall& stall = qnt ? qnt_script.stall : btw_script.stall;
        ScriptedUsbDriver driver(path, qnt ? ScriptedUsbDriver::Script(std::ref(qnt_script))
                                           : ScriptedUsbDriver::Script(std::ref(btw_script)));
        GoOnExit go{stall};
        std::string error;
        ASSERT_TRUE(driver.start(&error)) << error;
        USBDeviceSpec spec(path, 0);
        std::unique_ptr<USBDevice> device(spec.open());
        Received received;
        received.attach(*device);
        ASSERT_TRUE(device->open());
        if (!qnt) {
            ASSERT_TRUE(eventually([&] {
                return btw_script.drained[0] && btw_script.drained[1] && btw_script.drained[2];
            }));
        }
        stall.stop();
        ASSERT_TRUE(eventually([&] { return stall.reached(); })) << "the readers ask on";
        std::atomic<bool> quit{false};
        std::thread quitting([&] {
            const Bytes reset = {0x03, 0x0C, 0x00};
            device->send_command(reset.data(), 3);
            device->close();
            quit = true;
        });
        const bool returned = eventually([&] { return quit.load(); }, 10000);
        stall.go();
        quitting.join();
        EXPECT_TRUE(returned) << "send and close waited for the stopped driver";
        // The send that found it stopped failed: the device is reported gone.
        EXPECT_EQ(received.status_codes(), std::vector<int>{5});
        EXPECT_FALSE(device->is_open());
    }
}

// A device is freed only after every thread its close let go has returned:
// close keeps its grace time, the destructor waits for what is left. In each
// case a reader does not end within the grace time: held in its event callback
// (either device), or waiting for a read that the stopped stand-in never takes
// up (on the device's own handle, or on a caller's, where close cancels it).
TEST_F(UsbDevices, ADeviceIsFreedOnlyAfterTheThreadsItsCloseLetGo) {
    struct Hold {
        static void event(const uint8_t*, int, void* c) {
            auto* h = static_cast<Hold*>(c);
            h->inside.set();
            h->release.wait(runtime_testing::kHangBoundMs);
        }
        platform::Event inside{platform::Event::Reset::manual};
        platform::Event release{platform::Event::Reset::manual};
    };
    struct Case {
        const char* path;
        bool held_in_callback;  // else held by a stopped stand-in
        bool callers_handle;
    } cases[] = {
        {"\\\\.\\qnt9", true, false},
        {"\\\\.\\btwusb-9", true, false},
        {"\\\\.\\qnt9", false, false},
        {"\\\\.\\qnt9", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) +
                     (c.held_in_callback ? ", in its callback" : ", in a read") +
                     (c.callers_handle ? ", caller's handle" : ""));
        const bool qnt = c.path[4] == 'q';
        QntScript qnt_script;
        BtwScript btw_script;
        Stall& stall = qnt ? qnt_script.stall : btw_script.stall;
        ScriptedUsbDriver driver(c.path, qnt ? ScriptedUsbDriver::Script(std::ref(qnt_script))
                                             : ScriptedUsbDriver::Script(std::ref(btw_script)));
        GoOnExit go{stall};
        std::string error;
        ASSERT_TRUE(driver.start(&error)) << error;
        platform::DeviceHandle mine = 0;
        if (c.callers_handle) {
            mine = platform::open_device(std::string(c.path),
                                         platform::kDeviceRead | platform::kDeviceWrite, true);
            ASSERT_NE(mine, platform::kInvalidDevice);
        }
        // Before the device: a reader that outlives a failed assertion still reaches them.
        Received received;
        Hold hold;
        USBDeviceSpec spec(c.path, mine);
        std::unique_ptr<USBDevice> device(spec.open());
        received.attach(*device);
        device->set_event_callback(&Hold::event, &hold);
        ASSERT_TRUE(device->open());
        if (c.held_in_callback) {
            const Bytes event = {0x0E, 0x01, 0x00};
            if (qnt) {
                qnt_script.events.add(event);
            } else {
                ASSERT_TRUE(eventually([&] { return btw_script.drained[0].load(); }));
                btw_script.streams[0].add(event);
            }
            ASSERT_TRUE(eventually([&] { return hold.inside.is_set(); }));
        } else {
            stall.stop();
            ASSERT_TRUE(eventually([&] { return stall.reached(); }));
        }
        std::atomic<bool> closed{false};
        std::atomic<bool> destroyed{false};
        std::thread owner([&] {
            device->close();
            closed = true;
            device.reset();
            destroyed = true;
        });
        EXPECT_TRUE(eventually([&] { return closed.load(); })) << "close waited past its grace";
        if (c.held_in_callback) {
            // The reader runs on: the device must wait for it, not be gone.
            EXPECT_TRUE(eventually([&] { return destroyed || device_threads_awaited() > 0; }));
            EXPECT_FALSE(destroyed) << "freed while a reader it let go still ran";
            hold.release.set();
        } else {
            // Closing the handle, or cancelling the read on the caller's,
            // ends the read; the answer that comes later finds nobody.
            EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
            stall.go();
        }
        owner.join();
        EXPECT_TRUE(destroyed);
        EXPECT_EQ(device_threads_awaited(), 0);
        EXPECT_TRUE(received.status_codes().empty()) << "our own close is no failure";
        if (c.callers_handle)
            platform::close_device(mine);
    }
}

// A stand-in that misbehaves on cue, for either device: reads find nothing
// (pending, then empty) until the reads hang (taken up, never finished); the
// next ACL write after fail_acl_write is set goes pending and fails 30 ms
// later.
struct Misbehaving {
    std::atomic<bool> hang_reads{false};
    std::atomic<bool> fail_acl_write{false};
    Reply operator()(const Request& r) {
        Reply reply;
        const bool control = r.kind == proto::kControl;
        const bool read =
            r.kind == proto::kRead ||
            (control && (r.code == BTW_IOCTL_READ_EVENTS || r.code == BTW_IOCTL_READ_ACL ||
                         r.code == BTW_IOCTL_READ_SCO || r.code == QNT_IOCTL_READ_EVENTS));
        if (read) {
            reply.delay_ms = hang_reads ? 60000 : 5;
            return reply;
        }
        const bool acl_write = r.kind == proto::kWrite || (control && r.code == BTW_IOCTL_SEND_ACL);
        if (acl_write && fail_acl_write.exchange(false)) {
            reply.status = platform::kErrorGenFailure;
            reply.delay_ms = 30;
        }
        return reply;
    }
};

size_t acl_writes(const std::vector<Request>& requests) {
    size_t n = 0;
    for (const Request& r : requests)
        n += r.kind == proto::kWrite || (r.kind == proto::kControl && r.code == BTW_IOCTL_SEND_ACL);
    return n;
}

// A device opened on a Misbehaving stand-in at path, with what it reports
// kept.
struct OnMisbehaving {
    explicit OnMisbehaving(const char* path) : path(path), driver(path, std::ref(script)) {}
    // Starts the stand-in and opens the device on it.
    ::testing::AssertionResult open() {
        std::string error;
        if (!driver.start(&error))
            return ::testing::AssertionFailure() << error;
        USBDeviceSpec spec(path, 0);
        device.reset(spec.open());
        if (!device)
            return ::testing::AssertionFailure() << "no device for " << path;
        received.attach(*device);
        if (!device->open())
            return ::testing::AssertionFailure() << "the device did not open";
        return ::testing::AssertionSuccess();
    }

    const char* path;
    Misbehaving script;
    ScriptedUsbDriver driver;
    std::unique_ptr<USBDevice> device;
    Received received;
};

// An ACL write that the driver fails after it went pending loses its packet
// and the controller's credit for it: the device says so and shuts down, as
// when a write fails at once, rather than taking later packets that nothing
// will answer.
TEST_F(UsbDevices, AnAclWriteThatFailsAfterGoingPendingShutsTheDeviceDown) {
    for (const char* path : {"\\\\.\\qnt9", "\\\\.\\btwusb-8"}) {
        SCOPED_TRACE(path);
        OnMisbehaving on(path);
        ASSERT_TRUE(on.open());
        const Bytes acl = {0x01, 0x20, 0x01, 0x00, 0x77};
        on.device->send_acl(acl.data(), 5);
        EXPECT_TRUE(on.received.status_codes().empty());
        on.script.fail_acl_write = true;
        EXPECT_EQ(on.device->send_acl(acl.data(), 5), 0);
        EXPECT_EQ(on.received.status_codes(), std::vector<int>{5});
        EXPECT_FALSE(on.device->is_open());
        // Nothing more reaches the driver.
        EXPECT_EQ(on.device->send_acl(acl.data(), 5), 0);
        EXPECT_EQ(acl_writes(on.driver.requests()), 2u);
        on.device->close();
        EXPECT_EQ(on.received.status_codes(), std::vector<int>{5}) << "reported once";
    }
}

// A stand-in that takes reads up and never finishes them, its connection
// left open: the readers' waits end, and the device is reported gone.
TEST_F(UsbDevices, ReadsTheStandInTookUpAndNeverFinishesEndInTheFailureReport) {
    // Short enough for the waits below, long enough for a busy machine's open.
    platform_testing::ShortAnswerLimit limit(3000);
    for (const char* path : {"\\\\.\\qnt10", "\\\\.\\btwusb-9"}) {
        SCOPED_TRACE(path);
        OnMisbehaving on(path);
        ASSERT_TRUE(on.open());
        ASSERT_TRUE(eventually([&] { return on.driver.requests().size() >= 8; }));
        on.script.hang_reads = true;
        EXPECT_TRUE(eventually([&] { return !on.received.status_codes().empty(); }, 10000))
            << "the readers wait for ever";
        EXPECT_EQ(on.received.status_codes(), std::vector<int>{5});
        EXPECT_TRUE(eventually([&] { return !on.device->is_open(); }));
        on.device->close();
        EXPECT_EQ(on.received.status_codes(), std::vector<int>{5});
    }
}

// A BTW driver whose device went away fails every request at once.
TEST_F(UsbDevices, BtwDeviceWhoseDriverFailsEveryReadIsReportedGone) {
    runtime_testing::FakeClock clock;
    BtwScript script;
    ScriptedUsbDriver driver("\\\\.\\btwusb-5", std::ref(script));
    std::string error;
    ASSERT_TRUE(driver.start(&error)) << error;
    BTWUSBDevice device(USBDeviceSpec(L"\\\\.\\btwusb-5", 0));
    Received received;
    received.attach(device);
    ASSERT_TRUE(device.open());
    ASSERT_TRUE(
        eventually([&] { return script.drained[0] && script.drained[1] && script.drained[2]; }));
    script.reads_fail = true;
    // Every reader asks again, at a bounded pace, and nothing is reported
    // before the failures have lasted the readers' forced-end time.
    ASSERT_TRUE(eventually([&] { return script.failed_reads >= 9; }));
    clock.advance(static_cast<int>(BTW_READER_GRACE_MS));
    ASSERT_TRUE(eventually([&] { return script.failed_reads >= 15; }));
    EXPECT_TRUE(received.status_codes().empty());
    clock.advance(1);
    ASSERT_TRUE(eventually([&] { return !received.status_codes().empty(); }));
    EXPECT_EQ(received.status_codes(), std::vector<int>{5});
    EXPECT_TRUE(eventually([&] { return !device.is_open(); }));
    // Later sends go nowhere.
    const Bytes reset = {0x03, 0x0C, 0x00};
    EXPECT_EQ(device.send_command(reset.data(), 3), 0);
    device.close();
    EXPECT_EQ(index_of(codes_of(driver.requests()), BTW_IOCTL_SEND_COMMAND),
              driver.requests().size());
    EXPECT_EQ(received.status_codes(), std::vector<int>{5}) << "reported once";
}

// Opened, closed and opened again: SCO starts as on the first opening.
TEST_F(UsbDevices, QntScoRateSetAfterAReopenTakes) {
    QntRig rig;
    ASSERT_TRUE(rig.start());
    rig.device.close();
    ASSERT_TRUE(rig.device.open());
    rig.device.set_sco_callback(&Received::sco, &rig.received);
    EXPECT_TRUE(rig.device.set_sco_rate(8000));
    EXPECT_TRUE(rig.device.is_open());
    EXPECT_TRUE(rig.received.status_codes().empty());
    // No receive went to the driver before the setting did.
    std::vector<uint32_t> codes = codes_of(rig.driver.requests());
    const size_t start = index_of(codes, QNT_IOCTL_START_SCO_DATA);
    EXPECT_LT(start, codes.size());
    EXPECT_GE(index_of(codes, QNT_IOCTL_RECEIVE_SCO), start);
    rig.device.close();
    EXPECT_FALSE(rig.device.set_sco_rate(8000)) << "a closed device streams nothing";
}

// Requests still out on a handle the caller opened must not complete into a
// device that is gone (AddressSanitizer sees it when they do).
TEST_F(UsbDevices, QntOnACallersHandleLeavesNothingOutstandingWhenDestroyed) {
    QntScript script;
    ScriptedUsbDriver driver("\\\\.\\qnt6", std::ref(script));
    std::string error;
    ASSERT_TRUE(driver.start(&error)) << error;
    const platform::DeviceHandle mine = platform::open_device(
        std::string("\\\\.\\qnt6"), platform::kDeviceRead | platform::kDeviceWrite, true);
    ASSERT_NE(mine, platform::kInvalidDevice);
    for (int round = 0; round < 3; ++round) {
        {
            QNTUSBDevice device(USBDeviceSpec("\\\\.\\qnt6", mine));
            ASSERT_TRUE(device.open());
            // Both readers wait in the driver (an empty feed answers later).
            ASSERT_TRUE(eventually([&] { return driver.outstanding(QNT_IOCTL_READ_EVENTS) >= 1; }));
        }
        // The answers come after the device went.
        ASSERT_TRUE(eventually([&] { return driver.outstanding(QNT_IOCTL_READ_EVENTS) == 0; }));
    }
    const Bytes reset = {0x03, 0x0C, 0x00};
    platform::Event done(platform::Event::Reset::manual);
    platform::Overlapped ov(&done);
    uint32_t n = 0;
    EXPECT_TRUE(platform::device_io_control(mine, QNT_IOCTL_SEND_COMMAND, reset.data(), 3, nullptr,
                                            0, &n, &ov) ||
                platform::last_error() == platform::kErrorIoPending)
        << "the caller's handle still works";
    EXPECT_TRUE(platform::get_overlapped_result(mine, &ov, &n, true));
    platform::close_device(mine);
}

// The upper layer is full: no read is posted until it has room again.
TEST_F(UsbDevices, ReadersPostNoReadWhileTheGateIsShut) {
    struct Gate {
        static bool open(void* c) {
            auto* g = static_cast<Gate*>(c);
            const bool room = g->room.load();
            if (!room)
                ++g->refused;
            return room;
        }
        std::atomic<bool> room{true};
        std::atomic<int> refused{0};  // asks that found it shut
    } gate;
    QntScript script;
    // Events without end: every read finds eight 2-byte events.
    std::atomic<int> event_reads{0};
    ScriptedUsbDriver driver("\\\\.\\qnt7", [&](const Request& r) {
        if (r.kind == proto::kControl && r.code == QNT_IOCTL_READ_EVENTS) {
            ++event_reads;
            Reply reply;
            for (int i = 0; i < 8; ++i)
                reply.output.insert(reply.output.end(), {0x1F, 0x00});
            return reply;
        }
        return script(r);
    });
    std::string error;
    ASSERT_TRUE(driver.start(&error)) << error;
    QNTUSBDevice device(USBDeviceSpec("\\\\.\\qnt7", 0));
    std::atomic<int> delivered{0};
    device.set_event_callback(
        [](const uint8_t*, int, void* c) {
            auto* d = static_cast<std::atomic<int>*>(c);
            ++*d;
        },
        &delivered);
    device.set_receive_gate(&Gate::open, &gate);
    ASSERT_TRUE(device.open());
    ASSERT_TRUE(eventually([&] { return delivered >= 100; }));
    gate.room = false;
    // One read may be under way when the gate shuts; after it, none.
    const int held = delivered;
    const int reads_held = event_reads;
    // The readers come back to the gate again and again (each refusal is a
    // read that was not posted): by then a reader that ignored the gate would
    // have had many reads answered.
    ASSERT_TRUE(eventually([&] { return gate.refused >= 10; }));
    EXPECT_LE(event_reads - reads_held, 1) << "reads went on while the gate was shut";
    EXPECT_LE(delivered - held, 8) << "at most the read under way";
    gate.room = true;
    device.resume_receive();
    EXPECT_TRUE(eventually([&] { return delivered >= held + 100; }));
    device.close();
}

// ----- other local users -----

// A socket that listens but takes nobody (a hung stand-in) must not hang a
// presence test: it never greets, and the answer limit, however long, does
// not hold the probe.
TEST_F(UsbDevices, ASocketThatNeverAcceptsHoldsNoPresenceTestForLong) {
    platform_testing::NoAnswerLimit limit;
    std::string error;
    ASSERT_TRUE(platform::prepare_usb_device_directory(&error)) << error;
    const std::string file = platform::usb_device_socket_file(std::string("\\\\.\\qnt9"));
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, file.c_str(), file.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // More probes than the backlog holds: the later ones find it full.
    constexpr int kProbes = 4;
    std::atomic<int> answered{0};
    std::thread chooser([&] {
        for (int i = 0; i < kProbes; ++i) {
            EXPECT_FALSE(device_openable(DeviceName(L"\\\\.\\qnt9")));
            ++answered;
        }
    });
    const bool all = eventually([&] { return answered == kProbes; });
    const int by_then = answered;
    close(listener);  // frees a probe that still waits
    chooser.join();
    EXPECT_TRUE(all) << by_then << " of " << kProbes << " probes answered";
}

// Runs body in a child process as the unprivileged user nobody; its result
// is the child's exit code. go and done are pipes between the two.
struct AsNobody {
    AsNobody() {
        if (pipe(to_child) != 0 || pipe(to_parent) != 0)
            std::abort();
    }
    ~AsNobody() {
        for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
            if (fd >= 0)
                close(fd);
    }
    template <class F>
    void start(F body) {
        pid = fork();
        if (pid == 0) {
            drop(to_child[1]);
            drop(to_parent[0]);
            if (!runtime_testing::become_user(runtime_testing::kOtherUser))
                _exit(100);
            _exit(body());
        }
        // A child that ends early then ends the parent's wait for a word.
        drop(to_child[0]);
        drop(to_parent[1]);
    }
    static void drop(int& fd) {
        close(fd);
        fd = -1;
    }
    void tell(char c) { (void)!write(c == 'p' ? to_parent[1] : to_child[1], &c, 1); }
    char hear(bool parent) {
        char c = 0;
        (void)!read(parent ? to_parent[0] : to_child[0], &c, 1);
        return c;
    }
    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int to_child[2], to_parent[2];
    pid_t pid = -1;
};

// With both users pointed at one folder that all may enter (the default
// folder is each user's own), neither end takes the other user's.
class UsbTwoUsers : public UsbDirs {
  protected:
    void SetUp() override {
        UsbDirs::SetUp();
        if (const std::string why = runtime_testing::cannot_become(runtime_testing::kOtherUser);
            !why.empty())
            GTEST_SKIP() << why;
        chmod(dir_.c_str(), 0755);
        shared_ = dir_ + "/shared";
        ASSERT_EQ(mkdir(shared_.c_str(), 01777), 0);
        chmod(shared_.c_str(), 01777);
        setenv("PARLET_USB_DIR", shared_.c_str(), 1);
    }
    std::string shared_;
};

TEST_F(UsbTwoUsers, ADeviceServedByAnotherUserIsRefused) {
    // The other user's own folder, where we look as well.
    const std::string theirs = shared_ + "/theirs";
    AsNobody other;
    other.start([&] {
        setenv("PARLET_USB_DIR", theirs.c_str(), 1);
        QntScript script;
        ScriptedUsbDriver driver("\\\\.\\qnt3", std::ref(script));
        std::string error;
        if (!driver.start(&error))
            return 50;
        // Anyone may connect; the check on the user is what turns us away.
        chmod(driver.socket_file().c_str(), 0666);
        other.tell('p');
        other.hear(false);
        return static_cast<int>(driver.requests().size() + driver.opened().size());
    });
    ASSERT_EQ(other.hear(true), 'p');
    setenv("PARLET_USB_DIR", theirs.c_str(), 1);
    EXPECT_FALSE(device_openable(DeviceName(L"\\\\.\\qnt3")));
    QNTUSBDevice device(USBDeviceSpec("\\\\.\\qnt3", 0));
    EXPECT_FALSE(device.open());
    EXPECT_EQ(platform::last_error(), platform::kErrorAccessDenied);
    other.tell('c');
    EXPECT_EQ(other.wait(), 0) << "handles opened or requests made by the other user's driver";
}

TEST_F(UsbTwoUsers, AClientOfAnotherUserIsTurnedAway) {
    QntRig rig("\\\\.\\qnt2");
    std::string error;
    ASSERT_TRUE(rig.driver.start(&error)) << error;
    chmod(rig.driver.socket_file().c_str(), 0666);
    AsNobody other;
    other.start([&] {
        // Straight to the socket, without the checks of our own client.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (platform::connect_local(fd, rig.driver.socket_file(), 500) != 0)
            return 0;
        const uint8_t hello_input[8] = {3, 0, 0, 0, 1, 0, 0, 0};
        proto::Request hello;
        hello.kind = proto::kHello;
        hello.code = proto::kVersion;
        hello.input = hello_input;
        hello.input_size = sizeof hello_input;
        const Bytes m = proto::encode_request(hello);
        (void)!send(fd, m.data(), m.size(), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        uint8_t answer[64];
        if (poll(&p, 1, 2000) != 1 || recv(fd, answer, sizeof answer, 0) <= 0)
            return 0;
        return 1;
    });
    EXPECT_EQ(other.wait(), 0) << "the other user opened the device";
    EXPECT_TRUE(rig.driver.opened().empty());
    EXPECT_TRUE(rig.driver.requests().empty());
}

}  // namespace
