/*
 * Gathers the 16-bit chat characters a peer sends into escaped "chat TEXT" lines and passes them,
 * with other event lines, to a sink. line() and chat() work under mutex_, and chat() moves due_
 * forward and wakes the flusher thread. That thread prints pending chat once due_ passes, and
 * prints the rest when the destructor sets stopping_.
 */
#include "chat/chat_peer_output.h"

#include <cstdio>

std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char code[8];
            // Four characters plus the terminator fit in code[8]; for example 0x7F becomes "\x7f".
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        }
    }
    return out;
}

// flusher_ is declared last, so every member run() reads is built before the thread starts.
ChatPeerOutput::ChatPeerOutput(Sink sink, int quiet_ms)
    : sink_(std::move(sink)), quiet_(quiet_ms), flusher_([this] { run(); }) {}

ChatPeerOutput::~ChatPeerOutput() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    flusher_.join();
}

void ChatPeerOutput::line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    flush_chat();
    sink_(escaped(text));
}

void ChatPeerOutput::chat(const uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count; i += 2) {
        // An odd count leaves one byte with no partner; it is escaped as a single byte and ends
        // the frame.
        if (i + 1 == count) {  // half a character
            chat_ += escaped(std::string(1, static_cast<char>(bytes[i])));
            break;
        }
        const unsigned unit = bytes[i] | bytes[i + 1] << 8;
        if (unit == '\r' || unit == '\n') {
            flush_chat();
            continue;
        }
        if (unit > 0xFF) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", unit);
            chat_ += code;
        } else if (unit == '\\') {
            chat_ += "\\x5c";
        } else {
            chat_ += escaped(std::string(1, static_cast<char>(unit)));
        }
        // The length counts the escaped text, so a line is cut after 200 output characters, not
        // after 200 received ones.
        if (chat_.size() >= kLongestChatLine)
            flush_chat();
    }
    due_ = std::chrono::steady_clock::now() + quiet_;
    changed_.notify_all();
}

void ChatPeerOutput::flush_chat() {
    if (chat_.empty())
        return;
    sink_("chat " + chat_);
    chat_.clear();
}

void ChatPeerOutput::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The loop checks chat_ and due_ again after every wake, so a spurious wake or a due_ pushed
    // later by chat() only waits again.
    while (!stopping_) {
        if (chat_.empty())
            changed_.wait(lock);
        else if (std::chrono::steady_clock::now() >= due_)
            flush_chat();
        else
            changed_.wait_until(lock, due_);
    }
    flush_chat();
}
