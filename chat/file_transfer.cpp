#include "chat/file_transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "chat/link_table.h"
#include "packets/hci_data.h"
#include "packets/hci_types.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "runtime/timer.h"
#include "runtime/wide.h"

namespace {

constexpr int kReportSize = 256;
// Seconds values tried, counting up, for a free "VX%u.tmp".
constexpr uint32_t kTemporaryNameTries = 10000;
// The longest file name the system takes.
constexpr size_t kNameMax = 255;
// The longest name a preamble carries: a name of kNameMax characters in a
// code page of up to two bytes a character.
constexpr size_t kPreambleNameMax = 2 * kNameMax;
constexpr NotifyKind kMessageBox{-1, -1};
// The stdio buffer of the file being sent and of the one being received.
constexpr size_t kFileBuffer = 64 * 1024;

// The text after the last backslash, slash or colon: a received file is
// always created in the current directory.
std::string last_component(const std::string& name) {
    size_t cut = name.find_last_of("\\/:");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

bool only_dots(const std::string& name) {
    return name.find_first_not_of('.') == std::string::npos;  // also true when empty
}

// A peer's name made safe to create and to show: control characters would
// forge lines or reach a terminal, a leading '.' would plant a hidden file
// (a shell's start-up file, say), and a name the system refuses would lose
// the file. A cut name keeps a short extension.
std::string safe_name(std::string name, size_t limit) {
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '_';
    if (!name.empty() && name[0] == '.')
        name[0] = '_';
    if (name.size() > limit) {
        size_t dot = name.find_last_of('.');
        std::string extension =
            dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : "";
        name = name.substr(0, limit - extension.size()) + extension;
    }
    return name;
}

// Whether a file frame can be a preamble: its size, the name and one 0x00
// that ends the frame. Every sender builds it so, while a data frame shaped
// so is rare; a frame too short to hold a size is reported as a preamble.
bool preamble_shaped(const ReceivedFrame& frame) {
    if (frame.length <= 4)
        return true;
    const size_t name = frame.length - 5;
    return name <= kPreambleNameMax && frame.payload[frame.length - 1] == 0 &&
           std::memchr(frame.payload + 4, 0, name) == nullptr;
}

// The name a preamble carries, as a received file would be named; empty when
// it names none.
std::wstring preamble_name(const ReceivedFrame& preamble) {
    if (preamble.length < 4)
        return {};
    const char* text = reinterpret_cast<const char*>(preamble.payload + 4);
    std::string sent = last_component(std::string(text, strnlen(text, preamble.length - 4)));
    return only_dots(sent) ? std::wstring() : widen_string(safe_name(sent, kNameMax));
}

std::wstring file_called(const std::wstring& name) {
    return name.empty() ? L"a file without a name" : name;
}

bool permission_error(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// The sender knows only what its controller has completed, not what the
// peer has received.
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
      seconds_([] { return static_cast<uint32_t>(time(nullptr)); }) {}

CFileTransfer::~CFileTransfer() {
    delete[] report_;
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

void CFileTransfer::SetClocks(std::function<uint32_t()> tick, std::function<uint32_t()> seconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    tick_ = std::move(tick);
    seconds_ = std::move(seconds);
}

const wchar_t* send_refusal_text(int result) {
    switch (result) {
        case SEND_STARTED:
            return nullptr;
        case SEND_EMPTY_FILE:
            return L"Empty file, not sent.";
        case SEND_NOT_REGULAR:
            return L"Not a regular file, not sent.";
        case SEND_TOO_LARGE:
            return L"File of 4 GiB or more, not sent: a file's size travels in 32 bits.";
        case SEND_NO_LINK:
            return L"No bluetooth connection, cannot transmit data";
        case SEND_BUSY:
            return L"A file is still being sent, not sent: wait for its report.";
        case SEND_PORT_LOST:
            return L"The port to the controller is lost, cannot transmit data";
        case SEND_NO_ANSWER:
            return L"The controller does not answer, cannot transmit data";
        default:
            return L"File not found";
    }
}

void CFileTransfer::Message(Outbox& out, bool failure, const std::wstring& text) {
    out.push_back({NOTIFY_TRANSFER_MESSAGE, failure ? 1 : 0, 0, false, text});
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
            platform::show_message_box(L"Unexpected Packet", p.text.c_str());
            continue;
        }
        if (p.kind == NOTIFY_TRANSFER_MESSAGE)
            notify_through(callback, user, NOTIFY_TRANSFER_MESSAGE, p.value, p.text.c_str());
        else if (p.kind == NOTIFY_DATA_RECEIVED)
            notify_through(callback, user, NOTIFY_DATA_RECEIVED, p.value, p.frame);
        else
            notify_through(callback, user, p.kind, p.value, p.data, p.post);
    }
    out.clear();
    if (!out.holds_progress)
        return;
    out.holds_progress = false;
    // A report held back for this progress goes out now.
    Outbox more;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        --undelivered_progress_;
        TakeCompletions(more);
    }
    Deliver(more);
}

int CFileTransfer::StartSend(const std::wstring& name, int index) {
    Outbox out;
    bool busy = false;
    int result = SEND_STARTED;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The peer tells files apart only by the end-of-file mark: a second
        // file now would join the first at the peer. Nothing that runs is
        // touched by a refusal.
        if (send_file_ && !sending_ && !send_finished_ && !report_due_)
            EndStoppedSend(out);
        if (SendRunningLocked()) {
            busy = true;
        } else {
            result = StartSendLocked(name, index, out);
        }
    }
    Deliver(out);
    return busy ? SEND_BUSY : result;
}

