/*
 * Checks the notification layer end to end: new_notification's 16-bit truncation, the queue's
 * oldest-first order, freeing and ordering under several producers, payload accessors that read
 * only their own kind, notify_through's choice between sending and posting, and
 * dispatch_notification reaching exactly one handler per kind. kAllKinds lists the kinds in header
 * order, and the loops meant to cover every kind go through it, so a kind missing from it is
 * missed by them. Nodes made by node_of live on the stack; only new_notification nodes are freed.
 */
#include "chat/notification.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "chat/file_transfer.h"
#include "packets/hci_pdu.h"
#include "packets/hci_types.h"

TEST(Notification, ValuesKeepTheirLow16Bits) {
    struct Case {
        int value;
        uint16_t expected;
    } cases[] = {{0, 0}, {-1, 0xFFFF}, {0x12345, 0x2345}, {0x0E, 0x0E}};
    for (const Case& c : cases) {
        // Data 7 is only stored and compared, never read through hci_event, so using a pointer
        // kind here reads nothing.
        Notification* n = new_notification(c.value, 7, NOTIFY_HCI_EVENT);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->value, c.expected);
        EXPECT_EQ(n->data, 7);
        EXPECT_EQ(kind_of(*n), NOTIFY_HCI_EVENT);
        delete n;
    }
}

TEST(NotificationQueue, PopsInTheOrderPushed) {
    CNotificationQueue queue;
    // An empty queue pops null rather than blocking.
    EXPECT_EQ(queue.Pop(), nullptr);
    for (int i = 0; i < 5; ++i)
        queue.Push(new_notification(i, 0, NOTIFY_INQUIRY_COMPLETE));
    for (int i = 0; i < 5; ++i) {
        Notification* n = queue.Pop();
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->value, i);
        // Pop must cut each node loose from the ones still queued.
        EXPECT_EQ(n->next, nullptr);
        delete n;
    }
    EXPECT_EQ(queue.Pop(), nullptr);
}

TEST(NotificationQueue, ClearAndDestructionFreeWhatIsHeld) {
    // Leaks show under the address sanitizer.
    CNotificationQueue queue;
    for (int i = 0; i < 3; ++i)
        queue.Push(new_notification(i, 0, NOTIFY_RECEIVE_PROGRESS));
    queue.Clear();
    EXPECT_EQ(queue.Pop(), nullptr);
    // This node is left for the destructor, which must free it through Clear.
    queue.Push(new_notification(9, 0, NOTIFY_RECEIVE_PROGRESS));
}

TEST(NotificationQueue, ManyProducersOneConsumerKeepEachProducersOrder) {
    CNotificationQueue queue;
    // Three producers with kPer nodes each give 900 pops in all.
    constexpr int kPer = 300;
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t)
        producers.emplace_back([&queue, t] {
            // Each producer pushes 0 to kPer-1, with its own number, 0 to 2, in data.
            for (int i = 0; i < kPer; ++i)
                queue.Push(new_notification(i, t, NOTIFY_INQUIRY_COMPLETE));
        });
    int last[3] = {-1, -1, -1};
    int taken = 0;
    while (taken < 3 * kPer) {
        Notification* n = queue.Pop();
        // Producers may still be running, so an empty pop only yields and tries again; the loop
        // ends once all 900 nodes are taken.
        if (!n) {
            std::this_thread::yield();
            continue;
        }
        // Data picks the producer's slot in last; each producer's values must arrive one after
        // another with none skipped or repeated, while the interleaving between producers is left
        // free.
        EXPECT_EQ(n->value, last[n->data] + 1);
        last[n->data] = n->value;
        ++taken;
        delete n;
    }
    // Joined only after the consumer has taken every node, which each producer must have pushed
    // first.
    for (auto& p : producers)
        p.join();
}

