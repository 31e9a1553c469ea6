#pragma once
// A configuration that creates a MemoryTransport and keeps a log that outlives
// it, so that tests can see what a router did with its transport up to and
// during its destruction.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transports/config/transport_config.h"
#include "transports/core/testing/memory_transport.h"

struct TransportLog {
    std::mutex mutex;
    std::vector<std::string> events;  // "close", "destroy"
    MemoryTransport* transport = nullptr;
    // Runs first in the transport's destructor, as a stack stops its threads.
    std::function<void()> before_destroy;

    void add(const char* event) {
        std::lock_guard g(mutex);
        events.emplace_back(event);
    }
    std::vector<std::string> take() {
        std::lock_guard g(mutex);
        return std::exchange(events, {});
    }
};

class LoggedMemoryTransport : public MemoryTransport {
  public:
    LoggedMemoryTransport(TransportSinks* sinks, bool tunnel, std::shared_ptr<TransportLog> log)
        : MemoryTransport(sinks, tunnel), log(std::move(log)) {}
    ~LoggedMemoryTransport() override {
        if (log->before_destroy)
            log->before_destroy();
        log->add("destroy");
        std::lock_guard g(log->mutex);
        log->transport = nullptr;
    }
    void close() override {
        log->add("close");
        MemoryTransport::close();
    }

  private:
    std::shared_ptr<TransportLog> log;
};

class MemoryTransportConfig : public TransportConfig {
  public:
    explicit MemoryTransportConfig(bool tunnel = true)
        : TransportConfig(tunnel), log(std::make_shared<TransportLog>()) {}

    int type_id() const override { return 0; }
    TransportConfig* clone() const override { return new MemoryTransportConfig(tunnel() != 0); }
    Transport* create_transport(TransportSinks* sinks) override {
        auto* t = new LoggedMemoryTransport(sinks, tunnel() != 0, log);
        std::lock_guard g(log->mutex);
        log->transport = t;
        return t;
    }
    bool name_is_wide() const override { return false; }
    const char* narrow_name() const override { return nullptr; }
    const wchar_t* wide_name() const override { return nullptr; }
    const wchar_t* wide_name(const wchar_t** out) const override {
        if (out)
            *out = nullptr;
        return nullptr;
    }
    const char* narrow_name(const char** out) const override {
        if (out)
            *out = nullptr;
        return nullptr;
    }

    // The transport last created, while it lives.
    MemoryTransport* transport() {
        std::lock_guard g(log->mutex);
        return log->transport;
    }

    std::shared_ptr<TransportLog> log;
};
