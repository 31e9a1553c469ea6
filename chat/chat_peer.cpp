// chat-peer: the chat engine on a chosen transport, driven line by line from standard
// input and reporting what its window would show on standard output. For the
// end-to-end tests and for trying two engines against each other by hand.
//
// Usage: chat-peer [-v] PORT | PATH  (e.g. pipe\qnt0, com10005, [vxsp|pipe\qnt0],
//                                    [h4|com10005|115200])
// "help" lists the commands and what each answers (kHelp below); -v adds the
// HCI trace, "command OPCODE" and "event CODE BYTES" for every packet.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/chat_engine.h"
#include "chat/chat_peer_output.h"
#include "packets/hci_commands.h"
#include "packets/hci_event_table.h"
#include "platform/notify_thread.h"
#include "runtime/wide.h"
#include "transports/choice/transport_choice.h"
#include "transports/core/transport_status.h"
#include "transports/devices/ports.h"

namespace {

// Each line is flushed at once, so a test reading this program's standard output through a pipe
// sees every answer as soon as it is written.
void write_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Printed to standard output for -h or --help, and after the reason on standard error when the
// arguments are refused.
const char* const kUsage =
    "usage: chat-peer [-v] PORT | [KIND|PORT|BAUD]\n"
    "  PORT   pipe\\qnt0 (H4), com10005 (H4 at 115200 baud), or a choice path\n"
    "         such as [vxsp|pipe\\qnt0] or [h5|com10005|115200]\n"
    "  -v     adds the HCI trace: every command and event as a line\n"
    "  -h, --help  this text\n"
    "Commands come on standard input, one a line; \"help\" lists them.\n";

// What "help" prints: each command and what it answers.
const char* const kHelp[] = {
    "commands, one a line, and what each answers:",
    "  ready          ready LAP:.. UAP:.. NAP:.. (own address), or error not ready: REASON",
    "  slave          ok; the controller then waits to be found and connected",
    "  inquire        found ADDRESS for each device that answers, then inquiry-complete",
    "  cancel         ok (ends the inquiry)",
    "  connect N      ok, error refused or error no such device (N counts found lines from 0);",
    "                 then connected STATUS SCO",
    "  chat TEXT      ok, or error REASON (no link, a file going out, audio, the port",
    "                 lost); the other side prints chat TEXT",
    "  send PATH      send-result N (0 started, else error REASON: 7 the port is lost,",
    "                 8 the controller does not answer), send-progress P SIZE,",
    "                 report TEXT; the other side prints recv-progress P, file-complete NAME",
    "  audio          ok (asks for an SCO link beside the first link)",
    "  noaudio        ok, or error no audio",
    "  capture        ok (starts capturing PC audio to send on SCO)",
    "  disconnect     ok, or error not disconnected: REASON (the port lost); then",
    "                 disconnected INDEX STATUS on both sides",
    "  links          links N",
    "  help           this list",
    "  quit           bye, after the lines of a transfer it cuts",
    "also at any time: note TEXT, error TEXT, error transport: TEXT (also when the links of",
    "a lost port are given up), note transport: TEXT (the port or the controller is back),",
    "sco-disconnected INDEX STATUS; started with -v also command OPCODE and event CODE BYTES",
    "for every packet",
};

// Two lowercase hex digits per byte with no separator, so bytes 0x0e 0x04 give "0e04"; b holds the
// two digits and the terminator.
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// "connect" counts found devices from 0; an empty argument is 0.
size_t device_number(const std::string& text) {
    // An empty argument is 0, so a bare "connect" picks the first device found.
    if (text.empty())
        return 0;
    // More than six characters, or any character that is not a digit, gives SIZE_MAX, which is
    // never below the count of found devices, so the caller answers "error no such device". For
    // example "-1", "x" and "1234567" all give SIZE_MAX. The length bound also keeps std::stoul
    // well inside its range.
    if (text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return SIZE_MAX;
    return std::stoul(text);
}

// The address in BdAddr's own text form, formatted into a buffer of its kFormatSize.
std::string address(const BdAddr& a) {
    char text[BdAddr::kFormatSize];
    a.format(text);
    return text;
}

// Stands in for the main window: the notify thread calls handle, and the handlers turn each
// notification into output lines. mutex guards found and own, which the handlers write on the
// notify thread while main reads them on its own thread.
struct Peer {
    Peer(ChatPeerOutput& output, bool trace) : out(output), verbose(trace) {}
    void say(const std::string& line) { out.line(line); }

    ChatPeerOutput& out;
    const bool verbose;  // print the HCI trace
    CChatEngine* engine = nullptr;
    std::mutex mutex;
    std::vector<InquiryRecord> found;
    BdAddr own;

    // Only WM_ENGINE_NOTIFY is handled, and only once engine is set; nothing is taken before then.
    // A nonzero wparam means the notification was sent, so the handed-over node is taken;
    // otherwise the oldest posted node is taken. The node is copied and freed here, as the window
    // must free it, and the copy is dispatched.
    intptr_t handle(unsigned message, uintptr_t wparam) {
        if (message != platform::WM_ENGINE_NOTIFY || !engine)
            return 0;
        Notification* n = engine->TakeNotification(wparam != 0);
        if (!n)
            return 0;
        const Notification taken = *n;
        delete n;
        dispatch_notification(taken, handlers);
        return 0;
    }

    // What the window would show, as lines.
    NotificationHandlers Handlers() {
        // Each handler captures this and prints what the window would show for one kind of
        // notification.
        NotificationHandlers h;
        h.command_sent = [this](const int32_t* words) {
            if (!verbose)
                return;
            char line[32];
            // The trace prints words[1] as four hex digits, and only with -v.
            std::snprintf(line, sizeof line, "command %04x", static_cast<unsigned>(words[1]));
            say(line);
        };
        h.inquiry_result = [this](const InquiryRecord* r) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // found is appended under the lock because "connect N" reads it from the main
                // thread. A device's position here is its N.
                found.push_back(*r);
            }
            say("found " + address(r->bd_addr()));
        };
        h.inquiry_complete = [this] { say("inquiry-complete"); };
        h.connection_complete = [this](int status, bool sco) {
            char line[64];
            // The status is printed unsigned and the SCO flag as 1 or 0, so a good ACL link prints
            // "connected 0 0".
            std::snprintf(line, sizeof line, "connected %u %d", static_cast<unsigned>(status),
                          sco ? 1 : 0);
            say(line);
        };
        // A shared formatter for both disconnection kinds, so an index of 0 and a status of 22
        // print as "disconnected 0 22" or "sco-disconnected 0 22".
        auto disconnected = [this](const char* what, int index, int status) {
            char line[64];
            std::snprintf(line, sizeof line, "%s %d %d", what, index, status);
            say(line);
        };
        h.disconnect_complete = [disconnected](int index, int status) {
            disconnected("disconnected", index, status);
        };
        h.sco_disconnected = [disconnected](int index, int status) {
            disconnected("sco-disconnected", index, status);
        };
        // Only Read_BD_ADDR's completion matters here. The own address is stored when the event
        // has at least 12 bytes and byte 5 is zero; it is read from byte 6 under the lock, and
        // "ready" prints it.
        h.command_complete = [this](int opcode, const HciEventPdu* event) {
            if (opcode != HciReadBdAddrCommandPdu::kOpcode)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            if (event->size() >= 12 && event->get_u8(5) == 0)
                own = event->get_bdaddr(6);
        };
        // With -v, every event prints as its code followed by all its bytes in hex.
        h.hci_event = [this](int code, const HciEventPdu* event) {
            if (verbose) {
                char line[400];
                std::snprintf(line, sizeof line, "event %02x %s", static_cast<unsigned>(code),
                              hex(event->data(), event->size()).c_str());
                say(line);
            }
            // BlueZ's emulated controllers ignore the auto-accept event filter
            // that a slave sets, so the peer accepts an ACL request itself,
            // as the controller would have.
            if (code == hci_event_code("Connection Request") && event->size() >= 12 &&
                event->get_u8(11) == 1 && engine->IsMaster() == false)
                engine->Sender()->AcceptConnectionRequest(event->get_bdaddr(2));
        };
        // Frames on channel 1 are chat and print as chat lines. When the file is complete, the
        // received file's name follows.
        h.data_received = [this](int file_complete, const ReceivedFrame* f) {
            if (f->channel == 1)
                out.chat(f->payload, f->length);
            if (file_complete)
                say("file-complete " + narrow_string(engine->GetReceivedFileName()));
        };
        h.receive_progress = [this](int percent) {
            say("recv-progress " + std::to_string(percent));
        };
        // Percent and size are read back from the engine on every progress notification. When the
        // send is finished, the file report follows with CR and LF turned into spaces, so it stays
        // on one output line.
        h.send_progress = [this](bool finished) {
            int size = 0;
            int percent = engine->GetSendProgress(&size);
            char line[64];
            std::snprintf(line, sizeof line, "send-progress %d %d", percent, size);
            say(line);
            if (finished) {
                wchar_t report[256] = {};
                engine->GetFileReport(report);
                std::string text = narrow_string(report);
                for (char& c : text)
                    if (c == '\r' || c == '\n')
                        c = ' ';
                say("report " + text);
            }
        };
        h.preamble_too_short = [this] { say("error File preamble too short."); };
        h.cannot_create_file = [this] {
            say("error Write Permission denied on current directory");
        };
        h.transfer_message = [this](bool failure, const wchar_t* text) {
            say((failure ? "error " : "note ") + narrow_string(text));
        };
        // Only TRANSPORT_STATUS_PORT_BACK prints as a note; every other code prints as an error.
        h.transport_status = [this](int code) {
            say((code == TRANSPORT_STATUS_PORT_BACK ? "note transport: " : "error transport: ") +
                narrow_string(transport_status_text(code)));
        };
        h.controller_reset = [this](int links) { say("reset " + std::to_string(links)); };
        // Endings whose row has no text print nothing. A controller heard again prints as a note,
        // and any other ending prints as an error.
        h.link_ending = [this](int ending, int) {
            const auto kind = static_cast<LinkEnding>(ending);
            if (const wchar_t* text = link_ending_row(kind).tells)
                say((kind == LinkEnding::controller_heard ? "note transport: "
                                                          : "error transport: ") +
                    narrow_string(text));
        };
        return h;
    }
    // Built once, when the Peer is made; every notification that handle takes is dispatched
    // through this one table.
    const NotificationHandlers handlers = Handlers();
};

}  // namespace

