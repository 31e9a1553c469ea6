#include "chat/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "chat/link_table.h"
#include "packets/hci_data.h"
#include "platform/message_box.h"
#include "runtime/timer.h"
#include "runtime/wide.h"

namespace {

constexpr int kReportSize = 256;
constexpr int kTemporaryNameTries = 5;
constexpr NotifyKind kMessageBox{-1, -1};

// The text after the last backslash, slash or colon: a received file is
// always created in the current directory.
std::string last_component(const std::string& name) {
    size_t cut = name.find_last_of("\\/:");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

bool only_dots(const std::string& name) {
    return name.find_first_not_of('.') == std::string::npos;  // also true when empty
}

// A directory entry of that name exists, a dangling link included.
bool entry_exists(const std::string& name) {
    struct stat info;
    return lstat(name.c_str(), &info) == 0;
}

// Creates a new file of that name, never through a link and never over an
// existing entry.
int create_new(const std::string& name) {
    return open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

std::wstring format_report(const std::wstring& path, uint32_t size, uint32_t elapsed_ms) {
    uint32_t hundredths = static_cast<uint32_t>((static_cast<uint64_t>(elapsed_ms) + 5) / 10);
    wchar_t seconds[32];
    wide_snprintf(seconds, 32, L"%u.%02u", hundredths / 100, hundredths % 100);
    uint64_t rate = static_cast<uint64_t>(size) * 8 / (elapsed_ms ? elapsed_ms : 1);
    std::wstring text = L"File: " + path + L",\r\n " + std::to_wstring(size) + L" bytes sent in " +
                        seconds + L" seconds: approximately " + std::to_wstring(rate) +
                        L" Kbits/sec.";
    if (text.size() > kReportSize - 1)
        text.resize(kReportSize - 1);
    return text;
}

}  // namespace

CFileTransfer::CFileTransfer(CLinkTable* links)
    : links_(links),
      tick_([] { return millisecond_clock(); }),
      seconds_([] { return static_cast<uint32_t>(time(nullptr)); }),
      sleep_ms_([](int ms) { sleep_ms(ms); }) {}

CFileTransfer::~CFileTransfer() {
    delete[] report_;
    delete frame_;
    if (send_file_)
        std::fclose(send_file_);
    if (receive_file_)
        std::fclose(receive_file_);
}

void CFileTransfer::SetNotify(void* user, NotifyCallback callback) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    user_ = user;
    callback_ = callback;
}

void CFileTransfer::SetClocks(std::function<uint32_t()> tick, std::function<uint32_t()> seconds,
                              std::function<void(int)> sleep) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    tick_ = std::move(tick);
    seconds_ = std::move(seconds);
    sleep_ms_ = std::move(sleep);
}

// Notifications go out after the lock is let go: the window may call back
// into the transfer while it handles them.
void CFileTransfer::Deliver(Outbox& out) {
    void* user;
    NotifyCallback callback;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        user = user_;
        callback = callback_;
    }
    for (const Pending& p : out) {
        if (p.kind == kMessageBox) {
            platform::show_message_box(L"Unexpected Packet", p.box.c_str());
            continue;
        }
        if (callback)
            callback(user, p.kind.category, p.kind.type, p.value, p.data, p.post);
    }
    out.clear();
}