int CFileTransfer::StartSendLocked(const std::wstring& name, int index, Outbox& out) {
    {
        // What an earlier send still has in flight carries none of this file.
        for (InFlight& f : in_flight_)
            f.file_bytes = 0;
        // Without a link the data would wait for ever for credits that
        // never come back, and hold every later send behind it.
        if (index < 0 || index >= links_->Count())
            return SEND_NO_LINK;
        uint16_t handle = links_->AclHandle(index);
        FILE* file = nullptr;
        uint64_t size = 0;
        switch (platform::open_regular_file(narrow_string(name), &file, &size)) {
            case platform::OpenForReading::opened:
                break;
            case platform::OpenForReading::not_regular:
                return SEND_NOT_REGULAR;
            case platform::OpenForReading::cannot_open:
                return SEND_CANNOT_OPEN;
        }
        if (size > 0xFFFFFFFFull) {
            std::fclose(file);
            return SEND_TOO_LARGE;
        }
        if (size == 0) {
            std::fclose(file);
            return SEND_EMPTY_FILE;
        }
        links_->SetCurrent(index);
        // A chunk is several kilobytes: one read fills many of them.
        std::setvbuf(file, nullptr, _IOFBF, kFileBuffer);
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
        send_handle_ = handle;
        completed_bytes_ = 0;
        links_->SendAcl(handle, ACL_FIRST, preamble.data(), static_cast<int>(preamble.size()));
        Queued(0);

        sent_bytes_ = 0;
        send_finished_ = false;
        start_tick_ = tick_();
        sending_ = true;
        SendNextChunkLocked(out);
    }
    return SEND_STARTED;
}

bool CFileTransfer::SendRunningLocked() const {
    return sending_ || send_finished_ || report_due_ || send_file_;
}

bool CFileTransfer::IsSendRunning() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return SendRunningLocked();
}

