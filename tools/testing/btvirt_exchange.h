#pragma once
// Test support: two programs' worth of transport against BlueZ's emulated
// controllers, each a facade over any configuration. They reset their
// controllers, read address and buffer sizes, one finds the other by inquiry
// and connects, both move 1 MB of ACL data each way under the router's
// credits, and they disconnect.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "packets/hci_data.h"
#include "packets/hci_pdu.h"
#include "runtime/testing/eventually.h"
#include "tools/btvirt_service.h"
#include "tools/testing/virtual_controllers_fixture.h"
#include "transports/config/transport_config.h"
#include "transports/core/pdu_handler.h"
#include "transports/core/transport_facade.h"
#include "transports/core/transport_worker.h"
#include "transports/devices/ports.h"

namespace btvirt_exchange {

using Bytes = std::vector<uint8_t>;

constexpr size_t kDataBytes = 1u << 20;
constexpr int kWaitMs = 20000;
// A transfer counts as stalled when no byte has moved for this long.
constexpr int kStallMs = 8000;

// The byte at position i of the data each side sends.
inline uint8_t pattern(size_t i, uint8_t salt) {
    return static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16) ^ salt);
}

class Handler : public PduHandler {
  public:
    ~Handler() = default;

    void on_status(int code) override {
        std::lock_guard g(mutex);
        codes.push_back(code);
        changed.notify_all();
    }
    void on_vxcmd(const VxcmdVaridPdu&) override {}
    void on_chip_request(const VxcmdChannel3Pdu&) override {}
    void on_hci_event(const HciEventPdu& p) override {
        std::lock_guard g(mutex);
        events.emplace_back(p.data(), p.data() + p.size());
        changed.notify_all();
    }
    void on_acl_data(const HciAclPdu& p) override {
        std::lock_guard g(mutex);
        if (p.size() >= 4) {
            handles.push_back(p.get_u16(0) & 0x0FFF);
            data.insert(data.end(), p.data() + 4, p.data() + p.size());
        }
        changed.notify_all();
    }
    void on_sco_data(const HciScoPdu&) override {}
    void on_channel11(const Pdu&) override {}
    void on_channel13(const VxcmdChannel13Pdu&) override {}

