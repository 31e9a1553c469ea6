/*
 * Test support for running chat engines against simulated controllers. RigSide builds a
 * SimControllerConfig, wraps it in a transport config handle, creates an engine from it and points
 * the engine's notifications at a RecordingWindow. The window runs a NotifyThread. On each engine
 * notify message it takes the node from the engine, copies out what the node's data pointer refers
 * to by kind, calls hook, deletes the node and appends a Seen record under its mutex. Tests read
 * those records from their own thread through seen, of and count, and queue work for the window
 * thread with on_window. TempDir gives each test a fresh current directory.
 */
#pragma once
// Test rig: chat engines on simulated controllers, each with a window of its
// own (a thread) that records every notification it takes.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/chat_engine.h"
#include "chat/testing/sim_controller.h"
#include "platform/notify_thread.h"
#include "runtime/testing/eventually.h"
#include "runtime/wide.h"

// One notification as the window took it, with copies of what its data pointed to, so tests can
// inspect it after the node is deleted.
struct Seen {
    int category;
    int type;
    int value;
    intptr_t data;               // as given; pointers are not valid afterwards
    std::vector<int32_t> words;  // NOTIFY_COMMAND_SENT: the command's words
    // NOTIFY_DATA_RECEIVED: channel low byte then payload; NOTIFY_COMMAND_COMPLETE and
    // NOTIFY_HCI_EVENT: the event; NOTIFY_TRANSFER_MESSAGE: the text
    std::vector<uint8_t> bytes;
    InquiryRecord record;  // NOTIFY_INQUIRY_RESULT
    // The flag the notify message carried in wparam, which was also passed to TakeNotification.
    bool sent;
    // Pairs category and type so a record can be compared against the NOTIFY_ constants.
    NotifyKind kind() const { return {category, type}; }
};

using runtime_testing::eventually;

// The window thread writes engine_, seen_ and actions_ while test threads read them, so every
// access goes through mutex_.
class RecordingWindow {
  public:
    // The thread hands every message to handle. thread_ is declared last, so it is built after the
    // mutex and vectors that handle uses.
    RecordingWindow()
        : thread_([this](unsigned message, uintptr_t wparam) { return handle(message, wparam); }) {}
    // Stopping the thread here, before any member is destroyed, keeps handle from running against
    // freed state.
    ~RecordingWindow() { thread_.stop(); }

    void attach(CChatEngine* engine) {
        {
            // engine_ is stored before the engine learns of the window, so the first notification
            // the engine posts finds an engine to take it from.
            std::lock_guard<std::mutex> lock(mutex_);
            engine_ = engine;
        }
        engine->SetNotifyWindow(&thread_);
    }
    // Stops taking messages; notifications already posted are handled first.
    void stop() { thread_.stop(); }
    platform::NotifyThread& target() { return thread_; }