void CFileTransfer::EndStoppedSend(Outbox& out) {
    std::fclose(send_file_);
    send_file_ = nullptr;
    TakeCompletions(out);
    Message(out, true,
            L"File " + send_path_ + L" not sent completely: the send was stopped; " +
                std::to_wstring(completed_bytes_) + L" of " + std::to_wstring(send_size_) +
                L" bytes completed by the controller.");
    send_size_ = 0;
    links_->SendAcl(send_handle_, ACL_FIRST, nullptr, 0);  // the peer ends its file here
    Queued(0);
    for (InFlight& f : in_flight_)
        f.file_bytes = 0;
    links_->SetCurrent(-1);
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
        // Kept from chunk to chunk: the send allocates nothing per chunk.
        if (chunk_.size() < static_cast<size_t>(chunk))
            chunk_.resize(static_cast<size_t>(chunk));
        uint8_t* frame = chunk_.data();
        // Never past the size the preamble announced: the peer takes the
        // file to end there.
        const size_t want = std::min<size_t>(chunk - 4, send_size_ - sent_bytes_);
        size_t n = std::fread(frame + 4, 1, want, send_file_);
        if (n > 0) {
            frame[0] = static_cast<uint8_t>(n);
            frame[1] = static_cast<uint8_t>(n >> 8);
            frame[2] = FRAME_FILE;
            frame[3] = 0;
            sent_bytes_ += static_cast<uint32_t>(n);
        }
        if (n < want) {
            // The file ends early: it shrank, or cannot be read. The send
            // ends; the peer, short of the size, keeps nothing.
            const bool failed = std::ferror(send_file_) != 0;
            Message(out, true,
                    L"File " + send_path_ +
                        (failed ? L" could not be read past byte " + std::to_wstring(sent_bytes_)
                                : L" changed while it was sent: it ended after " +
                                      std::to_wstring(sent_bytes_)) +
                        L" of the " + std::to_wstring(send_size_) +
                        L" bytes announced, so the peer does not get it whole.");
        } else if (sent_bytes_ >= send_size_ && std::fgetc(send_file_) != EOF) {
            Message(out, true,
                    L"File " + send_path_ + L" changed while it was sent: it grew past the " +
                        std::to_wstring(send_size_) +
                        L" bytes announced; only those were sent, the rest was not.");
        }
        if (sent_bytes_ >= send_size_ || n < want) {
            sending_ = false;
            send_finished_ = true;
        }
        if (n > 0) {
            SendFrame(handle, frame, static_cast<int>(n + 4));
            Queued(static_cast<uint32_t>(n));
        }
    }
    FinishSend(handle, out);
}

void CFileTransfer::Queued(uint32_t n) {
    in_flight_.push_back({links_->AclPacketsQueued(send_handle_), n});
}

void CFileTransfer::OnPacketsCompleted() {
    Outbox out;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        TakeCompletions(out);
    }
    Deliver(out);
}

void CFileTransfer::TakeCompletions(Outbox& out) {
    const uint64_t completed = links_->AclPacketsCompleted(send_handle_);
    size_t done = 0;
    while (done < in_flight_.size() && in_flight_[done].last_packet <= completed)
        completed_bytes_ += in_flight_[done++].file_bytes;
    in_flight_.erase(in_flight_.begin(), in_flight_.begin() + static_cast<ptrdiff_t>(done));
    if (!report_due_ || !in_flight_.empty())
        return;
    // Another thread's progress is still on its way to the window: the report
    // goes out once that is delivered.
    if (undelivered_progress_ > (out.holds_progress ? 1 : 0))
        return;
    report_due_ = false;
    uint32_t elapsed = tick_() - start_tick_;
    std::wstring text = format_report(send_path_, completed_bytes_, elapsed);
    if (!report_)
        report_ = new wchar_t[kReportSize];
    std::wmemcpy(report_, text.c_str(), text.size() + 1);
    PushProgress(out, true);
}

