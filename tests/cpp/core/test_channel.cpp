/*
 * Exercises a channel shared by several threads through copyable sender and receiver handles.
 * Values sent are queued until a receiver takes them, and the handles still held on each side
 * decide when the other side stops waiting. So the tests reset their own handles at chosen points,
 * and threads capture copies that count as further senders or receivers. Short sleeps let a thread
 * reach its blocking call before the state changes under it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "core/channel.hpp"

using namespace korvanta;
using namespace std::chrono_literals;

TEST(Channel, ClosesForReceiversAfterTheLastSenderAndDrainsFirst) {
    auto [tx, rx] = channel::unbounded<int>();
    auto tx2 = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx2.send(2));
    tx.reset();
    EXPECT_EQ(rx.recv_timeout(10ms).status, channel::RecvStatus::Value);
    tx2.reset();
    auto second = rx.recv_timeout(10ms);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second.value, 2);
    EXPECT_EQ(rx.recv_timeout(10ms).status, channel::RecvStatus::Disconnected);
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, EndingForReceiversWakesEveryWaitingReceiverWhileValuesAndSendersRemain) {
    auto [tx, rx] = channel::unbounded<int>();
    std::atomic<int> disconnected{0};
    std::vector<std::thread> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.emplace_back([&, r = rx]() mutable {
            if (r.recv_timeout(10s).status == channel::RecvStatus::Disconnected) ++disconnected;
        });
    std::this_thread::sleep_for(20ms);
    const auto t0 = std::chrono::steady_clock::now();
    rx.end_for_receivers();
    for (auto& t : waiting) t.join();
    // Left alone, each receiver would wait its full 10 s and report Timeout, so finishing under 5
    // s shows that the call above woke them.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(disconnected.load(), 3);
    EXPECT_TRUE(tx.send(1));  // senders are unaffected; the value stays unread
    EXPECT_EQ(rx.try_recv().status, channel::RecvStatus::Disconnected);
}

TEST(Channel, TimesOutWhileSendersRemain) {
    auto [tx, rx] = channel::unbounded<int>();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_timeout(50ms).status, channel::RecvStatus::Timeout);
    // The bound sits 5 ms below the timeout to tolerate a slightly early wake.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
    EXPECT_EQ(rx.try_recv().status, channel::RecvStatus::Timeout);
}

TEST(Channel, SendFailsWithoutReceiver) {
    auto [tx, rx] = channel::unbounded<int>();
    rx.reset();
    EXPECT_FALSE(tx.send(3));
}

TEST(Channel, BoundedBlocksSenderUntilRoomAndWakesOnReceiverDrop) {
    auto [tx, rx] = channel::bounded<int>(1);
    ASSERT_TRUE(tx.send(1));
    std::atomic<bool> sent{false};
    std::thread t([&, tx = tx]() mutable { sent = tx.send(2); });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(*rx.recv(), 1);
    t.join();
    EXPECT_TRUE(sent.load());

    // A sender blocked on a full channel returns false once no receiver is left.
    std::atomic<int> result{-1};
    // The 2 sent above is still queued and fills the single place, so this send has to wait.
    std::thread blocked([&, tx = tx]() mutable { result = tx.send(3) ? 1 : 0; });
    std::this_thread::sleep_for(30ms);
    rx.reset();
    blocked.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(Channel, EveryValueReachesExactlyOneOfManyReceivers) {
    auto [tx, rx] = channel::bounded<int>(4);
    constexpr int kPerProducer = 2000;
    std::vector<std::thread> producers, consumers;
    std::mutex m;
    std::multiset<int> got;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back([tx = tx, p]() mutable {
            for (int i = 0; i < kPerProducer; ++i) tx.send(p * kPerProducer + i);
        });
    // Consumers loop until recv() comes back empty; a sender still held here would keep them
    // waiting and the joins below would hang.
    tx.reset();
    for (int c = 0; c < 3; ++c)
        consumers.emplace_back([rx = rx, &m, &got]() mutable {
            while (auto v = rx.recv()) {
                std::lock_guard lk(m);
                got.insert(*v);
            }
        });
    for (auto& t : producers) t.join();
    rx.reset();
    for (auto& t : consumers) t.join();
    ASSERT_EQ(got.size(), 3u * kPerProducer);
    // Producers send 0..1999, 2000..3999 and 4000..5999, so the sorted values must count up from 0
    // without a gap or repeat.
    int expect = 0;
    for (int v : got) EXPECT_EQ(v, expect++);
}
