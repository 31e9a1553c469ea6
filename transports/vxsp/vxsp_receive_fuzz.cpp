// Arbitrary bytes into a VXSP engine's receive path, as the host hands them
// over: through the input ring in pieces of varying size, with the engine run
// and its clock moved between them. Whatever arrives must be delivered within
// the posted buffers, and teardown must give every record and block back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transports/vxsp/vxsp_engine.h"

namespace {

// Counts the blocks and records the engine still holds. Each give-back decrements, so both must be
// zero after destroy.
struct Host {
    int blocks = 0;
    int records = 0;
};

void* alloc(void* user, size_t size) {
    ++static_cast<Host*>(user)->blocks;
    return std::malloc(size);
}
void release_block(void* user, void* block) {
    --static_cast<Host*>(user)->blocks;
    std::free(block);
}
void release_record(void* user, vxsp_packet* record) {
    --static_cast<Host*>(user)->records;
    delete record;
}

struct Receive {
    vxsp_channel* channel;
    std::vector<uint8_t> buffer;
    vxsp_request request;
};

// Reposts the same request with its full buffer, so every channel keeps a receive waiting, and
// aborts if a completed length exceeds the buffer. A cancelled request is not reposted, so
// teardown ends the cycle.
void received(vxsp_request* request, int status, void* argument) {
    auto* r = static_cast<Receive*>(argument);
    if (status == VXSP_STATUS_CANCELLED)
        return;
    if (request->length > r->buffer.size())
        abort();
    vxsp_request_set_buffer(request, r->buffer.data(), uint16_t(r->buffer.size()));
    vxsp_receive(r->channel, request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    // The first byte shapes the run: bit 0 turns on the CRC, bit 1 link establishment, and bits
    // 2–7 the piece sizes. The rest is the input.
    const uint8_t shape = data[0];
    ++data;
    --size;
    Host host;
    vxsp_environment env = *vxsp_default_environment();
    env.alloc = &alloc;
    env.free = &release_block;
    env.release_record = &release_record;
    env.user = &host;
    vxsp_config config = *vxsp_default_config();
    config.use_crc = shape & 1;
    config.use_link_establishment = (shape >> 1) & 1;
    auto* context = new vxsp_context{};
    vxsp_init(context);
    vxsp_set_environment(context, &env);
    vxsp_set_config(context, &config);
    for (int i = 0; i < 10; ++i) {
        vxsp_add_packet_record(context, new vxsp_packet{});
        ++host.records;
    }
    // Without link establishment the run starts with the link already marked established.
    if (!config.use_link_establishment)
        vxsp_mark_link_established(context);
    vxsp_channel channels[kVxspChannels];
    std::vector<Receive> receives(kVxspChannels);
    for (int ch = 0; ch < kVxspChannels; ++ch) {
        vxsp_open_channel(&channels[ch], context, ch, ch != 7, false);
        Receive& r = receives[ch];
        r.channel = &channels[ch];
        // Some buffers shorter than a packet may be.
        r.buffer.resize(ch == 9 ? 16 : 4096);
        vxsp_request_init(&r.request, r.buffer.data(), uint16_t(r.buffer.size()), &received, &r);
        vxsp_receive(&channels[ch], &r.request);
    }
    uint8_t out[VXSP_RING_BYTES];
    uint32_t now = 0;
    size_t at = 0;
    unsigned step = 0;
    while (at < size) {
        vxsp_run(context, now);
        // Transmit bytes are discarded, and the engine runs after each take so it can refill its
        // ring.
        while (uint16_t n = vxsp_tx_bytes_available(context)) {
            vxsp_read_tx_bytes(context, out, n);
            vxsp_run(context, now);
        }
        // Shifts 2 to 7 cycle, giving 1 to 32 bytes; shape 0xFF gives 32 at shift 2 and 2 at shift
        // 7. The size is then clamped to the ring's free space and to what is left.
        uint16_t n = uint16_t(1 + ((shape >> (2 + step++ % 6)) & 31));
        if (n > vxsp_rx_space(context))
            n = vxsp_rx_space(context);
        if (n > size - at)
            n = uint16_t(size - at);
        vxsp_write_rx_bytes(context, data + at, n);
        at += n;
        // The clock moves 37 per piece, so timers can expire mid-run.
        now += 37;
    }
    vxsp_run(context, now);
    vxsp_destroy(context);
    delete context;
    // Destroy must have given back every record and block.
    if (host.blocks != 0 || host.records != 0)
        abort();
    return 0;
}
