#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvel {
namespace {

TEST(ChannelTest, ValuesArriveInOrderAndAFullChannelMakesTheSenderWait) {
  auto [tx, rx] = channel::make_channel<int>(2);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  std::atomic<bool> sent{false};
  std::thread producer([&, sender = tx]() mutable { sent = sender.send(3) && true; });
  // The producer can only finish once a place is free.
  EXPECT_EQ(rx.receive(), 1);
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.receive(), 3);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(ChannelTest, SendFailsOnceEveryReceiverIsGoneAlsoWhileWaiting) {
  auto [tx, rx] = channel::make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::atomic<int> result{-1};
  std::thread producer([&, sender = tx]() mutable { result = sender.send(2) ? 1 : 0; });
  { auto dropped = std::move(rx); }  // the last receiver goes while the producer waits for a place
  producer.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(tx.send(3));
}

TEST(ChannelTest, ReceiveDrainsThenEndsOnceEverySenderIsGone) {
  auto [tx, rx] = channel::make_channel<int>(4);
  auto clone = tx;
  ASSERT_TRUE(clone.send(7));
  { auto gone = std::move(tx); }
  EXPECT_TRUE(clone.send(8));  // one sender is still alive
  { auto gone = std::move(clone); }
  EXPECT_EQ(rx.receive(), 7);
  EXPECT_EQ(rx.receive(), 8);
  EXPECT_EQ(rx.receive(), std::nullopt);
}

}  // namespace
}  // namespace korvel
