#include "chat/notification.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(Notification, ValuesKeepTheirLow16Bits) {
    struct Case {
        int value;
        uint16_t expected;
    } cases[] = {{0, 0}, {-1, 0xFFFF}, {0x12345, 0x2345}, {0x0E, 0x0E}};
    for (const Case& c : cases) {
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
    EXPECT_EQ(queue.Pop(), nullptr);
    for (int i = 0; i < 5; ++i)
        queue.Push(new_notification(i, 0, NOTIFY_INQUIRY_COMPLETE));
    for (int i = 0; i < 5; ++i) {
        Notification* n = queue.Pop();
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->value, i);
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
    queue.Push(new_notification(9, 0, NOTIFY_RECEIVE_PROGRESS));
}

TEST(NotificationQueue, ManyProducersOneConsumerKeepEachProducersOrder) {
    CNotificationQueue queue;
    constexpr int kPer = 300;
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t)
        producers.emplace_back([&queue, t] {
            for (int i = 0; i < kPer; ++i)
                queue.Push(new_notification(i, t, NOTIFY_INQUIRY_COMPLETE));
        });
    int last[3] = {-1, -1, -1};
    int taken = 0;
    while (taken < 3 * kPer) {
        Notification* n = queue.Pop();
        if (!n) {
            std::this_thread::yield();
            continue;
        }
        EXPECT_EQ(n->value, last[n->data] + 1);
        last[n->data] = n->value;
        ++taken;
        delete n;
    }
    for (auto& p : producers)
        p.join();
}
