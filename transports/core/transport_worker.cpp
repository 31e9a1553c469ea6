#include "transports/core/transport_worker.h"

#include <algorithm>
#include <climits>

#include "packets/hci_command_complete.h"
#include "packets/hci_commands.h"
#include "packets/hci_data.h"
#include "packets/hci_event_table.h"
#include "packets/hci_events.h"
#include "packets/hci_pdu.h"
#include "packets/vxcmd.h"
#include "platform/spin_watch.h"
#include "platform/wait_result.h"
#include "transports/core/pdu_handler.h"

namespace {

constexpr uint32_t kWorkerWaitMs = 1000;

// After a pass the worker watches its signal for up to kWatchNs before it
// sleeps: where each packet waits for the one before it to complete, the
// completion comes back within about that time, and a raise that finds the
// worker awake costs neither side a system call. A side that only receives
// soon stops watching (platform::AdaptiveWatch).
constexpr int64_t kWatchNs = 50000;

// Per pass and channel, so that one busy source cannot starve the others.
constexpr int kPacketsPerPass = 8;

constexpr uint16_t kResetSequenceNumber = 0x0E4D;
constexpr uint16_t kVxcmdTypeResponse = 1;
constexpr uint16_t kVxcmdTypeSetRequest = 2;

// Commands that never wait for credit: replies the controller is waiting
// for, flow-control reports, Reset and the tunnel's own fragments.
constexpr uint16_t kImmediateOpcodes[] = {
    HciHostNumCompletedPacketsCommandPdu::kOpcode,
    HciLinkKeyReqReplyCommandPdu::kOpcode,
    HciLinkKeyReqNegReplyCommandPdu::kOpcode,
    HciPinCodeReqReplyCommandPdu::kOpcode,
    HciPinCodeReqNegReplyCommandPdu::kOpcode,
    HciResetCommandPdu::kOpcode,
    kTunnelOpcode,
};

// The event header: code and parameter length.
constexpr uint16_t kEventHeader = 2;

template <typename Request>
Pdu chip_reset_request() {
    Request request;
    request.set_type(kVxcmdTypeSetRequest);
    request.set_seqno(kResetSequenceNumber);
    return request;
}

int initial_credit(int channel) {
    switch (channel) {
        case PDU_CHANNEL_VXCMD:
            return 1;
        case PDU_CHANNEL_HCI:
            return 1;
        case PDU_CHANNEL_ACL:
            return 0;
        default:
            return ChannelQueue::kUnlimited;
    }
}

}  // namespace

// --- worker thread and base ---

uint32_t TransportWorkerThread::Run() {
    owner->worker_loop();
    return 0;
}

TransportWorkerBase::TransportWorkerBase()
    : stop_node(&work_signal),
      ready(false),
      done_node(&done_signal),
      worker_thread(nullptr),
      stopping(false),
      loop_ended(true),
      idle_wait_ms(kWorkerWaitMs) {
    done_signal.Raise(&done_node);
}

TransportWorkerBase::~TransportWorkerBase() {
    stop_and_wait();
    delete worker_thread;  // waits for the thread itself to end
    worker_thread = nullptr;
}

bool TransportWorkerBase::open() {
    TransportHandle* handle = transport();
    return handle && handle->open();
}

void TransportWorkerBase::start_worker() {
    if (!worker_thread)
        worker_thread = new TransportWorkerThread(this);
    if (worker_thread->IsRunning())
        return;
    // Lowered here rather than by the thread, so that a stop right after this
    // call waits for the loop instead of racing its start.
    loop_ended = false;
    done_signal.Lower(&done_node);
    if (!worker_thread->Start()) {
        loop_ended = true;
        done_signal.Raise(&done_node);
    }
}

bool TransportWorkerBase::wait_ready(int timeout_ms) {
    if (!ready) {
        TransportHandle* handle = transport();
        ready = handle && handle->wait_ready(timeout_ms);
    }
    return ready;
}

void TransportWorkerBase::stop_and_wait() {
    stopping = true;
    work_signal.Raise(&stop_node);
    while (!loop_ended.load(std::memory_order_acquire)) {
        done_signal.Wait(platform::kInfinite);
    }
}

void TransportWorkerBase::worker_loop() {
    done_signal.Lower(&done_node);
    platform::AdaptiveWatch watch;
    // Wait(0) makes no system call.
    const auto spin = [this] {
        return platform::spin_until([this] { return work_signal.Wait(0); }, kWatchNs);
    };
    bool pumped = false;
    for (;;) {
        if (pumped && !work_signal.Wait(0))
            watch.watch(spin);
        if (!work_signal.Wait(idle_wait_ms.load(std::memory_order_relaxed))) {
            pumped = false;
            continue;
        }
        if (stopping)
            break;
        pump();
        pumped = true;
    }
    done_signal.Raise(&done_node);
    loop_ended.store(true, std::memory_order_release);
}

