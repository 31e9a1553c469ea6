// The two USB devices against a scripted driver: the requests at open and
// their order, the readers (the BTW drain, packets cut from the streams, the
// QNT recovery requests and the 16-byte event retry), the control packet size,
// a dead device, and the BTW device mutex between processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/testing/eventually.h"
#include "runtime/testing/holder_process.h"
#include "transports/devices/btw_usb_device.h"
#include "transports/devices/qnt_usb_device.h"
#include "transports/devices/testing/scripted_usb_driver.h"
#include "transports/devices/testing/usb_dirs.h"

namespace {

using namespace usb_testing;
using runtime_testing::eventually;
using Bytes = std::vector<uint8_t>;
using Request = UsbDeviceServer::Request;
namespace proto = platform::device_protocol;

// What the callbacks of a device received.
struct Received {
    // Each static trampoline casts the context back to the Received passed in attach and files the
    // packet under a kind: 0 for events, 1 for ACL, 2 for SCO. get reads them back by the same
    // indices.
    static void event(const uint8_t* p, int n, void* c) { static_cast<Received*>(c)->add(0, p, n); }
    static void acl(const uint8_t* p, int n, void* c) { static_cast<Received*>(c)->add(1, p, n); }
    static void sco(const uint8_t* p, int n, void* c) { static_cast<Received*>(c)->add(2, p, n); }
    // Records each status code under the mutex and returns 0 to the device. Status reports can
    // arrive from reader threads while the test thread reads the codes.
    static int status(int code, void* c) {
        auto* r = static_cast<Received*>(c);
        std::lock_guard g(r->mutex);
        r->codes.push_back(code);
        return 0;
    }
    // Copies the n bytes into a new vector under the mutex, because packets arrive from reader
    // threads while the test polls get.
    void add(int kind, const uint8_t* p, int n) {
        std::lock_guard g(mutex);
        packets[kind].emplace_back(p, p + n);
    }
    // Returns a copy, so the caller can inspect it while readers keep appending.
    std::vector<Bytes> get(int kind) {
        std::lock_guard g(mutex);
        return packets[kind];
    }
    std::vector<int> status_codes() {
        std::lock_guard g(mutex);
        return codes;
    }
    // Every test attaches before open, so packets from the very first reads already reach these
    // vectors. Status goes through the public fields rather than through a setter.
    void attach(USBDevice& d) {
        d.set_event_callback(&Received::event, this);
        d.set_acl_callback(&Received::acl, this);
        d.set_sco_callback(&Received::sco, this);
        d.status_function = &Received::status;
        d.status_context = this;
    }

