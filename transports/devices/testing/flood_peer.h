#pragma once
// Test support: a peer that never stops sending. One unit of bytes, repeated
// as fast as the socket takes it, until told to stop (end() or the
// destructor); what the stack writes meanwhile is collected. It never stops by
// itself, so a test sees what the stack does while the input keeps coming
// however long a loaded machine makes that.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace transports_testing {

class FloodPeer {
  public:
    FloodPeer(int fd, const uint8_t* unit, size_t length) : fd_(fd) {
        for (size_t i = 0; i + length <= sizeof chunk_; i += length) {
            std::memcpy(chunk_ + i, unit, length);
            used_ = i + length;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~FloodPeer() { end(); }
    FloodPeer(const FloodPeer&) = delete;
    FloodPeer& operator=(const FloodPeer&) = delete;

    void end() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    size_t sent() const { return sent_; }
    std::vector<uint8_t> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }

  private:
    void run() {
        size_t at = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN | POLLOUT, 0};
            poll(&p, 1, 10);
            uint8_t in[4096];
            ssize_t n = recv(fd_, in, sizeof in, MSG_DONTWAIT);
            if (n > 0) {
                std::lock_guard lock(mutex_);
                written_.insert(written_.end(), in, in + n);
            }
            n = send(fd_, chunk_ + at, used_ - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                at = (at + static_cast<size_t>(n)) % used_;
                sent_ += static_cast<size_t>(n);
            }
        }
    }

    int fd_;
    uint8_t chunk_[65536];
    size_t used_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
    std::mutex mutex_;
    std::vector<uint8_t> written_;
    std::thread thread_;
};

}  // namespace transports_testing