// --- channel queue ---

ChannelQueue::ChannelQueue(WaitObject* signal, int credit)
    : credit(credit), count(0), node(signal) {}

void ChannelQueue::update_node() {
    const bool want = count > 0 && credit != 0;
    if (want == node_raised)
        return;
    node_raised = want;
    ready.store(want, std::memory_order_release);
    if (want) {
        node.object->Raise(&node);
    } else {
        node.object->Lower(&node);
    }
}

void ChannelQueue::push(const Pdu& packet) {
    CriticalSectionGuard guard(lock);
    queue.push_back(packet);
    ++count;
    update_node();
}

bool ChannelQueue::take(Pdu* out) {
    std::vector<Pdu> one;
    if (take_some(one, 1) == 0)
        return false;
    *out = one.front();
    return true;
}

int ChannelQueue::take_some(std::vector<Pdu>& out, int max) {
    CriticalSectionGuard guard(lock);
    int n = std::max(std::min(max, count), 0);
    if (credit >= 0)
        n = std::min(n, credit);
    for (int i = 0; i < n; ++i) {
        out.push_back(queue.front());
        queue.pop_front();
    }
    count -= n;
    if (credit > 0)
        credit -= n;
    update_node();
    return n;
}

void ChannelQueue::set_credit(int value) {
    CriticalSectionGuard guard(lock);
    credit = value;
    update_node();
}

void ChannelQueue::add_credit(int value) {
    CriticalSectionGuard guard(lock);
    if (credit < 0)
        return;  // no limit stays no limit
    credit = value > INT_MAX - credit ? INT_MAX : credit + value;
    update_node();
}