    // Waits for the first event from `from` on that matches; empty on time-out.
    template <class F>
    Bytes wait_event(size_t* from, F match) {
        std::unique_lock g(mutex);
        Bytes found;
        changed.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] {
            for (; *from < events.size(); ++*from) {
                if (match(events[*from])) {
                    found = events[(*from)++];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Waits while data keeps arriving; false once no byte has come for
    // kStallMs. *got tells how far it came.
    bool wait_data(size_t bytes, size_t* got) {
        std::unique_lock g(mutex);
        size_t last = data.size();
        auto moved = std::chrono::steady_clock::now();
        for (;;) {
            if (data.size() >= bytes)
                break;
            changed.wait_for(g, std::chrono::milliseconds(500));
            auto now = std::chrono::steady_clock::now();
            if (data.size() != last) {
                last = data.size();
                moved = now;
            } else if (now - moved > std::chrono::milliseconds(kStallMs)) {
                break;
            }
        }
        *got = data.size();
        return data.size() >= bytes;
    }
    size_t data_now() {
        std::lock_guard g(mutex);
        return data.size();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> events;
    std::vector<int> codes;
    std::vector<int> handles;
    Bytes data;
};

// One program's side: a facade over a configuration.
struct Side {
    explicit Side(TransportConfig* config) : facade(config, &handler) {}

    bool start() {
        if (!facade.open())
            return false;
        facade.start_worker();
        // Some links come up only after a handshake with the chip.
        return runtime_testing::eventually([this] { return facade.wait_ready(0); });
    }
    void send(uint16_t opcode, const Bytes& params = {}) {
        Bytes b = {static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
                   static_cast<uint8_t>(params.size())};
        b.insert(b.end(), params.begin(), params.end());
        facade.send_bytes(PDU_CHANNEL_HCI, b.data(), static_cast<int>(b.size()), true);
    }
    // The next event with this code after what was already looked at.
    Bytes event(uint8_t code) {
        return handler.wait_event(&seen, [code](const Bytes& e) { return e[0] == code; });
    }
    // Command Complete (or Command Status) of the opcode.
    Bytes reply(uint16_t opcode) {
        return handler.wait_event(&seen, [opcode](const Bytes& e) {
            if (e.size() >= 5 && e[0] == 0x0E)
                return (e[3] | e[4] << 8) == opcode;
            if (e.size() >= 6 && e[0] == 0x0F)
                return (e[4] | e[5] << 8) == opcode;
            return false;
        });
    }
    Bytes command(uint16_t opcode, const Bytes& params = {}) {
        send(opcode, params);
        return reply(opcode);
    }

    TransportWorker* router() { return static_cast<TransportWorker*>(facade.impl()); }

    Handler handler;
    TransportFacade facade;
    size_t seen = 0;
};

struct Controller {
    Bytes address;
    int acl_length = 0;
    int acl_packets = 0;
};

inline Controller bring_up(Side& side) {
    Controller c;
    EXPECT_TRUE(side.facade.reset(2000, 0));
    Bytes reset = side.reply(0x0C03);
    EXPECT_EQ(reset.size(), 6u);
    if (reset.size() != 6 || reset[5] != 0)
        return c;
    Bytes addr = side.command(0x1009);
    if (addr.size() != 12 || addr[5] != 0)
        return c;
    c.address.assign(addr.begin() + 6, addr.end());
    Bytes sizes = side.command(0x1005);
    if (sizes.size() != 13 || sizes[5] != 0)
        return c;
    c.acl_length = sizes[6] | sizes[7] << 8;
    c.acl_packets = sizes[9] | sizes[10] << 8;
    return c;
}

// Queues the data as ACL packets of the controller's size on the handle.
inline void send_data(Side& side, int handle, int acl_length, uint8_t salt) {
    Bytes packet;
    for (size_t at = 0; at < kDataBytes;) {
        size_t n = std::min(kDataBytes - at, static_cast<size_t>(acl_length));
        packet = {static_cast<uint8_t>(handle), static_cast<uint8_t>(0x20 | (handle >> 8)),
                  static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
        for (size_t i = 0; i < n; ++i)
            packet.push_back(pattern(at + i, salt));
        side.facade.send_bytes(PDU_CHANNEL_ACL, packet.data(), static_cast<int>(packet.size()),
                               true);
        at += n;
    }
}

// Starts both sides and brings their controllers up.
inline void start_both(Side& a, Side& b, Controller* ca, Controller* cb) {
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    *ca = bring_up(a);
    *cb = bring_up(b);
    ASSERT_EQ(ca->address.size(), 6u);
    ASSERT_EQ(cb->address.size(), 6u);
    EXPECT_NE(ca->address, cb->address);
    ASSERT_GT(ca->acl_length, 0);
    ASSERT_GT(cb->acl_length, 0);
    ASSERT_GT(ca->acl_packets, 0);
    ASSERT_GT(cb->acl_packets, 0);
}

// a finds b by inquiry and connects; the handles each side got.
inline void link_up(Side& a, Side& b, const Controller& ca, const Controller& cb, int* handle_a,
                    int* handle_b) {
    // b answers inquiries and pages.
    Bytes scan = b.command(0x0C1A, {0x03});
    ASSERT_EQ(scan.size(), 6u);
    ASSERT_EQ(scan[5], 0);

    // a inquires until it has found b.
    Bytes status = a.command(0x0401, {0x33, 0x8B, 0x9E, 0x04, 0x00});
    ASSERT_FALSE(status.empty());
    ASSERT_EQ(status[2], 0) << "inquiry refused";
    bool found = false;
    while (!found) {
        Bytes result = a.handler.wait_event(&a.seen, [](const Bytes& e) {
            return e[0] == 0x02 || e[0] == 0x22 || e[0] == 0x2F || e[0] == 0x01;
        });
        ASSERT_FALSE(result.empty()) << "no inquiry result";
        ASSERT_NE(result[0], 0x01) << "inquiry ended without finding the other controller";
        // Every result format starts its responses with the address.
        if (result.size() >= 9 && Bytes(result.begin() + 3, result.begin() + 9) == cb.address)
            found = true;
    }
    a.command(0x0402);  // Inquiry_Cancel

    // a connects; b accepts.
    Bytes create = cb.address;
    for (uint8_t x : {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01})
        create.push_back(x);
    status = a.command(0x0405, create);
    ASSERT_FALSE(status.empty());
    ASSERT_EQ(status[2], 0) << "Create_Connection refused";
    Bytes request = b.event(0x04);
    ASSERT_EQ(request.size(), 12u);
    EXPECT_EQ(Bytes(request.begin() + 2, request.begin() + 8), ca.address);
    Bytes accept(request.begin() + 2, request.begin() + 8);
    accept.push_back(0x01);  // stay slave
    b.command(0x0409, accept);
    Bytes done_a = a.event(0x03), done_b = b.event(0x03);
    ASSERT_EQ(done_a.size(), 13u);
    ASSERT_EQ(done_b.size(), 13u);
    ASSERT_EQ(done_a[2], 0) << "connection failed";
    ASSERT_EQ(done_b[2], 0) << "connection failed";
    *handle_a = done_a[3] | done_a[4] << 8;
    *handle_b = done_b[3] | done_b[4] << 8;
}

// The whole exchange, with a finding and calling b. `pause` runs between its
// phases (after bring-up, the connection and the data).
inline void run_exchange(
    Side& a, Side& b, const std::function<void()>& pause = [] {}) {
    Controller ca, cb;
    ASSERT_NO_FATAL_FAILURE(start_both(a, b, &ca, &cb));
    pause();
    int handle_a = 0, handle_b = 0;
    ASSERT_NO_FATAL_FAILURE(link_up(a, b, ca, cb, &handle_a, &handle_b));
    pause();

    // 1 MB each way at once, as the controllers' buffers allow.
    send_data(a, handle_a, ca.acl_length, 0x00);
    send_data(b, handle_b, cb.acl_length, 0x5A);
    for (auto [to, from, name] : {std::tuple{&b, &a, "a to b"}, std::tuple{&a, &b, "b to a"}}) {
        size_t got = 0;
        if (to->handler.wait_data(kDataBytes, &got))
            continue;
        // Tell a loss (all handed to the controller) from a sender that waits
        // for credit, and both from an emulator that went away.
        const int queued = from->router()->queued(PDU_CHANNEL_ACL);
        FAIL() << name << " stalled: no byte for " << kStallMs / 1000 << " s after " << got
               << " of " << kDataBytes << " bytes (the other way " << from->handler.data_now()
               << "); " << queued << " ACL packets still queued at the sender, its ACL credit "
               << from->router()->credit(PDU_CHANNEL_ACL)
               << (queued == 0 ? " (all was handed to the controller: bytes were lost)" : "")
               << "; " << BtvirtService::describe_emulator();
    }
    for (auto [side, salt, handle] :
         {std::tuple{&b, uint8_t{0x00}, handle_b}, std::tuple{&a, uint8_t{0x5A}, handle_a}}) {
        std::lock_guard g(side->handler.mutex);
        const Bytes& got = side->handler.data;
        ASSERT_EQ(got.size(), kDataBytes);
        size_t bad = 0;
        while (bad < got.size() && got[bad] == pattern(bad, salt))
            ++bad;
        EXPECT_EQ(bad, kDataBytes) << "first wrong byte";
        for (int h : side->handler.handles)
            ASSERT_EQ(h, handle);
    }
    EXPECT_EQ(a.facade.acl_backlog(handle_a), 0);
    pause();

    // a hangs up; both hear of it.
    Bytes status = a.command(
        0x0406, {static_cast<uint8_t>(handle_a), static_cast<uint8_t>(handle_a >> 8), 0x13});
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status[2], 0);
    Bytes gone_a = a.event(0x05), gone_b = b.event(0x05);
    ASSERT_EQ(gone_a.size(), 6u);
    ASSERT_EQ(gone_b.size(), 6u);
    EXPECT_EQ(gone_a[3] | gone_a[4] << 8, handle_a);
    EXPECT_EQ(gone_b[3] | gone_b[4] << 8, handle_b);

    std::lock_guard ga(a.handler.mutex), gb(b.handler.mutex);
    EXPECT_TRUE(a.handler.codes.empty());
    EXPECT_TRUE(b.handler.codes.empty());
}

// a calls b; then a (when a_goes) or b closes its port without a word to its
// controller, as a program that is killed does (or resets its controller
// first, as a program that ends does), and the other side hears that the
// link ended, as it would from a real controller.
inline void peer_hears_the_port_close(std::unique_ptr<Side> a, std::unique_ptr<Side> b, bool a_goes,
                                      bool reset_first = false) {
    Controller ca, cb;
    ASSERT_NO_FATAL_FAILURE(start_both(*a, *b, &ca, &cb));
    int handle_a = 0, handle_b = 0;
    ASSERT_NO_FATAL_FAILURE(link_up(*a, *b, ca, cb, &handle_a, &handle_b));
    const int handle = a_goes ? handle_b : handle_a;
    std::unique_ptr<Side>& goes = a_goes ? a : b;
    Side& stays = a_goes ? *b : *a;
    if (reset_first) {
        ASSERT_EQ(goes->command(0x0C03).size(), 6u) << "no answer to the Reset";
    }
    goes.reset();
    Bytes gone = stays.event(0x05);
    ASSERT_EQ(gone.size(), 6u) << "no Disconnection Complete at the side that stayed";
    EXPECT_EQ(gone[2], 0);
    EXPECT_EQ(gone[3] | gone[4] << 8, handle);
}

// The tool serving one pipe and one pty, and a configuration for each that
// the test makes from the port's device path.
class PipeAndPty : public tools_testing::VirtualControllersFixture {
  protected:
    virtual TransportConfig* make_pipe(const char* path) = 0;
    virtual TransportConfig* make_pty(const wchar_t* path) = 0;

    // Name prefix and extra arguments of the tool.
    void Start(const std::string& prefix, const std::vector<std::string>& extra = {}) {
        StartTool(prefix, 1, 1, extra);
        if (IsSkipped() || HasFatalFailure())
            return;
        pipe_config_ = make_pipe(device_path(tool_.pipe_names[0]).c_str());
        add_ref(pipe_config_);
        std::wstring com(tool_.pty_ports[0].begin(), tool_.pty_ports[0].end());
        pty_config_ = make_pty((L"\\\\.\\" + com).c_str());
        add_ref(pty_config_);
    }
    void TearDown() override {
        release(pipe_config_);
        release(pty_config_);
        VirtualControllersFixture::TearDown();
    }

    TransportConfig* pipe_config_ = nullptr;
    TransportConfig* pty_config_ = nullptr;
};

// The ways one side of a pipe-and-pty pair goes without a word to its
// controller (see peer_hears_the_port_close), run over each transport as
//   using XWhenASideGoes = btvirt_exchange::WhenASideGoes<XOverBtvirt>;
//   TEST_P(XWhenASideGoes, TheOtherSideHearsTheLinkEnd) { Run(); }
//   INSTANTIATE_TEST_SUITE_P(, XWhenASideGoes, btvirt_exchange::ways_a_side_goes(),
//                            btvirt_exchange::way_name);
struct SideGoes {
    const char* name;
    bool pipe_goes;    // else the pty side goes
    bool reset_first;  // it resets its controller first, as a program that ends does
};

inline auto ways_a_side_goes() {
    return ::testing::Values(SideGoes{"ThePipeSideGoes", true, false},
                             SideGoes{"ThePtySideGoes", false, false},
                             SideGoes{"ThePipeSideResetsAndGoes", true, true});
}

inline std::string way_name(const ::testing::TestParamInfo<SideGoes>& info) {
    return info.param.name;
}

template <class Fixture>
class WhenASideGoes : public Fixture, public ::testing::WithParamInterface<SideGoes> {
  protected:
    void Run() {
        const SideGoes& way = this->GetParam();
        peer_hears_the_port_close(std::make_unique<Side>(this->pipe_config_),
                                  std::make_unique<Side>(this->pty_config_), way.pipe_goes,
                                  way.reset_first);
    }
};

}  // namespace btvirt_exchange