void CFileTransfer::PushProgress(Outbox& out, bool finished) {
    if (!out.holds_progress) {
        out.holds_progress = true;
        ++undelivered_progress_;
    }
    out.push_back({NOTIFY_SEND_PROGRESS, finished ? 1 : 0, 0, true, {}});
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
    if (send_finished_) {
        send_finished_ = false;
        if (send_file_)
            std::fclose(send_file_);
        send_file_ = nullptr;
        report_size_ = send_size_;
        send_size_ = 0;
        links_->SendAcl(handle, ACL_FIRST, nullptr, 0);  // end of the file
        Queued(0);
        links_->SetCurrent(-1);
        report_due_ = true;
    }
    PushProgress(out, false);
    // The report comes once the controller has completed every packet.
    TakeCompletions(out);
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

CFileTransfer::LinkIn* CFileTransfer::Find(uint16_t handle) {
    for (LinkIn& in : in_)
        if (in.handle == handle)
            return &in;
    return nullptr;
}

void CFileTransfer::ForgetGoneLinks() {
    std::erase_if(in_, [&](const LinkIn& in) { return links_->FindByAclHandle(in.handle) < 0; });
}

CFileTransfer::LinkIn* CFileTransfer::InFor(uint16_t handle) {
    // Data of a connection we do not hold belongs to no transfer.
    if (links_->FindByAclHandle(handle) < 0)
        return nullptr;
    if (LinkIn* in = Find(handle))
        return in;
    ForgetGoneLinks();
    if (in_.size() >= static_cast<size_t>(kMaxLinks))
        return nullptr;
    in_.emplace_back();
    in_.back().handle = handle;
    return &in_.back();
}

bool CFileTransfer::Writing(const LinkIn& in) const {
    return receive_file_ && in.handle == receive_handle_ && !in.skip.on;
}

std::wstring CFileTransfer::LinkName(uint16_t handle) {
    const int index = links_->FindByAclHandle(handle);
    if (index < 0)
        return L"a link that is gone";
    char address[BdAddr::kFormatSize];
    links_->Address(index).format(address);
    return L"link " + std::to_wstring(index) + L" (" + widen_string(address) + L")";
}

void CFileTransfer::Reassemble(const HciAclPdu& packet, Outbox& out, ReceivedFrame** done) {
    if (packet.size() < 4)
        return;
    LinkIn* in = InFor(packet.get_u16(0) & 0x0FFF);
    if (!in)
        return;
    // The length field is the peer's word: never read past the packet.
    uint32_t length = std::min<uint32_t>(packet.get_u16(2), packet.size() - 4);
    const uint8_t* data = packet.data() + 4;
    if ((packet.get_u16(0) & 0x3000) == ACL_FIRST) {
        if (in->frame && ChatInsideFileFrame(*in, data, length, out, done))
            return;
        if (in->frame) {
            // Only a file's frames span packets; a frame whose header did not
            // all arrive tells nothing.
            const bool file_data = in->frame->taken >= 4 && in->frame->channel == FRAME_FILE;
            out.push_back({kMessageBox, 0, 0, false, DiscardIncompleteFrame(*in)});
            Missing(*in, file_data, out);
        }
        if (length == 0) {
            EndMark(*in, out);
            return;
        }
        in->frame = std::make_unique<ReceivedFrame>();
    }
    if (!in->frame) {
        // The first packet of this frame went missing: a file's data frame,
        // the only kind that spans packets.
        if (length > 0)
            Missing(*in, true, out);
        return;
    }
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t byte = data[i];
        ReceivedFrame* f = in->frame.get();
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
                    in->frame.reset();
                    return;
                }
                f->payload = new uint8_t[f->length];
                break;
            default: {
                // The payload part of this packet in one copy.
                uint32_t want = static_cast<uint32_t>(f->length) + 4 - f->taken;
                uint32_t take = std::min(want, length - i);
                std::memcpy(f->payload + (f->taken - 4), data + i, take);
                f->taken += take - 1;  // the last byte is counted below
                i += take - 1;
                break;
            }
        }
        ++f->taken;
        if (f->taken >= 4 && f->taken == static_cast<uint32_t>(f->length) + 4) {
            std::unique_ptr<ReceivedFrame> whole = std::move(in->frame);
            // A file's frame ends where its last packet ends; one that ends
            // earlier was put together from packets of different frames.
            if (i + 1 < length && f->channel == FRAME_FILE) {
                if (Writing(*in)) {
                    LostPacket(*in, out);
                    return;
                }
                in->skip.lost = true;
            }
            bool complete = OnFrame(f, *in, out);
            out.push_back({NOTIFY_DATA_RECEIVED, complete ? 1 : 0, 0, false, {}, f});
            *done = whole.release();
            return;  // the rest of this packet belongs to no frame
        }
    }
}

bool CFileTransfer::ChatInsideFileFrame(LinkIn& in, const uint8_t* data, uint32_t length,
                                        Outbox& out, ReceivedFrame** done) {
    // A peer never puts chat inside one of its own file frames: chat waits
    // until a file has gone out. Yet a controller may hand a second link's
    // data over under the first link's handle (BlueZ's emulator gives every
    // packet the handle its sender's controller numbers the link with, so
    // two peers' packets can come under one handle). A packet that is one
    // whole chat frame is taken as that frame, and the file frame goes on.
    if (in.frame->taken < 4 || in.frame->channel != FRAME_FILE || length < 5)
        return false;
    const uint32_t payload = data[0] | (data[1] << 8);
    if (data[2] != FRAME_CHAT || data[3] != 0 || payload + 4 != length)
        return false;
    auto chat = std::make_unique<ReceivedFrame>();
    chat->channel = FRAME_CHAT;
    chat->length = static_cast<uint16_t>(payload);
    chat->taken = length;
    chat->payload = new uint8_t[payload];
    std::memcpy(chat->payload, data + 4, payload);
    out.push_back({NOTIFY_DATA_RECEIVED, 0, 0, false, {}, chat.get()});
    *done = chat.release();
    return true;
}