int CFileTransfer::StartSend(const std::wstring& name, int index) {
    Outbox out;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (send_file_) {  // a send still running gives way to the new one
            std::fclose(send_file_);
            send_file_ = nullptr;
            sending_ = false;
        }
        uint16_t handle = links_->AclHandle(index);
        links_->SetCurrent(index);
        FILE* file = ifopen(name.c_str(), L"rb");
        if (!file)
            return 2;
        long size = -1;
        if (std::fseek(file, 0, SEEK_END) == 0)
            size = std::ftell(file);
        if (size < 0 || static_cast<unsigned long>(size) > 0xFFFFFFFFul ||
            std::fseek(file, 0, SEEK_SET) != 0) {
            std::fclose(file);
            return 2;  // a size the preamble cannot announce
        }
        if (size == 0) {
            std::fclose(file);
            return 1;
        }
        send_file_ = file;
        send_size_ = static_cast<uint32_t>(size);

        std::string path = narrow_string(name);
        std::string base = path.substr(
            path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
        if (base.size() > 255)
            base.resize(255);
        std::error_code error;
        std::filesystem::path full = std::filesystem::absolute(path, error);
        send_path_ = widen_string(error ? path : full.string());

        std::vector<uint8_t> preamble(4 + 4 + base.size() + 1);
        uint16_t length = static_cast<uint16_t>(base.size() + 5);
        preamble[0] = static_cast<uint8_t>(length);
        preamble[1] = static_cast<uint8_t>(length >> 8);
        preamble[2] = FRAME_FILE;
        preamble[3] = 0;
        for (int i = 0; i < 4; ++i)
            preamble[4 + i] = static_cast<uint8_t>(send_size_ >> (8 * i));
        std::memcpy(preamble.data() + 8, base.data(), base.size());
        links_->SendAcl(handle, ACL_FIRST, preamble.data(), static_cast<int>(preamble.size()));

        sent_bytes_ = 0;
        send_finished_ = false;
        start_tick_ = tick_();
        sending_ = true;
        SendNextChunkLocked(out);
    }
    Deliver(out);
    return 0;
}

void CFileTransfer::SendNextChunk() {
    Outbox out;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        SendNextChunkLocked(out);
    }
    Deliver(out);
}

void CFileTransfer::SendNextChunkLocked(Outbox& out) {
    // A frame describes at most 65535 payload bytes.
    int chunk = std::min(links_->AclPacketLength() * fragments_, 65535);
    if (chunk <= 4)
        return;
    if (links_->PendingAclBytes() > chunk)
        return;
    uint16_t handle = links_->AclHandle(links_->Current());
    if (sending_ && send_file_) {
        std::vector<uint8_t> frame(chunk);
        size_t n = std::fread(frame.data() + 4, 1, chunk - 4, send_file_);
        if (n > 0) {
            frame[0] = static_cast<uint8_t>(n);
            frame[1] = static_cast<uint8_t>(n >> 8);
            frame[2] = FRAME_FILE;
            frame[3] = 0;
            sent_bytes_ += static_cast<uint32_t>(n);
        }
        // A file that ends early (it shrank, or cannot be read) ends the send.
        if (sent_bytes_ >= send_size_ || n == 0) {
            sending_ = false;
            send_finished_ = true;
        }
        if (n > 0)
            SendFrame(handle, frame.data(), static_cast<int>(n + 4));
    }
    FinishSend(handle, out);
}

void CFileTransfer::SendFrame(uint16_t handle, const uint8_t* frame, int size) {
    if (size < fragments_) {
        links_->SendAcl(handle, ACL_FIRST, frame, size);
        return;
    }
    int piece = size / fragments_;
    int offset = 0;
    for (int i = 0; i < fragments_; ++i, offset += piece)
        links_->SendAcl(handle, i == 0 ? ACL_FIRST : ACL_CONTINUE, frame + offset, piece);
    if (offset < size)
        links_->SendAcl(handle, ACL_CONTINUE, frame + offset, size - offset);
}

void CFileTransfer::FinishSend(uint16_t handle, Outbox& out) {
    bool finished = send_finished_;
    if (finished) {
        send_finished_ = false;
        uint32_t elapsed = tick_() - start_tick_;
        std::wstring text = format_report(send_path_, send_size_, elapsed);
        if (!report_)
            report_ = new wchar_t[kReportSize];
        std::wmemcpy(report_, text.c_str(), text.size() + 1);
        if (send_file_)
            std::fclose(send_file_);
        send_file_ = nullptr;
        send_size_ = 0;
        links_->SendAcl(handle, ACL_FIRST, nullptr, 0);  // end of the file
        links_->SetCurrent(-1);
    }
    out.push_back({NOTIFY_SEND_PROGRESS, finished ? 1 : 0, 0, true, {}});
}