namespace {

// Every kind there is, in table order.
const NotifyKind kAllKinds[] = {
    NOTIFY_ADDING_SCO,          NOTIFY_COMMAND_SENT,        NOTIFY_PREAMBLE_TOO_SHORT,
    NOTIFY_CANNOT_CREATE_FILE,  NOTIFY_SEND_PROGRESS,       NOTIFY_TRANSFER_MESSAGE,
    NOTIFY_RECEIVE_PROGRESS,    NOTIFY_DATA_RECEIVED,       NOTIFY_RECEIVE_ENDED,
    NOTIFY_REMOVING_SCO,        NOTIFY_CHANGING_SCO_TYPE,   NOTIFY_INQUIRY_COMPLETE,
    NOTIFY_CONNECTION_COMPLETE, NOTIFY_DISCONNECT_COMPLETE, NOTIFY_SCO_DISCONNECTED,
    NOTIFY_INQUIRY_RESULT,      NOTIFY_COMMAND_COMPLETE,    NOTIFY_HCI_EVENT,
    NOTIFY_TRANSPORT_STATUS,    NOTIFY_DISCONNECT_REFUSED,  NOTIFY_CONTROLLER_RESET,
    NOTIFY_LINK_ENDING,
};

// Builds the node directly, without new_notification, truncating the value to 16 bits the same
// way.
Notification node_of(NotifyKind kind, int value, intptr_t data) {
    return Notification{static_cast<uint16_t>(value), data, nullptr, kind.category, kind.type};
}

// Prints a pointer with %p so handler output can be compared as text.
std::string hex_pointer(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

}  // namespace

// For each pointer kind, the same data word is put in a node of every kind and read back with that
// kind's accessor: only the matching kind yields the payload, all others null.
TEST(NotificationPayload, EachAccessorReadsItsOwnKindAndNoOther) {
    const int32_t words[] = {2, 0x1009};
    const wchar_t text[] = L"a remark";
    ReceivedFrame frame;
    InquiryRecord record;
    // One event serves both NOTIFY_COMMAND_COMPLETE and NOTIFY_HCI_EVENT; both carry an
    // HciEventPdu, so their accessors must tell them apart by kind alone, not by payload type.
    HciEventPdu event(0x0E, 4);
    struct Case {
        NotifyKind kind;
        const void* payload;
        // Each accessor is wrapped to return const void* so all of them fit one table.
        const void* (*read)(const Notification&);
    } cases[] = {
        {NOTIFY_COMMAND_SENT, words,
         [](const Notification& n) -> const void* { return sent_command_words(n); }},
        {NOTIFY_TRANSFER_MESSAGE, text,
         [](const Notification& n) -> const void* { return transfer_message_text(n); }},
        {NOTIFY_DATA_RECEIVED, &frame,
         [](const Notification& n) -> const void* { return received_frame(n); }},
        {NOTIFY_INQUIRY_RESULT, &record,
         [](const Notification& n) -> const void* { return inquiry_record(n); }},
        {NOTIFY_COMMAND_COMPLETE, &event,
         [](const Notification& n) -> const void* { return command_complete_event(n); }},
        {NOTIFY_HCI_EVENT, &event,
         [](const Notification& n) -> const void* { return hci_event(n); }},
    };
    for (const Case& c : cases) {
        const intptr_t data = reinterpret_cast<intptr_t>(c.payload);
        for (const NotifyKind& kind : kAllKinds) {
            const void* read = c.read(node_of(kind, 0, data));
            if (kind == c.kind)
                EXPECT_EQ(read, c.payload) << kind.category << "," << kind.type;
            else
                EXPECT_EQ(read, nullptr) << c.kind.category << "," << c.kind.type << " read as "
                                         << kind.category << "," << kind.type;
        }
        // Category 7 is not declared, so no accessor may read it.
        EXPECT_EQ(c.read(node_of({7, 1}, 0, data)), nullptr);
    }
}

TEST(NotificationPayload, TheDataOfAKindReadsBackAsItsPayload) {
    HciEventPdu event(0x05, 4);
    InquiryRecord record;
    // pointer_data of a kind takes only that kind's payload type, and the matching accessor gives
    // the same address back.
    Notification n = node_of(NOTIFY_HCI_EVENT, 0x05, pointer_data(NOTIFY_HCI_EVENT, &event));
    EXPECT_EQ(hci_event(n), &event);
    n = node_of(NOTIFY_INQUIRY_RESULT, 0, pointer_data(NOTIFY_INQUIRY_RESULT, &record));
    EXPECT_EQ(inquiry_record(n), &record);
    // A node of the right kind with data 0 reads as null.
    n = node_of(NOTIFY_HCI_EVENT, 0x05, 0);
    EXPECT_EQ(hci_event(n), nullptr);
}

TEST(NotificationPayload, ACompanionSendsPointerKindsAndPostsTheOthersAsAsked) {
    struct Call {
        int category, type, value;
        intptr_t data;
        bool post;
    };
    // Static because the callback is a captureless lambda turned into a plain function pointer,
    // which can reach only state outside it; cleared first since it persists across repeated runs.
    static std::vector<Call> calls;
    calls.clear();
    NotifyCallback callback = [](void*, int category, int type, int value, intptr_t data,
                                 bool post) {
        calls.push_back({category, type, value, data, post});
        // Returns 5 so the checks can see notify_through hand back the callback's result.
        return 5;
    };
    const wchar_t text[] = L"x";
    ReceivedFrame frame;
    // The pointer overload takes no post argument and always sends.
    EXPECT_EQ(notify_through(callback, nullptr, NOTIFY_TRANSFER_MESSAGE, 1, text), 5);
    EXPECT_EQ(notify_through(callback, nullptr, NOTIFY_DATA_RECEIVED, 0, &frame), 5);
    // The plain overload passes post as given: true here, false in the next call.
    EXPECT_EQ(notify_through(callback, nullptr, NOTIFY_RECEIVE_PROGRESS, 40, 0, true), 5);
    EXPECT_EQ(notify_through(callback, nullptr, NOTIFY_SEND_PROGRESS, 1, 0, false), 5);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(NotifyKind(calls[0].category, calls[0].type), NOTIFY_TRANSFER_MESSAGE);
    EXPECT_EQ(calls[0].value, 1);
    EXPECT_EQ(calls[0].data, reinterpret_cast<intptr_t>(text));
    EXPECT_FALSE(calls[0].post);
    EXPECT_EQ(NotifyKind(calls[1].category, calls[1].type), NOTIFY_DATA_RECEIVED);
    EXPECT_EQ(calls[1].data, reinterpret_cast<intptr_t>(&frame));
    EXPECT_FALSE(calls[1].post);
    EXPECT_EQ(calls[2].value, 40);
    EXPECT_TRUE(calls[2].post);
    EXPECT_FALSE(calls[3].post);
    // No entry attached: nothing is called.
    EXPECT_EQ(notify_through(nullptr, nullptr, NOTIFY_RECEIVE_PROGRESS, 40, 0, true), 0);
    // Without a callback the pointer overload also returns 0 and calls nothing; calls stays at
    // four.
    EXPECT_EQ(notify_through(nullptr, nullptr, NOTIFY_DATA_RECEIVED, 0, &frame), 0);
    EXPECT_EQ(calls.size(), 4u);
}

// Each handler records its name and arguments as one line; each case gives a node and the one line
// it must produce, so a kind routed to the wrong handler, or to two, shows at once.
TEST(NotificationDispatch, EachKindReachesItsHandlerWithItsPayload) {
    const int32_t words[] = {2, 0x1009};
    const wchar_t text[] = L"File x incomplete";
    ReceivedFrame frame;
    InquiryRecord record;
    HciEventPdu complete(0x0E, 4);
    HciEventPdu event(0x05, 4);
    // Each handler writes what it was given.
    std::vector<std::string> got;
    auto put = [&got](std::string line) { got.push_back(std::move(line)); };
    NotificationHandlers h;
    h.adding_sco = [&] { put("adding_sco"); };
    h.command_sent = [&](const int32_t* w) { put("command_sent " + hex_pointer(w)); };
    h.preamble_too_short = [&] { put("preamble_too_short"); };
    h.cannot_create_file = [&] { put("cannot_create_file"); };
    h.send_progress = [&](bool finished) { put("send_progress " + std::to_string(finished)); };
    h.transfer_message = [&](bool failure, const wchar_t* t) {
        put("transfer_message " + std::to_string(failure) + " " + hex_pointer(t));
    };
    h.receive_progress = [&](int percent) { put("receive_progress " + std::to_string(percent)); };
    h.data_received = [&](int complete_file, const ReceivedFrame* f) {
        put("data_received " + std::to_string(complete_file) + " " + hex_pointer(f));
    };
    h.receive_ended = [&](bool whole) { put("receive_ended " + std::to_string(whole)); };
    h.removing_sco = [&] { put("removing_sco"); };
    h.changing_sco_type = [&] { put("changing_sco_type"); };
    h.inquiry_complete = [&] { put("inquiry_complete"); };
    h.connection_complete = [&](int status, bool sco) {
        put("connection_complete " + std::to_string(status) + " " + std::to_string(sco));
    };
    h.disconnect_complete = [&](int index, int status) {
        put("disconnect_complete " + std::to_string(index) + " " + std::to_string(status));
    };
    h.sco_disconnected = [&](int index, int status) {
        put("sco_disconnected " + std::to_string(index) + " " + std::to_string(status));
    };
    h.inquiry_result = [&](const InquiryRecord* r) { put("inquiry_result " + hex_pointer(r)); };
    h.command_complete = [&](int opcode, const HciEventPdu* e) {
        put("command_complete " + std::to_string(opcode) + " " + hex_pointer(e));
    };
    h.hci_event = [&](int code, const HciEventPdu* e) {
        put("hci_event " + std::to_string(code) + " " + hex_pointer(e));
    };
    h.transport_status = [&](int code) { put("transport_status " + std::to_string(code)); };
    h.disconnect_refused = [&](int status) { put("disconnect_refused " + std::to_string(status)); };
    h.controller_reset = [&](int links) { put("controller_reset " + std::to_string(links)); };
    h.link_ending = [&](int ending, int links) {
        put("link_ending " + std::to_string(ending) + " " + std::to_string(links));
    };

    // Turns a payload address into the node's data word.
    auto data = [](const void* p) { return reinterpret_cast<intptr_t>(p); };
    // Handlers print values in decimal: opcode 0x1009 prints 4105, status 0x16 prints 22, 0x0C
    // prints 12 and 0x08 prints 8; connection_complete's data 1 prints as SCO true.
    struct Case {
        Notification node;
        std::string expected;
    } cases[] = {
        {node_of(NOTIFY_ADDING_SCO, 0, 0), "adding_sco"},
        {node_of(NOTIFY_COMMAND_SENT, 0, data(words)), "command_sent " + hex_pointer(words)},
        {node_of(NOTIFY_PREAMBLE_TOO_SHORT, 0, 0), "preamble_too_short"},
        {node_of(NOTIFY_CANNOT_CREATE_FILE, 0, 0), "cannot_create_file"},
        {node_of(NOTIFY_SEND_PROGRESS, 1, 0), "send_progress 1"},
        {node_of(NOTIFY_SEND_PROGRESS, 0, 0), "send_progress 0"},
        {node_of(NOTIFY_TRANSFER_MESSAGE, 1, data(text)),
         "transfer_message 1 " + hex_pointer(text)},
        {node_of(NOTIFY_TRANSFER_MESSAGE, 0, data(text)),
         "transfer_message 0 " + hex_pointer(text)},
        {node_of(NOTIFY_RECEIVE_PROGRESS, 40, 0), "receive_progress 40"},
        {node_of(NOTIFY_DATA_RECEIVED, 1, data(&frame)), "data_received 1 " + hex_pointer(&frame)},
        {node_of(NOTIFY_RECEIVE_ENDED, 1, 0), "receive_ended 1"},
        {node_of(NOTIFY_RECEIVE_ENDED, 0, 0), "receive_ended 0"},
        {node_of(NOTIFY_REMOVING_SCO, 0, 0), "removing_sco"},
        {node_of(NOTIFY_CHANGING_SCO_TYPE, 0, 0), "changing_sco_type"},
        {node_of(NOTIFY_INQUIRY_COMPLETE, 0, 0), "inquiry_complete"},
        {node_of(NOTIFY_CONNECTION_COMPLETE, 0x04, 1), "connection_complete 4 1"},
        {node_of(NOTIFY_CONNECTION_COMPLETE, 0, 0), "connection_complete 0 0"},
        // An index of -1 arrives as 0xFFFF and reaches the handler as -1.
        {node_of(NOTIFY_DISCONNECT_COMPLETE, -1, 0x16), "disconnect_complete -1 22"},
        {node_of(NOTIFY_DISCONNECT_COMPLETE, 2, 0), "disconnect_complete 2 0"},
        {node_of(NOTIFY_SCO_DISCONNECTED, 1, 0x08), "sco_disconnected 1 8"},
        {node_of(NOTIFY_INQUIRY_RESULT, 0, data(&record)),
         "inquiry_result " + hex_pointer(&record)},
        {node_of(NOTIFY_COMMAND_COMPLETE, 0x1009, data(&complete)),
         "command_complete 4105 " + hex_pointer(&complete)},
        {node_of(NOTIFY_HCI_EVENT, 0x05, data(&event)), "hci_event 5 " + hex_pointer(&event)},
        {node_of(NOTIFY_TRANSPORT_STATUS, 4, 0), "transport_status 4"},
        {node_of(NOTIFY_DISCONNECT_REFUSED, 0x0C, 0), "disconnect_refused 12"},
        {node_of(NOTIFY_CONTROLLER_RESET, 2, 0), "controller_reset 2"},
        {node_of(NOTIFY_LINK_ENDING, 9, 3), "link_ending 9 3"},
    };
    for (const Case& c : cases) {
        got.clear();
        // True means a handler was found and filled in.
        EXPECT_TRUE(dispatch_notification(c.node, h)) << c.expected;
        // Exactly one line: the node reached one handler only.
        ASSERT_EQ(got.size(), 1u) << c.expected;
        EXPECT_EQ(got[0], c.expected);
    }
    // Every kind has its handler.
    for (const NotifyKind& kind : kAllKinds) {
        got.clear();
        // Data 0 hands the pointer kinds' handlers null, which hex_pointer still prints; this loop
        // checks only that every listed kind has a route.
        EXPECT_TRUE(dispatch_notification(node_of(kind, 0, 0), h))
            << kind.category << "," << kind.type;
        EXPECT_EQ(got.size(), 1u) << kind.category << "," << kind.type;
    }
}

// Only inquiry_complete is filled in, so dispatch may answer true for it alone.
TEST(NotificationDispatch, UnknownKindsAndEmptyHandlersCallNothing) {
    int calls = 0;
    NotificationHandlers h;
    h.inquiry_complete = [&] { ++calls; };
    // Undeclared category 7, engine type 13 past the last engine kind, sender type 2 past the
    // sender's two kinds, and category 1, which has no kinds.
    const NotifyKind unknown[] = {{7, 1}, {NOTIFY_ENGINE, 13}, {NOTIFY_SENDER, 2}, {1, 0}};
    for (const NotifyKind& kind : unknown)
        EXPECT_FALSE(dispatch_notification(node_of(kind, 0, 0), h));
    // Only the one filled in is called.
    for (const NotifyKind& kind : kAllKinds)
        EXPECT_EQ(dispatch_notification(node_of(kind, 0, 0), h), kind == NOTIFY_INQUIRY_COMPLETE);
    EXPECT_EQ(calls, 1);
    // An empty handler set answers false even for a known kind.
    EXPECT_FALSE(dispatch_notification(node_of(NOTIFY_HCI_EVENT, 0, 0), NotificationHandlers{}));
}