std::wstring CFileTransfer::DiscardIncompleteFrame(LinkIn& in) {
    wchar_t text[200];
    wide_snprintf(text, 200,
                  L"Packet Boundary received with last packet still incomplete.\nChannel 0x%x. "
                  L"Length %u bytes. Expecting Byte %u.",
                  static_cast<unsigned>(in.frame->channel), static_cast<unsigned>(in.frame->length),
                  static_cast<unsigned>(in.frame->taken));
    in.frame.reset();
    return text;
}

void CFileTransfer::Missing(LinkIn& in, bool file_data, Outbox& out) {
    if (Writing(in)) {
        LostPacket(in, out);
        return;
    }
    if (in.skip.on) {
        in.skip.lost = true;
        // Data where the skipped file had no room left.
        if (in.skip.bounded && in.skip.skipped >= in.skip.room)
            Overrun(in, out);
        return;
    }
    // File data on a link that carries no file: its file's start was lost.
    if (file_data)
        StartLost(in, out);
}

void CFileTransfer::EndMark(LinkIn& in, Outbox& out) {
    // Whatever of a file is still open or skipped on this link ends here,
    // complete or not. The mark goes out only once the whole size was sent,
    // so a file still short of it lost packets in a way the framing cannot
    // show. Another link's mark ends nothing of this file.
    if (Writing(in))
        EndWithHiddenHole(out);
    if (in.handle == receive_handle_ && !receive_file_)
        EndReceive();
    in.skip = {};
}

bool CFileTransfer::OnFrame(ReceivedFrame* frame, LinkIn& in, Outbox& out) {
    if (frame->channel != FRAME_FILE)
        return false;
    if (in.skip.on) {
        SkipFrame(*frame, in, out);
        return false;
    }
    if (Writing(in))
        return WriteReceived(frame->payload, frame->length, in, out);
    StartFile(*frame, in, out);
    return false;
}

void CFileTransfer::StartFile(const ReceivedFrame& frame, LinkIn& in, Outbox& out) {
    // File data whose preamble went missing: that file is skipped, never
    // named by its data.
    if (!preamble_shaped(frame)) {
        StartLost(in, out);
        return;
    }
    if (receive_file_) {
        Refuse(frame, in, out);
        return;
    }
    receive_handle_ = in.handle;
    OpenReceiveFile(&frame, in, out);
}

void CFileTransfer::StartLost(LinkIn& in, Outbox& out) {
    Message(out, true,
            L"File data arrived on " + LinkName(in.handle) +
                L" without the start of its file, which was lost on the way: it is skipped up to "
                L"the end of that file.");
    in.skip = {};
    in.skip.on = true;
}

void CFileTransfer::Refuse(const ReceivedFrame& preamble, LinkIn& in, Outbox& out) {
    in.skip = {};
    in.skip.on = true;
    if (preamble.length < 4) {
        out.push_back({NOTIFY_PREAMBLE_TOO_SHORT, 0, 0, true, {}});
        return;
    }
    const uint8_t* p = preamble.payload;
    in.skip.bounded = true;
    in.skip.room = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    in.skip.name = preamble_name(preamble);
    // Its sender is not told: the framing has no way back.
    const std::wstring name = file_called(in.skip.name);
    Message(out, true,
            L"File " + name + L" from " + LinkName(in.handle) + L" not received: " +
                file_called(received_name_) + L" from " + LinkName(receive_handle_) +
                L" is still arriving, and files are received one at a time; " + name +
                L" is skipped.");
}