    std::mutex mutex;
    // Indexed by the kind passed to add: 0 for events, 1 for ACL, 2 for SCO.
    std::vector<Bytes> packets[3];
    std::vector<int> codes;
};

// Flattens the requests into one code list so index_of can compare their order. Control requests
// keep their own code, while reads and writes become 0xF0000000 with the kind in the low bits,
// which is how kReadFile and kWriteFile are formed.
std::vector<uint32_t> codes_of(const std::vector<Request>& requests) {
    std::vector<uint32_t> codes;
    for (const Request& r : requests)
        codes.push_back(r.kind == proto::kControl ? r.code : 0xF0000000u | r.kind);
    return codes;
}
constexpr uint32_t kReadFile = 0xF0000000u | proto::kRead;
constexpr uint32_t kWriteFile = 0xF0000000u | proto::kWrite;

// Returns codes.size() when the code does not occur at or after from, so callers assert that the
// result is below the size before they index requests with it.
size_t index_of(const std::vector<uint32_t>& codes, uint32_t code, size_t from = 0) {
    auto it = std::find(codes.begin() + static_cast<long>(from), codes.end(), code);
    return static_cast<size_t>(it - codes.begin());
}

class UsbDevices : public UsbDirs {};

// ----- choosing the class -----

TEST(CreateUsbDevice, TheClassFollowsFromThePath) {
    // Each path is tried twice, narrow through create_usb_device and wide through
    // USBDeviceSpec::open, and both must yield the same class, whatever the letter case.
    struct Case {
        const char* path;
        char kind;  // 'B', 'Q' or 0
    } cases[] = {
        {"\\\\.\\btwusb-2", 'B'}, {"\\\\.\\BTWUSB-2", 'B'}, {"\\\\.\\qnt0", 'Q'},
        {"\\\\.\\Qnt5", 'Q'},     {"\\\\?\\usb#vid_0000", 'Q'}, {"\\\\?\\btw#1", 'B'},
        {"\\\\.\\COM1", 0},       {"COM1", 0},                  {"", 0},
    };
    for (const Case& c : cases) {
        USBDeviceSpec spec(c.path, 7);
        std::unique_ptr<USBDevice> d(create_usb_device(c.path, &spec));
        std::wstring wide(c.path, c.path + strlen(c.path));
        USBDeviceSpec wide_spec(wide.c_str(), 0);
        std::unique_ptr<USBDevice> w(wide_spec.open());
        // 'B' means the object is a BTWUSBDevice, any other non-null device counts as 'Q', and
        // null gives 0.
        char kind = d == nullptr                                         ? 0
                    : dynamic_cast<BTWUSBDevice*>(d.get()) != nullptr ? 'B'
                                                                      : 'Q';
        char wkind = w == nullptr                                         ? 0
                     : dynamic_cast<BTWUSBDevice*>(w.get()) != nullptr ? 'B'
                                                                       : 'Q';
        EXPECT_EQ(kind, c.kind) << c.path;
        EXPECT_EQ(wkind, c.kind) << c.path;
        // Only the narrow-created device is checked for carrying its path and the option 7 from
        // its spec, since the wide spec was given option 0.
        if (d) {
            EXPECT_STREQ(d->name.narrow(), c.path);
            EXPECT_EQ(d->option, 7);
        }
    }
    // Both forms held: the narrow one decides.
    USBDeviceSpec both("\\\\.\\qnt0", L"\\\\.\\btwusb-0", 0);
    std::unique_ptr<USBDevice> d(both.open());
    EXPECT_NE(dynamic_cast<QNTUSBDevice*>(d.get()), nullptr);
    // A spec with a null narrow path and no wide one opens nothing.
    USBDeviceSpec none(static_cast<const char*>(nullptr), 0);
    EXPECT_EQ(none.open(), nullptr);
}

// ----- cutting streams into packets -----

TEST(UsbPacketCutter, PacketsComeWholeWhereverTheStreamIsSplit) {
    // Each case gives a stream type, the concatenated bytes of its packets, and the length of each
    // packet in order. The lengths sum to the byte count, for example 6 + 2 + 3 = 11 for events.
    struct Case {
        UsbStream stream;
        Bytes bytes;
        std::vector<int> lengths;
    } cases[] = {
        {UsbStream::event, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00, 0x05, 0x00, 0x0F, 0x01, 0x00},
         {6, 2, 3}},
        {UsbStream::acl, {0x01, 0x20, 0x02, 0x00, 0xAA, 0xBB, 0x01, 0x20, 0x00, 0x00, 0x02, 0x10,
                          0x01, 0x00, 0xCC},
         {6, 4, 5}},
        {UsbStream::sco, {0x01, 0x00, 0x02, 0x11, 0x22, 0x01, 0x00, 0x00}, {5, 3}},
    };
    for (const Case& c : cases) {
        // Every split point from 0 to the size inclusive is tried. Splits therefore fall inside
        // headers, inside payloads and on packet boundaries, and include an empty first or last
        // piece.
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            // A fresh buffer and cutter for each split, so no partial packet carries over from the
            // previous run.
            Bytes buffer(512);
            UsbPacketCutter cutter(c.stream, buffer.data(), static_cast<int>(buffer.size()), 64);
            std::vector<Bytes> pieces = {Bytes(c.bytes.begin(), c.bytes.begin() + cut),
                                         Bytes(c.bytes.begin() + cut, c.bytes.end())};
            size_t next = 0;
            std::vector<Bytes> got;
            // run takes three callables: a reader that copies up to max bytes into dest and
            // returns the count (0 once both pieces are used), a stop test, and a sink for each
            // whole packet.
            cutter.run(
                [&](uint8_t* dest, int max) {
                    if (next == pieces.size())
                        return 0;
                    Bytes& p = pieces[next++];
                    // A piece larger than the room offered fails the test here rather than being
                    // copied short.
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
            // Joining the delivered packets must give back the original bytes, so nothing was
            // dropped, duplicated or reordered across the split.
            EXPECT_EQ(joined, c.bytes);
        }
    }
}

TEST(UsbPacketCutter, AnAclLengthOf0x8000OrMoreIsReadInFull) {
    // The header's last two bytes, read little-endian, give 0x9000, which is the payload size
    // appended by resize. The whole packet is 4 + 0x9000 bytes.
    Bytes packet = {0x01, 0x20, 0x00, 0x90};
    packet.resize(4 + 0x9000, 0x5A);
    Bytes buffer(2 * 65556);
    // The buffer is twice 65556 bytes, and 65556 is the same read size the BTW ACL reader uses
    // later.
    UsbPacketCutter cutter(UsbStream::acl, buffer.data(), static_cast<int>(buffer.size()), 65556);
    size_t at = 0;
    int delivered = 0;
    cutter.run(
        [&](uint8_t* dest, int max) {
            // Hands out at most 1000 bytes per call, or fewer if max or the remainder is smaller.
            // The 36868-byte packet therefore arrives in 37 reads (36 of 1000 bytes and one of
            // 868), and the cutter must join them.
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
    // Exactly one delivery, holding every byte, rather than a truncated or split packet.
    EXPECT_EQ(delivered, 1);
}

// ----- the BTW device -----

// A BTW driver whose streams hold old data until the first empty read, then
// deliver what the feeds get.
struct BtwScript {
    // One feed per stream, indexed like Received: 0 for events, 1 for ACL, 2 for SCO.
    Feed streams[3];  // events, ACL, SCO
    // Set once a read of that stream comes back empty.
    std::atomic<bool> drained[3] = {false, false, false};
    Reply operator()(const Request& r) {
        // Maps the three BTW read codes to a stream. Any other request, including start, stop and
        // the sends, gets a default Reply.
        int s = r.code == BTW_IOCTL_READ_EVENTS ? 0
                : r.code == BTW_IOCTL_READ_ACL  ? 1
                : r.code == BTW_IOCTL_READ_SCO  ? 2
                                                : -1;
        if (s < 0)
            return Reply{};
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
    // std::ref makes the driver call this very script, whose feeds the test keeps adding to,
    // rather than a copy of it.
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
    // send_command returns 0 here. The command itself is checked below by its request input and
    // handle.
    EXPECT_EQ(device.send_command(reset.data(), 3), 0);

    // The handles come in the order the device opened them, and the access table below relies on
    // that order.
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
    // START must be the very first request, made on the control handle before any read.
    EXPECT_EQ(requests[0].code, BTW_IOCTL_START);
    EXPECT_EQ(requests[0].handle, handles[0].id);
    std::vector<uint32_t> codes = codes_of(requests);
    // Position of the first command send. The reads checked below must all come before it.
    const size_t send = index_of(codes, BTW_IOCTL_SEND_COMMAND);
    ASSERT_LT(send, codes.size());
    EXPECT_EQ(requests[send].input, reset);
    EXPECT_EQ(requests[send].handle, handles[3].id);
    // Every reader had read its stream empty before the command went.
    for (auto [code, handle, size] : {std::tuple{BTW_IOCTL_READ_EVENTS, handles[0].id, 276u},
                                      std::tuple{BTW_IOCTL_READ_ACL, handles[1].id, 65556u},
                                      std::tuple{BTW_IOCTL_READ_SCO, handles[2].id, 65556u}}) {
        // The first read of each stream must come before the send, and so must a second read, so
        // no stream was read only once before the command went.
        const size_t first = index_of(codes, code);
        ASSERT_LT(first, send) << std::hex << code;
        const size_t second = index_of(codes, code, first + 1);
        EXPECT_LT(second, send) << std::hex << code;
        EXPECT_EQ(requests[first].handle, handle);
        // Events are read 276 bytes at a time, and ACL and SCO 65556 bytes at a time. Each read
        // request carries the same 4-byte input {100, 0, 0, 0}.
        EXPECT_EQ(requests[first].output_size, size);
        EXPECT_EQ(requests[first].input, (Bytes{100, 0, 0, 0}));
    }
    // New data is cut into packets: an event in two pieces, two ACL packets in one.
    script.streams[0].add({0x0E, 0x04, 0x01});
    script.streams[0].add({0x03, 0x0C, 0x00});
    script.streams[1].add({0x01, 0x20, 0x01, 0x00, 0xAA, 0x01, 0x20, 0x02, 0x00, 0xBB, 0xCC});
    script.streams[2].add({0x01, 0x00, 0x02, 0x10, 0x20});
    // Waits for exactly one event, two ACL packets and one SCO packet. If any old data from before
    // open had been delivered, these counts would be higher.
    ASSERT_TRUE(eventually([&] {
        return received.get(0).size() == 1 && received.get(1).size() == 2 &&
               received.get(2).size() == 1;
    }));
    EXPECT_EQ(received.get(0)[0], (Bytes{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    EXPECT_EQ(received.get(1)[0], (Bytes{0x01, 0x20, 0x01, 0x00, 0xAA}));
    EXPECT_EQ(received.get(1)[1], (Bytes{0x01, 0x20, 0x02, 0x00, 0xBB, 0xCC}));
    EXPECT_EQ(received.get(2)[0], (Bytes{0x01, 0x00, 0x02, 0x10, 0x20}));

    const Bytes acl = {0x01, 0x20, 0x01, 0x00, 0x42};
    // The return values of these sends are not checked. SCO is sent the first 4 bytes of the same
    // buffer.
    device.send_acl(acl.data(), 5);
    device.send_sco(acl.data(), 4);
    // close must issue STOP on the control handle, which is checked from the requests recorded
    // afterwards.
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
    // A normal open, exchange and close report no status at all.
    EXPECT_TRUE(received.status_codes().empty());
}

TEST_F(UsbDevices, BtwSendsOnAClosedDeviceGoNowhere) {
    BTWUSBDevice device(USBDeviceSpec("\\\\.\\btwusb-0", 0));
    const Bytes reset = {0x03, 0x0C, 0x00};
    // With no driver serving the path, a send before open returns 0 and open fails. close on a
    // device that never opened must still return.
    EXPECT_EQ(device.send_command(reset.data(), 3), 0);
    EXPECT_FALSE(device.open());  // no driver serves it
    device.close();
}

TEST_F(UsbDevices, BtwCloseEndsReadersBlockedInTheDriver) {
    // Reads that would wait far longer than any grace time.
    ScriptedUsbDriver driver("\\\\.\\btwusb-1", [](const Request& r) {
        // Every read stalls in the driver for 60 seconds, far longer than the test waits.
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
    // Waits for at least four requests, so the readers have reached the driver before close runs.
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
    // A helper process opens the same device first and answers "opened".
    runtime_testing::HolderProcess other(USB_DEVICE_HOLDER, "\\\\.\\btwusb-3");
    ASSERT_EQ(other.Say("open"), "opened");
    BTWUSBDevice device(USBDeviceSpec(L"\\\\.\\btwusb-3", 0));
    // Our open must fail while the other process holds the device, and it must fail before opening
    // any handle, so the driver still lists only the other process's four handles.
    EXPECT_FALSE(device.open());
    EXPECT_EQ(driver.opened().size(), 4u) << "no handle of ours was opened";
    // Closing after a failed open must not release the other process's hold.
    device.close();
    ASSERT_EQ(other.Say("close"), "closed");
    // Once the other process has closed, ours opens, and the other's next open then fails: the
    // hold works in both directions.
    EXPECT_TRUE(device.open());
    EXPECT_EQ(other.Say("open"), "failed");
    device.close();
    other.Quit();
}

// ----- the QNT device -----

// A QNT driver: SCO capability, a device descriptor, and event and ACL feeds.
struct QntScript {
    // events answers QNT_IOCTL_READ_EVENTS, and acl answers plain reads.
    Feed events, acl;
    // Written into byte 7 of the 18-byte descriptor. The open test expects control_packet_size to
    // report the default of 64.
    uint8_t max_packet0 = 64;
    // Returned as the first byte of a 4-byte reply. The open test expects sco_mode to report 2.
    uint32_t capability = 2;
    bool descriptor_fails = false;
    bool refuse_64 = false;      // event reads other than 16 bytes: invalid parameter
    bool commands_fail = false;  // a send refused at once
    // Plain reads are served from the acl feed, and writes succeed with an empty reply. Control
    // requests are switched on their code, and any unknown code gets a default reply.
    Reply operator()(const Request& r) {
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
            // With refuse_64 set, a read of any size other than 16 is refused without touching the
            // feed, so the data waits for a 16-byte read.
            if (refuse_64 && r.output_size != 16) {
                reply.status = platform::kErrorInvalidParameter;
                return reply;
            }
            return events.next(r.output_size);
        case QNT_IOCTL_SEND_COMMAND:
            if (commands_fail)
                reply.status = platform::kErrorGenFailure;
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
    // The EXPECT reports a failed start, but open still runs and then returns false.
    bool start() {
        std::string error;
        EXPECT_TRUE(driver.start(&error)) << error;
        return device.open();
    }
    // Only the event-side control requests, kept in order, for the recovery test to walk.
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
    // A single handle, opened for read and write and overlapped, unlike BTW's four blocking
    // handles.
    EXPECT_EQ(handles[0].access, platform::kDeviceRead | platform::kDeviceWrite);
    EXPECT_TRUE(handles[0].overlapped);
    // Waits until both readers have issued a request, an ACL read and an event read, before
    // checking the order.
    ASSERT_TRUE(eventually([&] {
        std::vector<uint32_t> c = codes_of(rig.driver.requests());
        return index_of(c, kReadFile) < c.size() && index_of(c, QNT_IOCTL_READ_EVENTS) < c.size();
    }));
    std::vector<Request> requests = rig.driver.requests();
    std::vector<uint32_t> codes = codes_of(requests);
    // The capability request must come first of all, with a 4-byte output. The descriptor is asked
    // for 18 bytes.
    EXPECT_EQ(codes[0], QNT_IOCTL_SCO_CAPABILITY);
    EXPECT_EQ(requests[0].output_size, 4u);
    const size_t descriptor = index_of(codes, QNT_IOCTL_DEVICE_DESCRIPTOR);
    ASSERT_LT(descriptor, codes.size());
    EXPECT_EQ(requests[descriptor].output_size, 18u);
    // Both readers ask for 64 bytes at a time.
    EXPECT_EQ(requests[index_of(codes, QNT_IOCTL_READ_EVENTS)].output_size, 64u);
    EXPECT_EQ(requests[index_of(codes, kReadFile)].output_size, 64u);
    EXPECT_EQ(rig.device.sco_mode(), 2);
    EXPECT_EQ(rig.device.control_packet_size(), 64);

    // Sends go as they are: a command by request, ACL data by a write.
    const Bytes reset = {0x03, 0x0C, 0x00};
    const Bytes acl = {0x01, 0x20, 0x01, 0x00, 0x42};
    // send_command returns 0, and send_acl returns the 5 bytes it wrote.
    EXPECT_EQ(rig.device.send_command(reset.data(), 3), 0);
    EXPECT_EQ(rig.device.send_acl(acl.data(), 5), 5);
    requests = rig.driver.requests();
    codes = codes_of(requests);
    EXPECT_EQ(requests[index_of(codes, QNT_IOCTL_SEND_COMMAND)].input, reset);
    EXPECT_EQ(requests[index_of(codes, kWriteFile)].input, acl);

    // The readers deliver packets cut from 64-byte reads.
    rig.script.events.add({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
    // The 200-byte payload makes a 204-byte packet. That is more than one 64-byte read, so the
    // reader must join reads of 64, 64, 64 and 12 bytes.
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
    // Read after close, so the list cannot grow during the walk.
    std::vector<uint32_t> codes = rig.event_side();
    // Walk the reads: each one after an empty read is preceded by 0x220030,
    // each one after a good read is not.
    ASSERT_EQ(codes[0], QNT_IOCTL_READ_EVENTS);
    EXPECT_EQ(codes[1], QNT_IOCTL_EVENT_RECOVERY);
    EXPECT_EQ(codes[2], QNT_IOCTL_READ_EVENTS);
    // Two good reads in a row somewhere: no recovery between them.
    bool good_then_read = false;
    // After every recovery request the next request must be a read. Somewhere a recovery, a read
    // and another read must follow in turn, which shows that a good read is not followed by
    // recovery.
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

TEST_F(UsbDevices, QntEventReadRefusedFor64BytesIsAskedFor16) {
    QntRig rig;
    rig.script.refuse_64 = true;
    // Two header bytes plus 18 parameter bytes make a 20-byte event, longer than one 16-byte read.
    Bytes event = {0x0F, 0x12};
    for (int i = 0; i < 18; ++i)
        event.push_back(static_cast<uint8_t>(0x40 + i));
    rig.script.events.add(event);
    // The event is fed before open, so the first read already finds it.
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(eventually([&] { return rig.received.get(0).size() == 1; }));
    rig.device.close();
    EXPECT_EQ(rig.received.get(0)[0], event);
    std::vector<uint32_t> sizes;
    for (const Request& r : rig.driver.requests()) {
        if (r.kind == proto::kControl && r.code == QNT_IOCTL_READ_EVENTS)
            sizes.push_back(r.output_size);
    }
    // The first four event reads alternate 64, 16, 64, 16: each refused 64-byte read is retried at
    // 16, and the read after that asks for 64 again.
    ASSERT_GE(sizes.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(sizes[i], i % 2 ? 16u : 64u) << i;
}

TEST_F(UsbDevices, QntLengthUnsuitableFollowsTheControlPacketSize) {
    QntRig rig;
    // Before open the packet size is unknown, so 64 does not count as unsuitable.
    EXPECT_FALSE(rig.device.length_unsuitable(64)) << "before the descriptor is read";
    ASSERT_TRUE(rig.start());
    // With a 64-byte control packet size, 0 and multiples of 64 are unsuitable while other lengths
    // are not: 63 and 65 give false, 64 and 128 give true.
    for (auto [length, unsuitable] : {std::pair{0, true}, {63, false}, {64, true}, {65, false},
                                      {128, true}})
        EXPECT_EQ(rig.device.length_unsuitable(length), unsuitable) << length;
    rig.device.close();

    // A second rig on another path whose descriptor request fails. Open still succeeds, the size
    // stays 0, and 64 is no longer unsuitable.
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
    // The failing send still returns 0. The failure shows only as status 5 and a closed device.
    EXPECT_EQ(rig.device.send_command(reset.data(), 3), 0);
    EXPECT_EQ(rig.received.status_codes(), std::vector<int>{5});
    EXPECT_FALSE(rig.device.is_open());
    // A second send on the closed device returns 0 and reports nothing more.
    EXPECT_EQ(rig.device.send_command(reset.data(), 3), 0);
    rig.device.close();  // collects the readers, which saw the stop
    // Stopping the readers adds no second report, so the list still holds the single 5.
    EXPECT_EQ(rig.received.status_codes(), std::vector<int>{5});
}

TEST_F(UsbDevices, QntDeviceWhoseDriverGoesAwayShutsDownWithStatus5) {
    QntRig rig;
    ASSERT_TRUE(rig.start());
    // Once the driver is gone, the status arrives first and is_open turns false later; the test
    // waits for each in turn.
    rig.driver.unplug();
    ASSERT_TRUE(eventually([&] { return !rig.received.status_codes().empty(); }));
    EXPECT_TRUE(eventually([&] { return !rig.device.is_open(); }));
    rig.device.close();
    // Exactly one 5 is reported, even though both readers lose the driver.
    EXPECT_EQ(rig.received.status_codes(), std::vector<int>{5});
}

TEST_F(UsbDevices, OpenableTellsWhetherADeviceOpensExclusively) {
    QntRig rig;
    // device_openable makes a trial open: it gives false with no driver, and true once one serves
    // the path, for a narrow or a wide name and whatever the letter case.
    EXPECT_FALSE(device_openable(DeviceName(L"\\\\.\\qnt0"))) << "no driver yet";
    std::string error;
    ASSERT_TRUE(rig.driver.start(&error)) << error;
    EXPECT_TRUE(device_openable(DeviceName(L"\\\\.\\qnt0")));
    EXPECT_TRUE(device_openable(DeviceName("\\\\.\\QNT0")));
    // The two successful trial opens left two handle records in the driver but made no request.
    EXPECT_EQ(rig.driver.opened().size(), 2u);
    EXPECT_TRUE(rig.driver.requests().empty()) << "a trial open asks nothing";
    // refuse makes the driver fail every open with access denied, and device_openable then reports
    // false.
    rig.driver.refuse = platform::kErrorAccessDenied;  // held by someone
    EXPECT_FALSE(device_openable(DeviceName(L"\\\\.\\qnt0")));
}

}  // namespace
