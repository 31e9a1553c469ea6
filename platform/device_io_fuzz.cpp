// Arbitrary messages from a driver stand-in's socket into the device handles
// that read them: a stand-in of this target takes a handle, and answers each
// of four overlapped requests (a control request with an 18-byte output, a
// 64-byte read, a write and a control request without output) with the next
// messages of the input, then with "pending", and leaves after the fourth (the
// greeting and the hello's answer may come from the input as well). No
// answer may write past a request's buffer or report more than it holds, and
// every request completes. The request decoder gets the same messages too.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_io.h"
#include "platform/device_io_protocol.h"

namespace {

namespace proto = platform::device_protocol;

constexpr int kRequests = 4;
const char* const kPath = "\\\\.\\qnt0";

// One message of the input: for which request, whether its tag and magic are
// made right (so that the fuzzer need not find them), and its bytes.
struct Message {
    int request;
    std::vector<uint8_t> bytes;
};

struct Script {
    std::mutex mutex;
    bool raw_greeting = false;
    bool raw_hello = false;
    std::vector<Message> messages;
};
Script g_script;

void send_message(int fd, const std::vector<uint8_t>& m) {
    (void)!send(fd, m.data(), m.size(), MSG_NOSIGNAL);
}

// The stand-in: one connection at a time, on a thread of its own.
void serve_one(int fd) {
    std::vector<Message> messages;
    bool raw_greeting, raw_hello;
    {
        std::lock_guard lock(g_script.mutex);
        messages = g_script.messages;
        raw_greeting = g_script.raw_greeting;
        raw_hello = g_script.raw_hello;
    }
    std::vector<uint8_t> buffer(proto::kRequestHeader + proto::kMaxData + 1);
    if (raw_greeting && !messages.empty())
        send_message(fd, messages.front().bytes);
    else
        send_message(fd, proto::encode_greeting());
    proto::Request r;
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0 || !proto::decode_request(buffer.data(), static_cast<size_t>(n), &r)) {
        close(fd);
        return;
    }
    if (raw_hello && !messages.empty())
        send_message(fd, messages.front().bytes);
    else
        send_message(fd, proto::encode_answer(r.tag, 0, 0, nullptr, 0));
    for (int i = 0; i < kRequests; ++i) {
        n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0 || !proto::decode_request(buffer.data(), static_cast<size_t>(n), &r))
            break;
        for (Message& m : messages) {
            if (m.request != i)
                continue;
            send_message(fd, m.bytes);
        }
        send_message(fd, proto::encode_answer(r.tag, platform::kErrorIoPending, 0, nullptr, 0));
    }
    shutdown(fd, SHUT_RDWR);
    // Waits for the handle to go before the next connection.
    while (recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
    close(fd);
}

char g_dir[] = "/tmp/device-io-fuzz-XXXXXX";

// The socket and its folder go when the fuzzer ends.
void remove_stand_in() {
    unlink(platform::usb_device_socket_file(kPath).c_str());
    rmdir(g_dir);
}

int start_stand_in() {
    if (!mkdtemp(g_dir))
        abort();
    setenv("PARLET_USB_DIR", g_dir, 1);
    const std::string file = platform::usb_device_socket_file(kPath);
    atexit(remove_stand_in);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, file.c_str(), file.size() + 1);
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0)
        abort();
    std::thread([listener] {
        for (;;) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0)
                serve_one(fd);
        }
    }).detach();
    return listener;
}

// Messages: a control byte (bits 0-1 the request, bit 2 set the tag, bit 3
// set the magic), a length byte, the bytes.
std::vector<Message> split(const uint8_t* data, size_t size) {
    std::vector<Message> messages;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t control = data[at];
        const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
        Message m{control & 3, std::vector<uint8_t>(data + at + 2, data + at + 2 + n)};
        at += 2 + n;
        if ((control & 8) && m.bytes.size() >= 4)
            proto::put32(m.bytes.data(), proto::kMagic);
        // Tags run from 1, one per request; the hello is 1.
        if ((control & 4) && m.bytes.size() >= 8)
            proto::put32(m.bytes.data() + 4, static_cast<uint32_t>(m.request) + 2);
        messages.push_back(std::move(m));
    }
    return messages;
}

// The same bytes as requests: a decoded one encodes back to itself.
void check_request_decoder(const std::vector<Message>& messages) {
    for (const Message& m : messages) {
        proto::Request r;
        if (!proto::decode_request(m.bytes.data(), m.bytes.size(), &r))
            continue;
        if (r.input + r.input_size != m.bytes.data() + m.bytes.size() ||
            proto::encode_request(r) != m.bytes)
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int listener = start_stand_in();
    (void)listener;
    if (size < 1)
        return 0;
    std::vector<Message> messages = split(data + 1, size - 1);
    check_request_decoder(messages);
    {
        std::lock_guard lock(g_script.mutex);
        g_script.raw_hello = data[0] & 1;
        g_script.raw_greeting = data[0] & 2;
        g_script.messages = std::move(messages);
    }
    platform::DeviceHandle h =
        platform::open_device(kPath, platform::kDeviceRead | platform::kDeviceWrite, true);
    if (h == platform::kInvalidDevice)
        return 0;

    // Each buffer exactly as large as asked, so a write past it is caught.
    std::vector<uint8_t> descriptor(18), block(64);
    const uint8_t out[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const uint8_t setting = 1;
    platform::Event events[kRequests];
    platform::Overlapped records[kRequests] = {
        platform::Overlapped(&events[0]), platform::Overlapped(&events[1]),
        platform::Overlapped(&events[2]), platform::Overlapped(&events[3])};
    // The most each may report: its output, or what the write gave.
    const uint32_t limit[kRequests] = {18, 64, sizeof out, 0};
    uint32_t n = 0;
    platform::device_io_control(h, 0x220014, nullptr, 0, descriptor.data(), 18, &n, &records[0]);
    platform::read_device(h, block.data(), 64, &n, &records[1]);
    platform::write_device(h, out, sizeof out, &n, &records[2]);
    platform::device_io_control(h, 0x220040, &setting, 1, nullptr, 0, &n, &records[3]);
    for (int i = 0; i < kRequests; ++i) {
        uint32_t got = 0;
        // The stand-in has left by now: whatever did not come fails.
        if (platform::get_overlapped_result(h, &records[i], &got, true) && got > limit[i])
            abort();
        if (records[i].pending)
            abort();
    }
    platform::close_device(h);
    return 0;
}