void CFileTransfer::SkipFrame(const ReceivedFrame& frame, LinkIn& in, Outbox& out) {
    Skip& skip = in.skip;
    const bool start = frame.length > 4 && preamble_shaped(frame);
    // A preamble exactly where the skipped file's end mark should be: the
    // mark was lost, and this frame starts the next file. Where packets went
    // missing, or the file's start did, the place is not known.
    if (start && skip.bounded && !skip.lost && skip.skipped == skip.room) {
        in.skip = {};
        StartFile(frame, in, out);
        return;
    }
    skip.skipped += frame.length;
    if (start)
        skip.start_seen = preamble_name(frame);
    if (skip.bounded && skip.skipped > skip.room)
        Overrun(in, out);
}

void CFileTransfer::Overrun(LinkIn& in, Outbox& out) {
    if (in.skip.told)
        return;
    in.skip.told = true;
    const std::wstring perhaps =
        in.skip.start_seen.empty() ? L"" : L" (perhaps " + in.skip.start_seen + L")";
    Message(out, true,
            L"File " + file_called(in.skip.name) + L": more file data came on " +
                LinkName(in.handle) +
                L" than it could still hold, so its end mark was lost, and a file sent after it "
                L"may be lost with it" +
                perhaps + L"; what comes is skipped up to the next end mark.");
}

void CFileTransfer::SkipRest(LinkIn& in, bool lost) {
    in.skip = {};
    in.skip.on = true;
    in.skip.bounded = true;
    in.skip.name = received_name_;
    in.skip.room = expected_size_ > received_bytes_ ? expected_size_ - received_bytes_ : 0;
    in.skip.lost = lost;
}

void CFileTransfer::OpenReceiveFile(const ReceivedFrame* preamble, LinkIn& in, Outbox& out) {
    held_.clear();
    received_name_.clear();
    received_bytes_ = 0;
    expected_size_ = 0;
    receive_aborted_ = false;
    if (preamble->length < 4) {
        out.push_back({NOTIFY_PREAMBLE_TOO_SHORT, 0, 0, true, {}});
        in.skip = {};
        in.skip.on = true;
        return;
    }
    const uint8_t* p = preamble->payload;
    expected_size_ = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    const char* text = reinterpret_cast<const char*>(p + 4);
    std::string sent = last_component(std::string(text, strnlen(text, preamble->length - 4)));
    // Empty, "." and ".." name no file; an empty file needs none. Until
    // something is opened, the file's data frames are skipped.
    if (only_dots(sent) || expected_size_ == 0) {
        received_name_ = widen_string(sent);
        SkipRest(in, false);
        return;
    }
    std::string name = safe_name(sent, kNameMax);
    received_name_ = widen_string(name);
    if (name != sent)
        Message(out, false,
                L"Received file name changed to " + received_name_ +
                    L": control characters, a leading '.' and more than 255 bytes are not kept.");
    FILE* file = CreateReceiveFile(&name, out);
    received_name_ = widen_string(name);
    if (!file) {
        receive_aborted_ = true;
        SkipRest(in, false);
        return;
    }
    receive_file_ = file;
    receive_path_ = name;
    in.skip = {};
    receiving_ = true;
}

FILE* CFileTransfer::CreateReceiveFile(std::string* name, Outbox& out) {
    int error = 0;
    FILE* file = platform::create_new_file(*name, &error);
    // A name that is taken gives way to "VX" and a seconds value, counted up
    // from now until one is free.
    uint32_t now = seconds_();
    for (uint32_t i = 0; !file && error == EEXIST && i < kTemporaryNameTries; ++i) {
        char temporary[32];
        std::snprintf(temporary, sizeof temporary, "VX%u.tmp", now + i);
        *name = temporary;
        file = platform::create_new_file(*name, &error);
    }
    if (file) {
        // Frames arrive a few kilobytes at a time: written in larger blocks.
        std::setvbuf(file, nullptr, _IOFBF, kFileBuffer);
        return file;
    }
    if (permission_error(error))
        out.push_back({NOTIFY_CANNOT_CREATE_FILE, 0, 0, true, {}});
    else
        Message(out, true,
                L"Cannot create the received file " + widen_string(*name) + L": " +
                    widen_string(error == EEXIST ? "no free temporary name"
                                                 : platform::error_text(error)));
    return nullptr;
}

