#include "display/progress.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quernfeld::display {

// Makes drawings on demand instead of every interval.
class ProgressPeer {
 public:
  static void Draw(Progress* p) { p->Draw(); }
};

namespace {

std::string Repeat(char c, int n) {
  return std::string(static_cast<size_t>(n), c);
}

TEST(BarTest, CellsAndPercentageFollowTheValue) {
  struct Case {
    int64_t value;
    std::string cells, percent;
  } cases[] = {
      {0, "[" + Repeat('-', 68) + "]", "  0%"},
      {1, "[" + Repeat('-', 68) + "]", "  1%"},
      {2, "[" + Repeat('-', 68) + "]", "  2%"},
      {3, "[>" + Repeat('-', 67) + "]", "  3%"},
      {50, "[" + Repeat('=', 33) + ">" + Repeat('-', 34) + "]", " 50%"},
      {99, "[" + Repeat('=', 67) + ">]", " 99%"},
      {100, "[" + Repeat('=', 68) + "]", "100%"},
  };
  for (const Case& c : cases) {
    Bar bar(100, 70);
    ASSERT_TRUE(bar.Set(c.value).ok());
    EXPECT_EQ(bar.String(), c.cells) << c.value;
    bar.AppendCompleted()->PrependFunc(
        [](const Bar&, std::string* out) { out->append("Cats..."); });
    EXPECT_EQ(bar.String(), "Cats... " + c.cells + " " + c.percent) << c.value;
  }
}

TEST(BarTest, PercentageIsPrintfs) {
  for (int64_t total : {1, 3, 7, 100, 999, 12345}) {
    for (int64_t value = -2; value <= total;
         value += std::max<int64_t>(1, total / 500)) {
      Bar bar(total, 10);
      ASSERT_TRUE(bar.Set(value).ok());
      bar.AppendCompleted();
      char want[32];
      std::snprintf(
          want, sizeof want, " %3.f%%",
          static_cast<double>(value) / static_cast<double>(total) * 100);
      std::string line = bar.String();
      EXPECT_EQ(line.substr(10), want) << value << " of " << total;
    }
  }
}

TEST(BarTest, LaterLeftDecorationsStandFurtherLeft) {
  Bar bar(100, 4);
  bar.PrependFunc([](const Bar&, std::string* out) { out->append("first"); });
  bar.PrependFunc([](const Bar&, std::string* out) { out->append("second"); });
  EXPECT_EQ(bar.String(), "second first [--]");
}

TEST(BarTest, ValueOverTheTotalIsRefused) {
  Bar bar(100, 70);
  ASSERT_TRUE(bar.Set(40).ok());
  EXPECT_FALSE(bar.Set(101).ok());
  EXPECT_EQ(bar.CompletedPercent(), 40);
}

class DrawingTest : public ::testing::Test {
 protected:
  // A packet socket keeps the boundaries of writes.
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    char buf[1 << 16];
    ssize_t n;
    while ((n = recv(fds_[0], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }
  int fds_[2];
};

constexpr char kErase[] = "\x1b[2K\x1b[1A";

TEST_F(DrawingTest, RedrawsInPlace) {
  Progress p(fds_[1], Progress::kInterval, 10);
  ProgressPeer::Draw(&p);
  EXPECT_TRUE(Writes().empty()) << "no bar, nothing written";

  Bar* a = p.AddBar(100);
  a->AppendCompleted()->PrependFunc(
      [](const Bar&, std::string* out) { out->append("a..."); });
  ProgressPeer::Draw(&p);
  EXPECT_EQ(Writes(), (std::vector<std::string>{"a... [--------]   0%\n"}));

  ASSERT_TRUE(a->Set(50).ok());
  ProgressPeer::Draw(&p);
  EXPECT_EQ(Writes(),
            (std::vector<std::string>{kErase, "a... [===>----]  50%\n"}));

  p.AddBar(100)->AppendCompleted();
  ProgressPeer::Draw(&p);
  EXPECT_EQ(Writes(), (std::vector<std::string>{
                          kErase, "a... [===>----]  50%\n[--------]   0%\n"}));
  ProgressPeer::Draw(&p);
  EXPECT_EQ(Writes(), (std::vector<std::string>{
                          std::string(kErase) + kErase,
                          "a... [===>----]  50%\n[--------]   0%\n"}));
}

}  // namespace
}  // namespace quernfeld::display
