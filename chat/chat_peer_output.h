#pragma once
// chat-peer's standard output: one line per event, with the chat the peer
// types gathered into lines of text.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Bytes outside printable ASCII as \xNN, so that a name or a chat from the
// peer can neither break a line nor reach the terminal.
std::string escaped(const std::string& text);

class ChatPeerOutput {
  public:
    using Sink = std::function<void(const std::string& line)>;

    // Received chat is printed as "chat TEXT" at a line end (CR or LF), once
    // quiet_ms pass without another character, or before any other line.
    // A chat character is 16 bits, little-endian: one above 0xFF is \uNNNN,
    // and a backslash \x5c, so the text reads back unambiguously.
    explicit ChatPeerOutput(Sink sink, int quiet_ms = 100);
    ~ChatPeerOutput();  // prints what chat is pending
    ChatPeerOutput(const ChatPeerOutput&) = delete;
    ChatPeerOutput& operator=(const ChatPeerOutput&) = delete;

    void line(const std::string& text);
    void chat(const uint8_t* bytes, size_t count);  // the characters of a chat frame

  private:
    void flush_chat();  // with mutex_ held
    void run();

    static constexpr size_t kLongestChatLine = 200;

    Sink sink_;
    const std::chrono::milliseconds quiet_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string chat_;
    std::chrono::steady_clock::time_point due_;
    bool stopping_ = false;
    std::thread flusher_;
};