// Exits with 2 for bad arguments or an incomplete transport path, with 1 when the transport cannot
// open, and with 0 after "quit" or the end of input.
int main(int argc, char** argv) {
    bool verbose = false;
    std::string name;
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // No port or choice path starts with a dash.
        const char* refused = nullptr;
        if (a == "-v") {
            verbose = true;
        } else if (!a.empty() && a[0] == '-') {
            // Only -v, -h and --help are known. Any other argument starting with a dash is refused
            // rather than taken as a port.
            refused = "unknown option";
        } else if (named) {
            refused = "a second port";
        } else {
            named = true;
            name = a;
        }
        // Any refused argument stops the program with the reason and the usage on standard error.
        if (refused) {
            std::fprintf(stderr, "chat-peer: %s '%s'\n%s", refused, a.c_str(), kUsage);
            return 2;
        }
    }
    // A port or a choice path is required.
    if (!named) {
        std::fprintf(stderr, "chat-peer: no port given\n%s", kUsage);
        return 2;
    }
    ChatPeerOutput output(write_line);
    // A choice path as the chooser records it, or a bare port: a pipe runs H4,
    // any other port H4 at 115200 baud.
    ChoicePath path = parse_choice_path(name);
    // A name not starting with '[' replaces the parsed path: "pipe\qnt0" becomes
    // {"h4","pipe\qnt0"}, and "com10005" becomes {"h4","com10005","115200"}.
    if (name.empty() || name[0] != '[')
        path =
            name.rfind("pipe", 0) == 0 ? ChoicePath{"h4", name} : ChoicePath{"h4", name, "115200"};
    // A path the configuration cannot complete, such as a choice path missing its port, ends with
    // exit code 2.
    TransportConfigResult result = make_transport_config(path);
    if (!result.ok) {
        std::fprintf(stderr, "chat-peer: %s is no complete transport path\n", name.c_str());
        return 2;
    }
    // A pipe nobody serves would make this end its server, waiting for a
    // controller that never comes.
    if (path.size() >= 2 && path[1].rfind("pipe", 0) == 0 &&
        !PortHandle(widen_string(device_path(path[1])).c_str()).is_present()) {
        output.line("error " + path[1] +
                    " has no server, or another client holds it: start the controller's end first "
                    "(virtual-controllers)");
        return 1;
    }
    // The window thread exists before the engine, so there is something to receive notifications
    // once SetNotifyWindow routes them.
    TransportConfigHandle handle{result};
    Peer peer(output, verbose);
    platform::NotifyThread window([&](unsigned m, uintptr_t w) { return peer.handle(m, w); });
    // A null engine means the transport did not open.
    CChatEngine* engine = create_chat_engine(&handle);
    if (!engine) {
        output.line("error the transport did not open");
        return 1;
    }
    // engine is set before the window is attached, so handle never sees a notification while
    // engine is still null after this point.
    peer.engine = engine;
    engine->SetNotifyWindow(&window);
    // OpenPcAudio's result is not checked.
    engine->OpenPcAudio();

    std::string line;
    while (std::getline(std::cin, line)) {
        // The command is the text up to the first space, and the argument is everything after that
        // one space. For example, "chat hi there" gives "chat" and "hi there", and "links" gives
        // an empty argument.
        std::string command = line.substr(0, line.find(' '));
        std::string arg = line.size() > command.size() ? line.substr(command.size() + 1) : "";
        if (command == "ready") {
            bool up = false;
            // The transport gets up to 200 checks, 50 ms apart, which is about ten seconds.
            for (int i = 0; i < 200 && !(up = engine->IsTransportReady()); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            engine->ReadBdAddr();
            engine->ReadBufferSize();
            // A nonzero ACL packet length is taken as Read_Buffer_Size's answer. The wait is up to
            // 100 polls of 50 ms each, and the buffer queries are sent again at polls 19, 39, 59,
            // 79 and 99, about once a second.
            for (int i = 0; i < 100 && engine->Links()->AclPacketLength() == 0; ++i) {
                if (i % 20 == 19)
                    engine->Sender()->RetryBufferQueries();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            std::string own;
            {
                // own is copied under the lock, as the notify thread writes it.
                std::lock_guard<std::mutex> lock(peer.mutex);
                own = address(peer.own);
            }
            if (!up)
                peer.say("error not ready: the transport did not come up");
            else if (engine->Links()->AclPacketLength() == 0)
                peer.say("error not ready: the controller did not answer Read_Buffer_Size");
            else
                peer.say("ready " + own);
        } else if ((command == "slave" || command == "inquire" || command == "connect") &&
                   engine->ControllerRefusal()) {
            // No role is taken on a controller out of reach.
            peer.say(engine->IsPortLost() ? "error port lost" : "error controller not answering");
        } else if (command == "slave") {
            // "ok" only says the command was issued. Connections show up later as "connected"
            // lines.
            engine->BecomeSlave();
            peer.say("ok");
        } else if (command == "inquire") {
            // Inquiring makes this side master, which is what decides whether the event handler
            // accepts Connection Requests itself. There is no "ok": the answers are the "found"
            // and "inquiry-complete" lines.
            engine->SetMaster(true);
            engine->Inquire();
        } else if (command == "cancel") {
            engine->CancelInquiry();
            peer.say("ok");
        } else if (command == "connect") {
            InquiryRecord record;
            {
                std::lock_guard<std::mutex> lock(peer.mutex);
                // The position in the order found, from 0; anything else names
                // no device.
                size_t n = device_number(arg);
                // An out-of-range N, including the SIZE_MAX of a bad argument, names no device.
                // continue leaves the block and releases the lock.
                if (n >= peer.found.size()) {
                    peer.say("error no such device");
                    continue;
                }
                // The record is copied so that Connect runs after the lock is released.
                record = peer.found[n];
            }
            peer.say(engine->Connect(&record) ? "ok" : "error refused");
        } else if (command == "chat") {
            // Nothing goes into a port that is lost, links or not.
            if (const wchar_t* refusal = engine->ControllerRefusal()) {
                peer.say("error not sent: " + narrow_string(refusal));
                continue;
            }
            // With no link, the answer is the engine's own text for SEND_NO_LINK.
            if (engine->Links()->Count() == 0) {
                peer.say("error " + narrow_string(send_refusal_text(SEND_NO_LINK)));
                continue;
            }
            // The engine drops chat while these hold: say so, not "ok".
            if (engine->Transfer()->IsSending()) {
                peer.say("error not sent: a file is being sent, chat waits until it has gone out");
                continue;
            }
            if (engine->IsAudioActive()) {
                peer.say("error not sent: Audio stream open, cannot transmit data");
                continue;
            }
            // Typed characters go to every link, as the window sends them.
            for (char c : arg)
                for (int i = 0; i < engine->Links()->Count(); ++i)
                    engine->SendChatChar(c, i);
            // "ok" means every character was handed to SendChatChar for every link, not that the
            // peer received it.
            peer.say("ok");
        } else if (command == "send") {
            // A file always goes on link 0. The SEND_ code is printed as a number, followed by its
            // text when the send did not start.
            int result = engine->SendFile(widen_string(arg), 0);
            peer.say("send-result " + std::to_string(result));
            if (result != SEND_STARTED)
                peer.say("error " + narrow_string(send_refusal_text(result)));
        } else if (command == "audio") {
            // Link 0 when any link exists, otherwise -1.
            engine->StartAudio(engine->Links()->Count() > 0 ? 0 : -1);
            peer.say("ok");
        } else if (command == "noaudio") {
            // Only link 0's audio is stopped; false gives "error no audio".
            peer.say(engine->StopAudio(0) ? "ok" : "error no audio");
        } else if (command == "capture") {
            engine->StartAudioCapture();
            peer.say("ok");
        } else if (command == "disconnect") {
            // Nothing reaches a controller out of reach: the link stays.
            if (engine->Disconnect(0)) {
                peer.say("ok");
            } else {
                // The refusal may be null even though Disconnect returned false, so a general
                // reason stands in.
                const wchar_t* refusal = engine->ControllerRefusal();
                peer.say("error not disconnected: " +
                         narrow_string(refusal ? refusal : L"the controller is out of reach"));
            }
        } else if (command == "links") {
            // The count of links held by the link table at this moment.
            peer.say("links " + std::to_string(engine->Links()->Count()));
        } else if (command == "help") {
            for (const char* help_line : kHelp)
                peer.say(help_line);
        } else if (command == "quit") {
            // The end of input also leaves the loop, and the shutdown is the same.
            break;
        } else {
            peer.say("error unknown command (help lists them)");
        }
    }
    // A transfer cut here is told, as at any other end of it.
    engine->EndTransfers();
    // The window thread stops before the engine is deleted, since handle would otherwise call into
    // a freed engine.
    window.stop();
    delete engine;
    // "bye" is the last line, printed after every notification has been handled.
    peer.say("bye");
    return 0;
}
