/*
 * Exercises three ways of passing data between threads: a queue that delivers every item, a cell
 * that keeps only the latest value, and a one-shot reply. The tests mostly concern what each side
 * sees once the other is gone, so many of them end a sender or receiver early by moving it into a
 * variable in an inner block.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "wj_core/chan.hpp"

namespace wj_core::chan {
namespace {

TEST(Queue, KeepsOrderAcrossSendersAndClosesWithTheLastSender) {
  auto [tx, rx] = channel<int>();
  auto tx2 = tx;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(tx.send(i));
    EXPECT_TRUE(tx2.send(10 + i));
  }
  std::vector<int> got;
  // Each item is taken out with std::exchange, which leaves the optional empty for the next
  // receive.
  std::optional<int> item;
  while (rx.try_recv(item) == Recv::Item) got.push_back(*std::exchange(item, std::nullopt));
  EXPECT_EQ(got, (std::vector<int>{0, 10, 1, 11, 2, 12}));

  EXPECT_EQ(rx.try_recv(item), Recv::Empty);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(item), Recv::Empty) << "one sender is still alive";
  // Queued while tx2 is the last sender, so the close comes after this item.
  tx2.send(99);
  { auto gone = std::move(tx2); }
  // items sent before the close are still delivered, then the queue reports closed
  EXPECT_EQ(rx.try_recv(item), Recv::Item);
  EXPECT_EQ(*item, 99);
  EXPECT_EQ(rx.try_recv(item), Recv::Closed);
}

TEST(Queue, DroppedReceiverDropsQueuedItemsAndRefusesNewOnes) {
  auto [tx, rx] = channel<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(1);
  tx.send(item);
  // One reference is held here and one by the queue.
  EXPECT_EQ(item.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(item.use_count(), 1) << "the queued copy must be released with the receiver";
  EXPECT_FALSE(tx.send(item));
  EXPECT_EQ(item.use_count(), 1);
}

TEST(Queue, ItemHoldingASenderOfItsOwnQueueCanBeDropped) {
  // An item that owns a sender of the same queue is destroyed with the receiver; this must not deadlock.
  struct Holder {
    std::shared_ptr<Sender<Holder>> tx;
  };
  auto [tx, rx] = channel<Holder>();
  // The item keeps a sender of its own queue alive, so destroying it runs that sender's destructor
  // in the middle of the receiver's own clean-up.
  tx.send(Holder{std::make_shared<Sender<Holder>>(tx)});
  { auto gone = std::move(rx); }
  SUCCEED();
}

TEST(Queue, BlockingReceiveWakesForAnItemFromAnotherThread) {
  auto [tx, rx] = channel<std::string>();
  // The only sender moves into the thread and is destroyed with it. That is why the second recv
  // below returns empty instead of blocking.
  std::thread t([tx = std::move(tx)] { tx.send("hello"); });
  auto got = rx.recv();
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello");
  EXPECT_FALSE(rx.recv()) << "every sender is gone";
}

TEST(Cell, ReceiverSeesLatestValueAndCoalescesChanges) {
  auto [tx, rx] = cell<int>(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.changed(), Change::Changed);
  EXPECT_EQ(rx.borrow(), 3);
  // changed() marked the latest value as seen, so the earlier sends leave nothing to wait for.
  EXPECT_EQ(rx.changed_for(std::chrono::milliseconds(10)), Change::Timeout) << "three sends are one change";
}

TEST(Cell, CopiedReceiverKeepsItsOwnNotionOfSeen) {
  auto [tx, rx] = cell<int>(0);
  tx.send(1);
  // Copied before rx looks at the value, so the copy starts with 1 still unseen.
  auto copy = rx;
  EXPECT_EQ(rx.changed(), Change::Changed);
  EXPECT_TRUE(copy.has_changed()) << "the copy had not seen 1 yet";
  EXPECT_FALSE(rx.has_changed());
}

TEST(Cell, LastValueSurvivesTheSenderAndWaitingReportsClosed) {
  auto [tx, rx] = cell<std::string>("a");
  tx.send("b");
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.changed(), Change::Changed) << "the value sent before the close is still new";
  EXPECT_EQ(rx.borrow(), "b");
  EXPECT_EQ(rx.changed(), Change::Closed);
  EXPECT_EQ(rx.borrow(), "b");
}

TEST(Cell, WaiterWakesWhenAnotherThreadSends) {
  auto [tx, rx] = cell<int>(0);
  // The sender stays with the test, so the cell cannot close before the waiter has seen the value.
  std::thread t([&tx = tx] { tx.send(7); });
  EXPECT_EQ(rx.changed(), Change::Changed);
  t.join();
  EXPECT_EQ(rx.borrow(), 7);
}

TEST(Once, ReplyTimeoutAndDroppedSender) {
  {
    auto [tx, rx] = once();
    tx.send();
    EXPECT_EQ(rx.wait_for(std::chrono::seconds(5)), Reply::Received);
  }
  {
    auto [tx, rx] = once();
    EXPECT_EQ(rx.wait_for(std::chrono::milliseconds(10)), Reply::Timeout);
    { auto gone = std::move(tx); }
    // A vanished sender is told apart from a slow one: the same wait gave Timeout while tx was
    // alive.
    EXPECT_EQ(rx.wait_for(std::chrono::seconds(5)), Reply::Dropped);
  }
  {
    // a reply that nobody waits for any more is dropped quietly
    auto [tx, rx] = once();
    { auto gone = std::move(rx); }
    tx.send();
  }
}

}  // namespace
}  // namespace wj_core::chan
