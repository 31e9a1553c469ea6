// Test helper: opens one pipe port and drives it from stdin.
// Usage: pipe_port_holder NAME  -> prints "server", "client" or "failed", then
// takes "send TEXT", "recv N" and "quit" lines.
#include <iostream>
#include <string>

#include "transports/devices/byte_stream.h"
#include "transports/devices/pipe_port.h"
#include "transports/devices/ports.h"

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    PipeDescriptor descriptor(device_path(argv[1]).c_str());
    ByteStream* stream = descriptor.create_port();
    add_ref(stream);
    if (!stream->open()) {
        std::cout << "failed" << std::endl;
        release(stream);
        return 1;
    }
    auto* port = static_cast<PipePort*>(stream->engine->device);
    std::cout << (port->is_server() ? "server" : "client") << std::endl;
    std::string cmd;
    while (std::cin >> cmd) {
        if (cmd == "send") {
            std::string text;
            std::cin >> text;
            int n = 0, bytes = 0;
            // Done at once or not, a wait reports the completion and lets out
            // what sits in the output queue.
            stream->write(reinterpret_cast<const uint8_t*>(text.data()),
                          static_cast<int>(text.size()), &n);
            bool done = false;
            for (int i = 0; !done && i < 50; ++i)
                done = stream->wait(100, &bytes) == kWaitWriteDone;
            std::cout << (done ? "sent" : "stuck") << std::endl;
        } else if (cmd == "recv") {
            int want = 0;
            std::cin >> want;
            std::string got;
            char buf[256];
            for (int i = 0; static_cast<int>(got.size()) < want && i < 50; ++i) {
                int n = 0, bytes = 0;
                int left = want - static_cast<int>(got.size());
                if (left > 256)
                    left = 256;
                if (stream->read(reinterpret_cast<uint8_t*>(buf), left, &n)) {
                    got.append(buf, n);
                } else if (stream->last_error() == 0 && stream->wait(100, &bytes) == 1) {
                    got.append(buf, bytes);
                } else if (stream->last_error() != 0) {
                    break;
                }
            }
            std::cout << (got.empty() ? "nothing" : got) << std::endl;
        } else if (cmd == "quit") {
            break;
        }
    }
    release(stream);
    return 0;
}