    // Returns a copy, so callers can iterate while the window thread keeps appending.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    std::vector<Seen> of(NotifyKind kind) {
        std::vector<Seen> out;
        for (const Seen& s : seen())
            if (s.kind() == kind)
                out.push_back(s);
        return out;
    }
    size_t count(NotifyKind kind) { return of(kind).size(); }
    // Those of the kind that carry the value.
    size_t count(NotifyKind kind, int value) {
        // Each match adds the bool as 1, each miss adds it as 0.
        size_t n = 0;
        for (const Seen& s : of(kind))
            n += s.value == value;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }
    // Runs on the window's thread, as a window handler would.
    void on_window(std::function<void()> action) {
        // Actions run in the order queued. Each 0x400 post pops exactly one action, so one post
        // per action keeps the queue and the posts matched.
        std::lock_guard<std::mutex> lock(mutex_);
        actions_.push_back(std::move(action));
        thread_.post(0x400, 0);
    }
    // Called for each node on the window's thread before it is recorded.
    std::function<void(const Notification&)> hook;

  private:
    // Message 0x400 runs one queued action. The engine notify message takes one node. Any other
    // message, or a notify that arrives before attach, is ignored, and every path returns 0.
    intptr_t handle(unsigned message, uintptr_t wparam) {
        if (message == 0x400) {
            std::function<void()> action;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (actions_.empty())
                    return 0;
                action = std::move(actions_.front());
                actions_.erase(actions_.begin());
            }
            // The action runs outside the lock. Calling seen, clear or on_window from inside it
            // would otherwise deadlock on the non-recursive mutex.
            action();
            return 0;
        }
        CChatEngine* engine;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            engine = engine_;
        }
        if (!engine || message != platform::WM_ENGINE_NOTIFY)
            return 0;
        // A null node (nothing to take) records nothing.
        Notification* node = engine->TakeNotification(wparam != 0);
        if (!node)
            return 0;
        Seen s{node->category, node->type, node->value, node->data, {}, {}, {}, wparam != 0};
        if (s.kind() == NOTIFY_COMMAND_SENT && node->data) {
            const auto* w = reinterpret_cast<const int32_t*>(node->data);
            // w[0] is the count of words copied, w[0] itself included, clamped to 0..300. For
            // example, w[0]=4 copies four words, and w[0]=-1 copies none.
            s.words.assign(w, w + std::max(0, std::min(w[0], 300)));
        }
        if (s.kind() == NOTIFY_DATA_RECEIVED && node->data) {
            const auto* f = reinterpret_cast<const ReceivedFrame*>(node->data);
            s.bytes.push_back(static_cast<uint8_t>(f->channel));
            s.bytes.insert(s.bytes.end(), f->payload, f->payload + f->length);
        }
        if ((s.kind() == NOTIFY_COMMAND_COMPLETE || s.kind() == NOTIFY_HCI_EVENT) && node->data) {
            const auto* e = reinterpret_cast<const HciEventPdu*>(node->data);
            s.bytes.assign(e->data(), e->data() + e->size());
        }
        if (s.kind() == NOTIFY_TRANSFER_MESSAGE && node->data) {
            // The wide text is narrowed and stored byte by byte.
            std::string text = narrow_string(reinterpret_cast<const wchar_t*>(node->data));
            s.bytes.assign(text.begin(), text.end());
        }
        if (s.kind() == NOTIFY_INQUIRY_RESULT && node->data)
            s.record = *reinterpret_cast<const InquiryRecord*>(node->data);
        // The hook runs before the node is deleted, so it may still read through the node's data
        // pointer.
        if (hook)
            hook(*node);
        // Only the copies in s outlive the node.
        delete node;
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(std::move(s));
        return 0;
    }

    std::mutex mutex_;
    CChatEngine* engine_ = nullptr;
    std::vector<Seen> seen_;
    std::vector<std::function<void()>> actions_;
    platform::NotifyThread thread_;
};

// One engine with its configuration, controller and window.
struct RigSide {
    // type_id: the transport the controller stands for (TRANSPORT_TYPE_).
    RigSide(std::shared_ptr<SimAir> air, uint32_t lap, uint16_t first_handle,
            uint16_t acl_length = 27, int type_id = 0) {
        // The controller's address is built from lap. first_handle sets where its connection
        // handles start counting.
        SimOptions options;
        options.type_id = type_id;
        options.address.set(0x0002, 0x5B, lap);
        options.first_handle = first_handle;
        options.acl_packet_length = acl_length;
        config = new SimControllerConfig(std::move(air), options);
        add_ref(config);
        TransportConfigResult result(true, config);
        add_ref(config);
        handle = std::make_unique<TransportConfigHandle>(result);
        // The window is attached only when an engine was created. A null engine leaves the window
        // idle, and Linked's SetUp asserts against that case.
        engine.reset(create_chat_engine(handle.get()));
        if (engine)
            window.attach(engine.get());
    }
    // The window stops first, so no notification is handled while the engine is destroyed. The
    // engine then goes before config is released.
    ~RigSide() {
        window.stop();
        engine.reset();
        release(config);
    }
    // May be null. The config's controller pointer is set only while a transport created from it
    // is alive.
    SimController* controller() { return config->controller(); }
    // ACL packets the host handed to its controller.
    std::vector<Pdu> acl_sent() {
        std::vector<Pdu> out;
        if (SimController* c = controller())
            for (const Pdu& p : c->sent())
                if (p.channel() == 6)
                    out.push_back(p);
        return out;
    }

    SimControllerConfig* config;
    std::unique_ptr<TransportConfigHandle> handle;
    // Declared before engine, so even without the explicit reset the engine is destroyed before
    // the window it notifies.
    RecordingWindow window;
    std::unique_ptr<CChatEngine> engine;
};

// A directory of its own for the test, made current, removed afterwards.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/chat_testXXXXXX";
        // mkdtemp fills in the XXXXXX in place. path is cleared when the directory cannot be made
        // current, which Linked's SetUp checks.
        path = mkdtemp(pattern);
        char here[4096];
        // Falls back to / when the working directory cannot be read into the buffer.
        old = getcwd(here, sizeof here) ? here : "/";
        if (chdir(path.c_str()) != 0)
            path.clear();
    }
    ~TempDir() {
        // Returns to the old directory before removing this one. If either step fails, the
        // directory is left in place.
        if (chdir(old.c_str()) != 0)
            return;
        std::string cmd = "rm -rf '" + path + "'";
        if (std::system(cmd.c_str()) != 0)
            return;
    }
    std::string path;
    std::string old;
};