void CFileTransfer::LostPacket(LinkIn& in, Outbox& out) {
    if (!Writing(in))
        return;
    // Only the bytes before the hole are known: they are kept, nothing after.
    // The frame held back may be the head of one frame joined to the tail of
    // a later one across the lost packets: it goes with the hole.
    received_bytes_ -= static_cast<uint32_t>(held_.size());
    held_.clear();
    EndIncomplete(L"a packet was lost on the way", out, true);
    // The rest of this file, until the end-of-file mark; what the hole took
    // is not known.
    SkipRest(in, true);
}

void CFileTransfer::ReceiveEnded(bool whole, Outbox& out) {
    receiving_ = false;
    out.push_back({NOTIFY_RECEIVE_ENDED, whole ? 1 : 0, 0, true, {}});
}

void CFileTransfer::EndIncomplete(const std::wstring& reason, Outbox& out, bool gap) {
    if (!receive_file_)
        return;
    // No hole showed after the frame held back: it is kept with the rest.
    if (!held_.empty()) {
        const size_t n = held_.size();
        if (std::fwrite(held_.data(), 1, n, receive_file_) != n)
            received_bytes_ -= static_cast<uint32_t>(n);
        held_.clear();
    }
    std::fclose(receive_file_);
    receive_file_ = nullptr;
    // The final name would look complete: the data is kept under a name that
    // says it is not.
    std::string base =
        receive_path_.size() + 5 > kNameMax ? receive_path_.substr(0, kNameMax - 5) : receive_path_;
    std::string kept = base + ".part";
    bool renamed = platform::rename_no_replace(receive_path_, kept);
    for (int i = 2; i < 100 && !renamed; ++i) {
        kept = base + "." + std::to_string(i) + ".part";
        renamed = platform::rename_no_replace(receive_path_, kept);
    }
    if (!renamed)
        kept = receive_path_;
    // Frames carry no number: packets lost whole before the hole leave no
    // trace, so what is kept is what arrived, not a checked prefix.
    if (gap)
        Message(out, true,
                L"File " + widen_string(receive_path_) + L" incomplete: " +
                    std::to_wstring(received_bytes_) + L" of " + std::to_wstring(expected_size_) +
                    L" bytes arrived before " + reason + L"; they are kept as " +
                    widen_string(kept) + L" (a loss of whole packets before them would not show).");
    else
        Message(out, true,
                L"File " + widen_string(receive_path_) + L" incomplete: " +
                    std::to_wstring(received_bytes_) + L" of " + std::to_wstring(expected_size_) +
                    L" bytes (" + reason + L"); the data received is kept as " +
                    widen_string(kept) + L".");
    receive_path_.clear();
    ReceiveEnded(false, out);
}

void CFileTransfer::EndWithHiddenHole(Outbox& out) {
    held_.clear();
    if (!receive_file_)
        return;
    std::fclose(receive_file_);
    receive_file_ = nullptr;
    // Frames carry no sequence number: the hole can be anywhere, so no byte
    // of it is known good and none is kept as if it were.
    std::filesystem::path path(receive_path_);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    Message(out, true,
            L"File " + widen_string(receive_path_) + L" incomplete: " +
                std::to_wstring(received_bytes_) + L" of " + std::to_wstring(expected_size_) +
                L" bytes arrived; a packet was lost on the way at a point that cannot be told, "
                L"so nothing is kept.");
    receive_path_.clear();
    ReceiveEnded(false, out);
}