int ChannelQueue::drop_if(bool (*pick)(const Pdu& packet, int value), int value) {
    CriticalSectionGuard guard(lock);
    int dropped = 0;
    for (auto it = queue.begin(); it != queue.end();) {
        if (pick(*it, value)) {
            it = queue.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    count -= dropped;
    update_node();
    return dropped;
}

int ChannelQueue::credit_now() {
    CriticalSectionGuard guard(lock);
    return credit;
}

int ChannelQueue::count_now() {
    CriticalSectionGuard guard(lock);
    return count;
}

// --- receive queue and status forwarder ---

ReceiveQueue::ReceiveQueue(WaitObject* signal) : count(0), node(signal) {}

ReceiveQueue::~ReceiveQueue() {
    CriticalSectionGuard guard(lock);
    queue.clear();
    count = 0;
}

void ReceiveQueue::receive(int channel, const uint8_t* data, int length) {
    if (length < 0 || (!data && length > 0))
        return;
    Pdu packet(channel, data, static_cast<uint32_t>(length));
    CriticalSectionGuard guard(lock);
    queue.push_back(packet);
    bytes += static_cast<size_t>(length);
    if (++count == 1) {
        waiting.store(true, std::memory_order_release);
        node.object->Raise(&node);
    }
    if (count >= kMaxPackets || bytes >= kMaxBytes)
        full.store(true, std::memory_order_release);
}

void ReceiveQueue::set_room_callback(RoomFunction function, void* context) {
    CriticalSectionGuard guard(lock);
    room_function = function;
    room_context = context;
}

bool ReceiveQueue::take(Pdu* out) {
    std::vector<Pdu> one;
    if (take_some(one, 1) == 0)
        return false;
    *out = one.front();
    return true;
}

int ReceiveQueue::take_some(std::vector<Pdu>& out, int max) {
    RoomFunction wake = nullptr;
    void* context = nullptr;
    int n = 0;
    {
        CriticalSectionGuard guard(lock);
        for (; n < max && count > 0; ++n) {
            out.push_back(queue.front());
            queue.pop_front();
            bytes -= out.back().size();
            --count;
        }
        if (n == 0)
            return 0;
        if (count == 0) {
            waiting.store(false, std::memory_order_relaxed);
            node.object->Lower(&node);
        }
        if (full.load(std::memory_order_relaxed) && count <= kMaxPackets / 2 &&
            bytes <= kMaxBytes / 2) {
            full.store(false, std::memory_order_release);
            wake = room_function;
            context = room_context;
        }
    }
    if (wake)
        wake(context);
    return n;
}

int ReceiveQueue::count_now() {
    CriticalSectionGuard guard(lock);
    return count;
}

void StatusForwarder::on_status(int code) {
    if (handler)
        handler->on_status(code);
}

// --- router ---

TransportWorker::TransportWorker(TransportConfig* config, PduHandler* handler)
    : handler(handler),
      receive_queue(&work_signal),
      channel_queues{},
      acl_credit_set(false),
      status_forwarder(handler),
      sinks{&receive_queue, &status_forwarder},
      transport_handle(new TransportHandle(config, &sinks)) {
    for (int ch = 0; ch < kTransportChannels; ++ch) {
        channel_queues[ch] = new ChannelQueue(&work_signal, initial_credit(ch));
    }
    batch.reserve(kPacketsPerPass);
    send_batch.reserve(kPacketsPerPass);
}

TransportWorker::~TransportWorker() {
    transport_handle->close();
    stop_and_wait();
    for (ChannelQueue*& queue : channel_queues) {
        delete queue;  // packets still queued are never sent
        queue = nullptr;
    }
    transport_handle->destroy();
    delete transport_handle;
    transport_handle = nullptr;
}

bool TransportWorker::is_immediate_command(const Pdu& packet) {
    if (packet.channel() != PDU_CHANNEL_HCI || packet.size() < 2)
        return false;
    const uint16_t opcode = packet.get_u16(0);
    for (uint16_t immediate : kImmediateOpcodes) {
        if (opcode == immediate)
            return true;
    }
    return false;
}

bool TransportWorker::send(const Pdu& packet, bool queued) {
    const int channel = packet.channel();
    if (channel < 0 || channel >= kTransportChannels || !queued || is_immediate_command(packet)) {
        transport_handle->send(packet);
        return true;
    }
    if (channel == PDU_CHANNEL_ACL)
        backlog.add(packet);
    channel_queues[channel]->push(packet);
    return true;
}

bool TransportWorker::send_bytes(int channel, const uint8_t* data, int length, bool queued) {
    if (length < 0 || (!data && length > 0))
        return true;
    return send(Pdu(channel, data, static_cast<uint32_t>(length)), queued);
}

int TransportWorker::acl_backlog(int handle) {
    return backlog.query(handle);
}

int TransportWorker::credit(int channel) {
    if (channel < 0 || channel >= kTransportChannels)
        return ChannelQueue::kUnlimited;
    return channel_queues[channel]->credit_now();
}

int TransportWorker::queued(int channel) {
    if (channel < 0 || channel >= kTransportChannels)
        return 0;
    return channel_queues[channel]->count_now();
}

bool TransportWorker::reset(int timeout_ms, int kind) {
    Pdu packet = empty_pdu;
    switch (kind) {
        case 0:
            packet = HciResetCommandPdu();
            break;
        case 1:
            packet = chip_reset_request<Vxcmd4001Pdu>();
            break;
        case 2:
            packet = chip_reset_request<Vxcmd4002Pdu>();
            break;
        default:
            return false;
    }
    transport_handle->send_and_wait(packet, timeout_ms);
    return true;
}

void TransportWorker::pump() {
    send_step();
    receive_step();
}

void TransportWorker::send_step() {
    // A pass's share of one channel is taken under one lock and sent outside
    // it. Only this thread takes and changes credits, so taking them together
    // lets go exactly what taking them one by one would.
    for (int ch = 0; ch < kTransportChannels; ++ch) {
        if (!channel_queues[ch]->maybe_ready())
            continue;
        channel_queues[ch]->take_some(send_batch, kPacketsPerPass);
        for (const Pdu& packet : send_batch) {
            transport_handle->send(packet);
            if (ch == PDU_CHANNEL_ACL) {
                backlog.sub(packet);
                ++acl_in_flight[HciAclPdu(packet).handle()];
            }
        }
        send_batch.clear();  // the router keeps no packet between passes
    }
}

void TransportWorker::receive_step() {
    if (!receive_queue.maybe_ready())
        return;
    // Each packet still updates the credits before the handler sees it, and
    // before the next one is looked at. What its credit lets go leaves
    // before the handler runs: the handler may wait for another thread (the
    // window), and with a controller of one or two buffers each packet would
    // otherwise wait for that hand-over, twice a wake-up on a busy machine.
    receive_queue.take_some(batch, kPacketsPerPass);
    for (const Pdu& packet : batch) {
        account(packet);
        send_step();
        if (handler)
            handler->receive(packet);
    }
    batch.clear();
}

void TransportWorker::account(const Pdu& packet) {
    switch (packet.channel()) {
        case PDU_CHANNEL_VXCMD:
            channel_queues[PDU_CHANNEL_VXCMD]->set_credit(1);
            break;
        case PDU_CHANNEL_HOST_QUERY:
            if (packet.size() >= 2 && VxcmdPdu(packet).type() == kVxcmdTypeSetRequest) {
                Pdu answer = packet.clone();
                answer.set_u16(0, kVxcmdTypeResponse);
                channel_queues[PDU_CHANNEL_HOST_QUERY]->push(answer);
            }
            break;
        case PDU_CHANNEL_HCI:
            account_event(packet);
            break;
        default:
            break;
    }
}

namespace {

struct EventAction {
    uint8_t code;
    uint16_t min_size;  // a shorter event changes nothing
    void (TransportWorker::*action)(const Pdu&);
};

// An event of a fixed size with its table's code and size.
consteval EventAction exact(const char* name, void (TransportWorker::*action)(const Pdu&)) {
    return {hci_event_code(name), hci_event_size(hci_event_code(name)), action};
}

}  // namespace

void TransportWorker::account_event(const Pdu& event) {
    static constexpr EventAction kActions[] = {
        exact("Connection Complete", &TransportWorker::on_connection_complete),
        exact("Disconnection Complete", &TransportWorker::on_disconnection_complete),
        // Num_HCI_Command_Packets is there before the opcode.
        {HciCommandCompletePdu::kEventCode, kEventHeader + 1,
         &TransportWorker::on_command_complete},
        exact("Command Status", &TransportWorker::on_command_status),
        {hci_event_code("Number Of Completed Packets"), kEventHeader + 1,
         &TransportWorker::on_completed_packets},
    };
    if (event.size() < kEventHeader)
        return;
    const uint8_t code = HciEventPdu(event).event_code();
    for (const EventAction& a : kActions) {
        if (a.code == code) {
            if (event.size() >= a.min_size)
                (this->*a.action)(event);
            return;
        }
    }
}

// Fields are read only where the event holds them; a short event changes nothing.

void TransportWorker::on_command_complete(const Pdu& event) {
    HciCommandCompletePdu complete(event);
    channel_queues[PDU_CHANNEL_HCI]->set_credit(complete.num_hci_command_packets());
    if (acl_credit_set || complete.size() < HciCommandCompletePdu::kReturnParameters - 1 ||
        complete.command_opcode() != HciReadBufferSizeCommandPdu::kOpcode) {
        return;
    }
    HciReadBufferSizeCompletePdu reply(event);
    if (!reply.is_valid())
        return;
    acl_credit_set = true;
    channel_queues[PDU_CHANNEL_ACL]->set_credit(reply.hc_total_num_acl_data_packets());
}

void TransportWorker::on_command_status(const Pdu& event) {
    HciCommandStatusEventPdu status(event);
    channel_queues[PDU_CHANNEL_HCI]->set_credit(status.num_hci_command_packets());
}

void TransportWorker::on_completed_packets(const Pdu& event) {
    HciNumCompletedPacketsEventPdu completed(event);
    const int handles = completed.num_handles();
    int total = 0;
    for (int i = 0; i < handles; ++i) {
        uint16_t handle = 0, count = 0;
        completed.get_entry(static_cast<uint32_t>(i), handle, count);
        total += count;  // at most 255 * 65535, no overflow
        auto it = acl_in_flight.find(handle & 0x0FFF);
        if (it != acl_in_flight.end())
            it->second = std::max(0, it->second - count);
    }
    if (total)
        channel_queues[PDU_CHANNEL_ACL]->add_credit(total);
}

void TransportWorker::on_connection_complete(const Pdu& event) {
    HciConnCompleteEventPdu complete(event);
    backlog.on_connect(complete.connection_handle());
}

void TransportWorker::on_disconnection_complete(const Pdu& event) {
    HciDisconnectCompleteEventPdu complete(event);
    const uint16_t handle = complete.connection_handle() & 0x0FFF;
    backlog.on_disconnect(handle);
    // The controller has flushed what it held for the handle, without
    // reporting it complete: those buffers are free again. What still waits
    // here would go to a handle that no longer exists and never come back.
    channel_queues[PDU_CHANNEL_ACL]->drop_if(
        [](const Pdu& packet, int dead) { return HciAclPdu(packet).handle() == dead; }, handle);
    auto it = acl_in_flight.find(handle);
    if (it == acl_in_flight.end())
        return;
    if (it->second > 0 && acl_credit_set)
        channel_queues[PDU_CHANNEL_ACL]->add_credit(it->second);
    acl_in_flight.erase(it);
}
