#pragma once
// The VXSP engine: the reliable link over a byte stream, as plain functions on
// a context. No threads, no clock and no allocation of its own: its host gives
// it an environment table, a pool of packet records, the time at each run, and
// moves encoded bytes between the engine's two 32-byte rings and the port.
// Inside, ten cooperative tasks share the context under a small scheduler.
#include <cstddef>
#include <cstdint>

#include "transports/vxsp/vxsp_config.h"
#include "transports/vxsp/vxsp_frame.h"

struct vxsp_request;
struct vxsp_context;

// Request status values.
constexpr int VXSP_STATUS_DONE = 0;
constexpr int VXSP_STATUS_PENDING = 1;
constexpr int VXSP_STATUS_TRUNCATED = 2;  // received packet longer than the buffer
constexpr int VXSP_STATUS_CANCELLED = 3;  // at teardown, or given up when the peer restarted

// The ten tasks, in the order the scheduler offers them the processor.
enum vxsp_task_index {
    VXSP_TASK_RETRANSMIT,
    VXSP_TASK_TRANSMIT_SELECT,
    VXSP_TASK_WINDOW_FILL,
    VXSP_TASK_RECEIVE_DISPATCH,
    VXSP_TASK_SLIP_TRANSMIT,
    VXSP_TASK_SLIP_RECEIVE,
    VXSP_TASK_SEND_INTAKE,
    VXSP_TASK_DELIVER,
    VXSP_TASK_LINK_SEND,
    VXSP_TASK_LINK_RECEIVE,
    VXSP_TASK_COUNT
};
constexpr uint16_t VXSP_ALL_TASKS = (1u << VXSP_TASK_COUNT) - 1;

constexpr int VXSP_RING_BYTES = 32;
constexpr int VXSP_WINDOW_SLOTS = 8;
constexpr uint32_t VXSP_IDLE_PERIOD = 10000;  // ms: vxsp_run's answer with no timer due

// Channel flag bits.
constexpr uint8_t VXSP_CHANNEL_OPEN = 0x80;
constexpr uint8_t VXSP_CHANNEL_COPY = 0x04;
constexpr uint8_t VXSP_CHANNEL_RELIABLE = 0x02;

// Link states.
constexpr uint32_t VXSP_LINK_SENDING_SYNC = 0;
constexpr uint32_t VXSP_LINK_SENDING_CONF = 1;
constexpr uint32_t VXSP_LINK_ESTABLISHED = 2;

struct vxsp_packet {
    vxsp_packet* next;
    vxsp_request* request;  // carried user request, null when none
    uint32_t header;
    uint8_t* payload;
    uint8_t owned;  // payload allocated by the engine, freed with the record
};

using vxsp_completion = void (*)(vxsp_request* request, int status, void* argument);

// One user buffer posted to a channel; the user owns it, the engine holds it
// from posting to completion.
struct vxsp_request {
    vxsp_request* next;
    uint8_t* buffer;
    vxsp_completion completion;
    void* argument;
    int status;
    uint16_t length;  // bytes to send, or the buffer's size, replaced by the bytes received
    uint8_t channel;
};

struct vxsp_channel {
    vxsp_context* context;
    uint8_t channel;
};

struct vxsp_environment {
    void* (*alloc)(void* user, size_t size);
    void (*free)(void* user, void* block);
    void (*lock)(void* user);
    void (*unlock)(void* user);
    void (*wake)(void* user);  // a request was posted
    void (*peer_restarted)(void* user);
    void (*retransmit_limit)(void* user);
    void (*release_record)(void* user, vxsp_packet* record);
    uint32_t time_mask;
    void* user;
};

// An event is the set of tasks waiting on it, bit i for task i.
using vxsp_event = uint16_t;

struct vxsp_packet_queue {
    vxsp_packet* head;
    vxsp_packet* tail;
    vxsp_event event;  // signalled when the queue stops being empty
};

struct vxsp_request_list {
    vxsp_request* head;
    vxsp_request* tail;
};

struct vxsp_request_queue {
    vxsp_request* head;
    vxsp_request* tail;
    vxsp_event event;
};

struct vxsp_ring {
    vxsp_event event;
    uint8_t ring_bytes[VXSP_RING_BYTES];
    uint8_t count;
    uint8_t write_index;
    uint8_t threshold;  // 0 when nobody waits
};

struct vxsp_timer {
    vxsp_event event;
    uint32_t deadline;  // masked time
};