bool CFileTransfer::WriteReceived(const uint8_t* data, uint32_t n, LinkIn& in, Outbox& out) {
    if (receive_aborted_ || !Writing(in))
        return false;
    // More than announced is not written: the file gets its announced size.
    const uint32_t room = expected_size_ - received_bytes_;
    const uint32_t beyond = n > room ? n - room : 0;
    n -= beyond;
    // This frame came whole, so the one before it is no splice: it goes to
    // the file, and this one waits in its place.
    if (!WriteHeld(in, out))
        return false;
    held_.assign(data, data + n);
    received_bytes_ += n;
    if (expected_size_ != 0)
        out.push_back(
            {NOTIFY_RECEIVE_PROGRESS,
             static_cast<int>(static_cast<uint64_t>(received_bytes_) * 100 / expected_size_),
             0,
             true,
             {}});
    if (received_bytes_ < expected_size_)
        return false;
    if (!WriteHeld(in, out))
        return false;
    if (std::fflush(receive_file_) != 0) {
        const int error = errno;
        EndIncomplete(L"write error: " + widen_string(platform::error_text(error)), out);
        receive_aborted_ = true;
        SkipRest(in, false);
        return false;
    }
    const bool closed = std::fclose(receive_file_) == 0;
    const int error = errno;
    receive_file_ = nullptr;
    if (!closed)
        Message(out, true,
                L"File " + widen_string(receive_path_) + L" may not be complete on disk: " +
                    widen_string(platform::error_text(error)) + L".");
    receive_path_.clear();
    // Skipped until the end-of-file mark; should the mark be lost, the next
    // preamble takes its place.
    SkipRest(in, false);
    received_bytes_ = 0;
    expected_size_ = 0;
    ReceiveEnded(closed, out);
    if (beyond > 0) {
        in.skip.skipped = beyond;
        Overrun(in, out);
    }
    return closed;
}

bool CFileTransfer::WriteHeld(LinkIn& in, Outbox& out) {
    if (held_.empty() || !receive_file_)
        return true;
    const size_t n = held_.size();
    const bool written = std::fwrite(held_.data(), 1, n, receive_file_) == n;
    held_.clear();
    if (written)
        return true;
    // A failed write leaves an incomplete file, never reported complete.
    const int error = errno;
    received_bytes_ -= static_cast<uint32_t>(n);
    EndIncomplete(L"write error: " + widen_string(platform::error_text(error)), out);
    receive_aborted_ = true;
    SkipRest(in, false);
    return false;
}

void CFileTransfer::EndReceive() {
    held_.clear();
    receiving_ = false;
    receive_aborted_ = false;
    received_bytes_ = 0;
    expected_size_ = 0;
}

void CFileTransfer::EndReceiveEarly(const wchar_t* reason, Outbox& out) {
    if (!receiving_)
        return;
    EndIncomplete(reason, out);
    receive_aborted_ = true;
    // On a link that stays the rest of the file still comes, and is skipped
    // up to its end-of-file mark.
    if (LinkIn* in = Find(receive_handle_))
        SkipRest(*in, false);
}

bool CFileTransfer::AbortReceive() {
    Outbox out;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!receiving_)
            return false;
        EndReceiveEarly(L"the receive was aborted", out);
    }
    Deliver(out);
    return true;
}

void CFileTransfer::AbortSendLocked(const wchar_t* reason, Outbox& out) {
    if (!sending_ && !send_file_ && !report_due_)
        return;
    // A send the window stopped (ClearSending) still has its file open: it
    // is reported too.
    if (send_file_)
        std::fclose(send_file_);
    TakeCompletions(out);
    // Only what the controller completed is counted: the rest went with the
    // link.
    Message(out, true,
            L"File " + send_path_ + L" not sent completely: " + reason + L"; " +
                std::to_wstring(completed_bytes_) + L" of " +
                std::to_wstring(report_due_ ? report_size_ : send_size_) +
                L" bytes completed by the controller.");
    send_file_ = nullptr;
    sending_ = false;
    send_finished_ = false;
    report_due_ = false;
    send_size_ = 0;
    in_flight_.clear();
}

void CFileTransfer::Abort(const wchar_t* reason) {
    Outbox out;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        AbortSendLocked(reason, out);
        EndReceiveEarly(reason, out);
        // A link that is gone brings no more: the next link starts clean.
        ForgetGoneLinks();
    }
    Deliver(out);
}

void CFileTransfer::AbortLink(uint16_t handle, const wchar_t* reason) {
    Outbox out;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (send_handle_ == handle)
            AbortSendLocked(reason, out);
        if (receive_handle_ == handle)
            EndReceiveEarly(reason, out);
        // Half a frame of that link, or the rest of a skipped file: the rest
        // of it never comes.
        ForgetGoneLinks();
    }
    Deliver(out);
}

bool CFileTransfer::SendsOn(uint16_t handle) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return send_handle_ == handle && SendRunningLocked();
}

bool CFileTransfer::ReceivesOn(uint16_t handle) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return receive_handle_ == handle && receiving_;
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
