#include "http/budget.h"

#include <gtest/gtest.h>

namespace quernfeld::http {
namespace {

TEST(BudgetTest, ThreadsAndSharesForALimit) {
  constexpr size_t kFew = 4;
  struct Case {
    int64_t limit;  // -1: none
    size_t cpus;
    size_t threads;
    long connections, first_share, share;
  } cases[] = {
      // The least that works: one thread, one transfer.
      {22, 15, 1, 1, 1, 1},
      {32, 15, 2, 4, 2, 2},
      {40, 15, 4, 4, 1, 1},
      {60, 15, 7, 8, 2, 1},
      {64, 15, 8, 8, 2, 1},
      {100, 15, 14, 14, 3, 1},
      {32, 2, 2, 4, 2, 2},
      {22, 1, 1, 1, 1, 1},
      // As before the budget fed the threads: every CPU its thread, and
      // the connections what is left, over two.
      {20000, 15, 15, 9962, 2490, 664},
      {20000, 2, 2, 9988, 4994, 4994},
      {1 << 20, 15, 15, 524250, 131062, 34950},
      {-1, 15, 15, 1 << 20, 262144, 69905},
      {-1, 2, 2, 1 << 20, 524288, 524288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "limit " << c.limit << " on " << c.cpus << " CPUs");
    DescriptorBudget b;
    ASSERT_TRUE(PlanDescriptors(c.limit, c.cpus, kFew, &b).ok());
    EXPECT_EQ(b.threads, c.threads);
    EXPECT_EQ(b.connections, c.connections);
    EXPECT_EQ(b.first_share, c.first_share);
    EXPECT_EQ(b.share, c.share);
    // Whichever threads take the work, their shares fit in the budget, and
    // the budget in the limit: 16 kept, 4 a thread, 2 a connection.
    EXPECT_GE(b.share, 1);
    EXPECT_LE(b.share * static_cast<long>(b.threads), b.connections);
    EXPECT_LE(b.first_share * static_cast<long>(std::min(kFew, b.threads)),
              b.connections);
    if (c.limit >= 0) {
      EXPECT_LE(16 + 4 * static_cast<int64_t>(b.threads) + 2 * b.connections,
                c.limit);
    }
  }
}

TEST(BudgetTest, TooLowALimitSaysWhatItNeeds) {
  for (int64_t limit : {0, 20, 21}) {
    DescriptorBudget b;
    Error err = PlanDescriptors(limit, 15, 4, &b);
    EXPECT_EQ(err.text(), "the open-file limit (RLIMIT_NOFILE) is " +
                              std::to_string(limit) +
                              "; quernfeld needs at least 22");
  }
}

TEST(BudgetTest, AShrunkShareIsReachedAsTransfersEnd) {
  // A thread that held 5 connections before the work spread, with 4
  // transfers running then, and a share of 2 after. Each step: the transfers
  // now, and what it may still hold.
  struct Step {
    long active, held;
  } steps[] = {
      {4, 5},          // its connections may all still be open
      {3, 5}, {2, 4},  // at most the share idle and two in use
      {3, 4},          // new transfers reuse the connections it has
      {1, 3}, {0, 2},  // nothing in use: only the idle ones, within the share
      {2, 2},          // and libcurl opens no more than the share
  };
  long held = 5;
  for (const Step& s : steps) {
    held = StillHeld(2, held, s.active);
    EXPECT_EQ(held, s.held) << "with " << s.active << " active";
  }
}

}  // namespace
}  // namespace quernfeld::http
