/*
 * Checks the channel, nested coroutines, the wait group and the keyed lock. Coroutines that have
 * to wait are resumed through a ManualExecutor, which only queues closures, so a test can look at
 * the state between the call that hands something over and the RunAll that resumes the receiver.
 * Only the wait group's test uses real threads.
 */
#include "task/task.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "task/channel.h"
#include "task/keyed_lock.h"
#include "task/wait_group.h"

namespace quernfeld::task {
namespace {

// Runs posted closures when the test says so.
class ManualExecutor : public Executor {
 public:
  void Post(std::function<void()> fn) override {
    queue_.push_back(std::move(fn));
  }
  void RunAll() {
    while (!queue_.empty()) {
      // Moved out and popped before the call, since a resumed coroutine may post again and change
      // the queue; the loop then runs that closure too.
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      fn();
    }
  }
  size_t pending() const { return queue_.size(); }

 private:
  std::deque<std::function<void()>> queue_;
};

TEST(ChannelTest, QueuesInOrderAndRefusesWhenFull) {
  Channel ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_TRUE(ch.Send(3));
  EXPECT_FALSE(ch.Send(4));
  int64_t v;
  for (int64_t want : {1, 2, 3}) {
    ASSERT_TRUE(ch.TryReceive(&v));
    EXPECT_EQ(v, want);
  }
  EXPECT_FALSE(ch.TryReceive(&v));
}

Detached Relay(Channel* ch, Executor* ex, std::vector<int64_t>* got) {
  int64_t last = 0;
  while (last < 3) {
    last = co_await ch->Receive(ex);
    got->push_back(last);
  }
}

TEST(ChannelTest, WaitingReceiverIsResumedThroughTheExecutor) {
  ManualExecutor ex;
  Channel ch(100);
  std::vector<int64_t> got;
  ch.Send(1);
  Relay(&ch, &ex, &got);  // takes 1 at once, then waits
  EXPECT_EQ(got, (std::vector<int64_t>{1}));
  ch.Send(2);
  EXPECT_EQ(got.size(), 1u) << "the sender must not run the receiver";
  EXPECT_EQ(ex.pending(), 1u);
  ch.Send(3);  // queued behind the handed-over 2
  // Resumes Relay with 2; its loop then finds 3 in the queue, takes it without another post, and
  // ends because 3 is not below 3.
  ex.RunAll();
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3}));
}

Async<int> Twice(int x) { co_return 2 * x; }
Async<int> Sum() {
  int a = co_await Twice(1);
  int b = co_await Twice(20);
  co_return a + b;
}
Detached Store(int* out) { *out = co_await Sum(); }

TEST(AsyncTest, AwaitsNestedCoroutines) {
  int out = 0;
  Store(&out);
  // 2 * 1 + 2 * 20 = 42. Nothing here waits on an executor, so Store has run to its end before it
  // returns.
  EXPECT_EQ(out, 42);
}

TEST(WaitGroupTest, WaitReturnsWhenEveryTaskIsDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Counted before the thread starts, so that Wait cannot see zero while a thread has yet to be
    // counted.
    wg.Add(1);
    threads.emplace_back([&] {
      finished++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 8);
  for (auto& t : threads) t.join();
  wg.Wait();  // at zero: returns at once
}

// `key` and `name` are taken by value: the coroutine frame holds its own copies while it waits,
// after the caller's temporaries are gone.
Detached HoldKey(KeyedLock* lock, std::string key, Executor* executor,
                 std::vector<std::string>* holders, std::string name) {
  co_await lock->Lock(key, executor);
  holders->push_back(name);
}

TEST(KeyedLockTest, OneHolderPerKeyTheOthersInOrder) {
  KeyedLock lock;
  ManualExecutor executor;
  std::vector<std::string> holders;
  HoldKey(&lock, "a", &executor, &holders, "first");
  HoldKey(&lock, "a", &executor, &holders, "second");
  HoldKey(&lock, "a", &executor, &holders, "third");
  HoldKey(&lock, "b", &executor, &holders, "other key");
  EXPECT_EQ(holders, (std::vector<std::string>{"first", "other key"}));

  // The key passes on through the executor, not inside Unlock.
  lock.Unlock("a");
  EXPECT_EQ(holders.size(), 2u);
  executor.RunAll();
  EXPECT_EQ(holders.back(), "second");
  EXPECT_FALSE(lock.TryLock("a")) << "held by the second";
  lock.Unlock("a");
  executor.RunAll();
  EXPECT_EQ(holders.back(), "third");
  lock.Unlock("a");
  lock.Unlock("b");
  // "third" was the last waiter, so both unlocks drop their keys and post nothing.
  EXPECT_EQ(executor.pending(), 0u);
  EXPECT_TRUE(lock.TryLock("a")) << "free once nobody waits";
  EXPECT_TRUE(lock.TryLock("b"));
}

}  // namespace
}  // namespace quernfeld::task
