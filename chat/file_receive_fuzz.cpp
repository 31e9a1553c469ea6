// The receive path of the chat and file framing fed arbitrary ACL packets: no
// crash, no read or write out of bounds, no file outside the current folder,
// no hidden file and no control character in a name.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "chat/file_transfer.h"
#include "chat/link_table.h"
#include "packets/hci_data.h"
#include "packets/hci_events.h"
#include "platform/message_box.h"

namespace {
std::filesystem::path folder;
void no_box(const wchar_t*, const wchar_t*) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/file-receive-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        abort();
    folder = pattern;
    std::filesystem::create_directory(folder / "here");
    if (chdir((folder / "here").c_str()) != 0)
        abort();
    platform::set_message_box_hook(no_box);
    atexit([] {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    });
    return 0;
}

namespace {

HciEventPdu link_event(std::vector<uint8_t> bytes) {
    return HciEventPdu(Pdu(5, bytes.data(), static_cast<uint32_t>(bytes.size())));
}

// An ACL link of the table on this handle.
void add_link(CLinkTable& links, uint8_t handle) {
    links.AddFromConnectionComplete(
        link_event({0x03, 11, 0, handle, 0, handle, 0x11, 0x22, 0x5B, 0x02, 0x00, 1, 0}));
}

}  // namespace

// Input: packets of [size][flags][size bytes]; flags bits 0-1 the boundary
// flags, bit 2 a data length field that does not match the data, bit 3 an
// aborted receive after the packet, bits 4-5 the handle (1 and 2 are links,
// 3 is none), bit 6 the link of that handle ended (and a new one on the same
// handle after it), bit 7 its transfers ended while it stays.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        CHciCommandSender sender;
        CLinkTable links(&sender);
        add_link(links, 1);
        add_link(links, 2);
        CFileTransfer transfer(&links);
        uint32_t seconds = 0;
        transfer.SetClocks([] { return 0u; }, [&seconds] { return ++seconds; });
        size_t at = 0;
        while (at + 2 <= size) {
            size_t n = std::min<size_t>(data[at], size - at - 2);
            uint8_t flags = data[at + 1];
            const auto handle = static_cast<uint8_t>(std::max(1, (flags >> 4) & 3));
            std::vector<uint8_t> bytes{handle, static_cast<uint8_t>((flags & 3) << 4),
                                       static_cast<uint8_t>(flags & 4 ? n + 7 : n), 0};
            bytes.insert(bytes.end(), data + at + 2, data + at + 2 + n);
            transfer.OnAclData(
                HciAclPdu(Pdu(6, bytes.data(), static_cast<uint32_t>(bytes.size()))));
            if (flags & 8)
                transfer.AbortReceive();
            if (flags & 0x40 && handle != 3) {
                int index = -1;
                links.RemoveByHandle(link_event({0x05, 4, 0, handle, 0, 0x13}), &index);
                transfer.AbortLink(handle);
                add_link(links, handle);
            }
            if (flags & 0x80)
                transfer.AbortLink(handle, L"ended here");
            at += 2 + n;
        }
        transfer.Abort();
    }
    // Only the folder of its own may have changed.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().filename() != "here")
            abort();
    // Names from the peer never make hidden files nor carry control characters.
    for (const auto& entry : std::filesystem::directory_iterator(folder / "here", error)) {
        std::string name = entry.path().filename().string();
        if (name[0] == '.')
            abort();
        for (unsigned char c : name)
            if (c < 0x20 || c == 0x7F)
                abort();
        std::filesystem::remove_all(entry.path(), error);
    }
    return 0;
}