int CFileTransfer::SendProgress(int* size) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    *size = static_cast<int>(send_size_);
    if (send_size_ == 0)
        return 0xFFFF;
    // Early in a send the backlog also counts the preamble and the headers.
    double percent =
        (static_cast<double>(sent_bytes_) - links_->PendingAclBytes()) * 100.0 / send_size_;
    return percent <= 0 ? 0 : static_cast<int>(percent);
}

void CFileTransfer::TakeReport(wchar_t* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!report_ || !out)
        return;
    std::wmemcpy(out, report_, kReportSize);
    delete[] report_;
    report_ = nullptr;
}

bool CFileTransfer::HasReport() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return report_ != nullptr;
}

void CFileTransfer::OnAclData(const HciAclPdu& packet) {
    Outbox out;
    ReceivedFrame* done = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Reassemble(packet, out, &done);
    }
    Deliver(out);  // the sent NOTIFY_DATA_RECEIVED points at the frame, freed right after
    delete done;
}

void CFileTransfer::Reassemble(const HciAclPdu& packet, Outbox& out, ReceivedFrame** done) {
    if (packet.size() < 4)
        return;
    // The length field is the peer's word: never read past the packet.
    uint32_t length = std::min<uint32_t>(packet.get_u16(2), packet.size() - 4);
    const uint8_t* data = packet.data() + 4;
    if ((packet.get_u16(0) & 0x3000) == ACL_FIRST) {
        if (frame_)
            out.push_back({kMessageBox, 0, 0, false, DiscardIncompleteFrame()});
        if (length == 0) {
            // The sender's end-of-file mark: whatever of a file is still
            // open or being dropped ends here, complete or not.
            if (draining_ || receive_file_) {
                if (receive_file_)
                    std::fclose(receive_file_);
                receive_file_ = nullptr;
                EndReceive();
            }
            return;
        }
        frame_ = new ReceivedFrame;
    }
    if (!frame_)
        return;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t byte = data[i];
        ReceivedFrame* f = frame_;
        switch (f->taken) {
            case 0:
                f->length = byte;
                break;
            case 1:
                f->length |= static_cast<uint16_t>(byte << 8);
                break;
            case 2:
                f->channel = byte;
                break;
            case 3:
                f->channel |= static_cast<uint16_t>(byte << 8);
                if (f->length == 0) {
                    delete f;
                    frame_ = nullptr;
                    return;
                }
                f->payload = new uint8_t[f->length];
                break;
            default:
                f->payload[f->taken - 4] = byte;
                break;
        }
        ++f->taken;
        if (f->taken >= 4 && f->taken == static_cast<uint32_t>(f->length) + 4) {
            frame_ = nullptr;
            bool complete = OnFrame(f, out);
            out.push_back(
                {NOTIFY_DATA_RECEIVED, complete ? 1 : 0, reinterpret_cast<intptr_t>(f), false, {}});
            *done = f;
            return;  // the rest of this packet belongs to no frame
        }
    }
}

std::wstring CFileTransfer::DiscardIncompleteFrame() {
    wchar_t text[200];
    wide_snprintf(text, 200,
                  L"Packet Boundary received with last packet still incomplete.\nChannel 0x%x. "
                  L"Length %u bytes. Expecting Byte %u.",
                  static_cast<unsigned>(frame_->channel), static_cast<unsigned>(frame_->length),
                  static_cast<unsigned>(frame_->taken));
    delete frame_;
    frame_ = nullptr;
    return text;
}

bool CFileTransfer::OnFrame(ReceivedFrame* frame, Outbox& out) {
    if (frame->channel != FRAME_FILE)
        return false;
    receiving_ = true;
    if (receive_file_ || draining_)
        return WriteReceived(frame->payload, frame->length, out);
    OpenReceiveFile(frame, out);
    return false;
}