struct vxsp_window {
    vxsp_packet* items[VXSP_WINDOW_SLOTS];
    vxsp_event to_send;
    vxsp_event room;
    uint8_t size;        // slots in use: the window size
    uint8_t oldest;      // slot of the oldest packet
    uint8_t write_slot;  // slot for the next packet added
    uint8_t unsent;      // packets still to send (new or again)
    uint8_t in_window;   // packets sent and not yet acknowledged, or to send
    uint8_t next_slot;   // slot of the next packet to send
};

struct vxsp_slip_tx {
    uint8_t state;  // vxsp_slip_tx_state
    const uint8_t* source;
    uint8_t header_bytes[kVxspHeaderBytes];
    uint16_t remaining;
    uint16_t crc;
};

struct vxsp_slip_rx {
    vxsp_packet* packet = nullptr;  // the record being filled
    bool header_waiting = false;    // a header passed and waits for a record
    VxspFrameParser parser;
};

// Value-initialised (vxsp_init) before use.
struct vxsp_context {
    const vxsp_environment* env;
    vxsp_request_list rx_intake;
    vxsp_request_list tx_intake;
    vxsp_packet_queue unreliable_queue;
    vxsp_packet_queue reliable_queue;
    vxsp_packet_queue received_queue;
    vxsp_packet_queue deliver_queue;
    vxsp_packet_queue link_queue;
    vxsp_packet* tx_current;
    vxsp_event tx_idle;
    vxsp_event tx_ready;
    vxsp_event tx_record_freed;
    vxsp_event rx_record_freed;
    vxsp_packet_queue free_records;
    uint8_t tx_records_used;
    uint8_t rx_records_used;
    uint8_t records_total;
    vxsp_ring tx_ring;
    vxsp_ring rx_ring;
    const vxsp_config* config;
    uint32_t now;
    uint32_t next_wakeup;
    vxsp_timer retransmit_timer;
    vxsp_timer link_timer;
    vxsp_window window;
    vxsp_request_queue send_requests;
    vxsp_request_queue receive_requests[kVxspChannels];
    uint8_t channel_flags[kVxspChannels];
    vxsp_slip_tx slip_tx;
    vxsp_slip_rx slip_rx;
    vxsp_event ack_pending_event;
    vxsp_event link_up_event;
    uint16_t current_task;
    vxsp_packet ack_record;
    // Answers to the peer's link messages go in a record of their own: taken
    // from the pool they could wait for an acknowledgement that only the
    // receive side, held up behind them, can take in.
    vxsp_packet reply_record;
    vxsp_event reply_record_free;
    uint8_t reply_record_busy;
    uint16_t conf_counter;
    uint16_t blocked;
    uint8_t retry_count;
    uint8_t rx_expected_seq;
    uint8_t last_ack;
    uint8_t tx_next_seq;
    uint32_t link_state;
    uint8_t established;  // written by the engine thread, read by any (atomically)
    uint8_t ack_pending;
    uint8_t intake_posted;  // requests wait in the intake lists (set under the lock)
};

// Set-up and teardown.
void vxsp_init(vxsp_context* context);
void vxsp_set_config(vxsp_context* context, const vxsp_config* config);
const vxsp_environment* vxsp_default_environment();
void vxsp_set_environment(vxsp_context* context, const vxsp_environment* environment);
void vxsp_add_packet_record(vxsp_context* context, vxsp_packet* record);
void vxsp_destroy(vxsp_context* context);

// Channels and requests, from any thread.
bool vxsp_open_channel(vxsp_channel* out, vxsp_context* context, int channel, bool reliable,
                       bool copy);
void vxsp_request_init(vxsp_request* request, uint8_t* buffer, uint16_t length,
                       vxsp_completion completion, void* argument);
void vxsp_request_set_buffer(vxsp_request* request, uint8_t* buffer, uint16_t length);
void vxsp_send(vxsp_channel* channel, vxsp_request* request);
void vxsp_receive(vxsp_channel* channel, vxsp_request* request);

// Driving, on the host's engine thread only.
uint32_t vxsp_run(vxsp_context* context, uint32_t now);
bool vxsp_is_idle(const vxsp_context* context);
uint16_t vxsp_tx_bytes_available(const vxsp_context* context);
void vxsp_read_tx_bytes(vxsp_context* context, uint8_t* destination, uint16_t n);
uint16_t vxsp_rx_space(const vxsp_context* context);
void vxsp_write_rx_bytes(vxsp_context* context, const uint8_t* source, uint16_t n);
// Data flow without waiting for the handshake (which still runs).
void vxsp_mark_link_established(vxsp_context* context);
// Any thread.
bool vxsp_is_link_established(const vxsp_context* context);

void vxsp_request_complete(vxsp_request* request, int status);

// Masked time: a is at or after b.
bool vxsp_time_after(const vxsp_context* context, uint32_t a, uint32_t b);