void CFileTransfer::OpenReceiveFile(const ReceivedFrame* preamble, Outbox& out) {
    received_name_.clear();
    received_bytes_ = 0;
    expected_size_ = 0;
    receive_aborted_ = false;
    // Until something is opened, the file's data frames are dropped.
    draining_ = true;
    if (preamble->length < 4) {
        out.push_back({NOTIFY_PREAMBLE_TOO_SHORT, 0, 0, true, {}});
        return;
    }
    const uint8_t* p = preamble->payload;
    expected_size_ = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    const char* text = reinterpret_cast<const char*>(p + 4);
    std::string name(text, strnlen(text, preamble->length - 4));
    name = last_component(name);
    received_name_ = widen_string(name);
    // Empty, "." and ".." name no file; an empty file needs none.
    if (only_dots(name) || expected_size_ == 0)
        return;
    if (entry_exists(name)) {
        bool free_name = false;
        for (int tries = 0; tries < kTemporaryNameTries && !free_name; ++tries) {
            if (tries > 0)
                sleep_ms_(1000);
            char temporary[32];
            std::snprintf(temporary, sizeof temporary, "VX%u.tmp", seconds_());
            name = temporary;
            free_name = !entry_exists(name);
        }
        received_name_ = widen_string(name);
        if (!free_name) {
            out.push_back({NOTIFY_CANNOT_CREATE_FILE, 0, 0, true, {}});
            receive_aborted_ = true;
            return;
        }
    }
    int fd = create_new(name);
    FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
        if (fd >= 0)
            close(fd);
        out.push_back({NOTIFY_CANNOT_CREATE_FILE, 0, 0, true, {}});
        receive_aborted_ = true;
        return;
    }
    receive_file_ = file;
    draining_ = false;
}

bool CFileTransfer::WriteReceived(const uint8_t* data, uint32_t n, Outbox& out) {
    if (receive_aborted_ || draining_ || !receive_file_)
        return false;
    // More than announced is not written: the file gets its announced size.
    uint32_t room = expected_size_ - received_bytes_;
    if (n > room)
        n = room;
    received_bytes_ += n;
    if (expected_size_ != 0)
        out.push_back(
            {NOTIFY_RECEIVE_PROGRESS,
             static_cast<int>(static_cast<uint64_t>(received_bytes_) * 100 / expected_size_),
             0,
             true,
             {}});
    if (std::fwrite(data, 1, n, receive_file_) != n) {
        // A failed write leaves an incomplete file, never reported complete.
        std::fclose(receive_file_);
        receive_file_ = nullptr;
        receive_aborted_ = true;
        draining_ = true;
        return false;
    }
    if (received_bytes_ < expected_size_)
        return false;
    bool ok = std::fflush(receive_file_) == 0;
    ok = std::fclose(receive_file_) == 0 && ok;
    receive_file_ = nullptr;
    receiving_ = false;
    received_bytes_ = 0;
    expected_size_ = 0;
    draining_ = true;  // until the end-of-file mark
    return ok;
}

void CFileTransfer::EndReceive() {
    receiving_ = false;
    receive_aborted_ = false;
    draining_ = false;
    received_bytes_ = 0;
    expected_size_ = 0;
}

bool CFileTransfer::AbortReceive() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!receiving_)
        return false;
    receive_aborted_ = true;
    if (receive_file_)
        std::fclose(receive_file_);
    receive_file_ = nullptr;
    draining_ = true;
    return true;
}

void CFileTransfer::Abort() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (sending_ || send_file_) {
        if (send_file_)
            std::fclose(send_file_);
        send_file_ = nullptr;
        sending_ = false;
        send_size_ = 0;
    }
    if (receiving_) {
        if (receive_file_)
            std::fclose(receive_file_);
        receive_file_ = nullptr;
        receive_aborted_ = true;
    }
    // The link is gone: a half frame and the rest of a dropped file with it.
    delete frame_;
    frame_ = nullptr;
    draining_ = false;
}

std::wstring CFileTransfer::GetReceivedFileName() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return received_name_;
}

bool CFileTransfer::IsSending() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return sending_;
}

bool CFileTransfer::IsReceiving() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return receiving_;
}

void CFileTransfer::ClearSending() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sending_ = false;
}
