#include "display/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <random>
#include <thread>

#include "text/width.h"

namespace quernfeld::display {

// Makes drawings on demand instead of every interval.
class ProgressPeer {
 public:
  static bool Draw(Progress* p) { return p->Draw(); }
  static void SetClock(
      Progress* p, std::function<std::chrono::steady_clock::time_point()> now) {
    p->now_ = std::move(now);
  }
};

namespace {

// The interval of a display whose refresh thread, when started, draws only
// the last drawing: the tests make the others one at a time.
constexpr std::chrono::hours kNever{24};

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
  EXPECT_EQ(Writes(), (std::vector<std::string>{std::string(kErase) +
                                                "a... [===>----]  50%\n"}));

  p.AddBar(100)->AppendCompleted();
  ProgressPeer::Draw(&p);
  EXPECT_EQ(
      Writes(),
      (std::vector<std::string>{std::string(kErase) +
                                "a... [===>----]  50%\n[--------]   0%\n"}));
  ProgressPeer::Draw(&p);
  EXPECT_TRUE(Writes().empty()) << "nothing changed, nothing written";
  ASSERT_TRUE(a->Set(100).ok());
  ProgressPeer::Draw(&p);
  EXPECT_EQ(
      Writes(),
      (std::vector<std::string>{std::string(kErase) + kErase +
                                "a... [========] 100%\n[--------]   0%\n"}));
}

TEST_F(DrawingTest, AFileGetsNoBatchLine) {
  // The same bars with and without facts: the same bytes, drawing by
  // drawing.
  std::vector<std::string> writes[2];
  for (int with_facts = 0; with_facts < 2; ++with_facts) {
    Progress p(fds_[1], Progress::kInterval, 10);
    if (with_facts) p.SetFacts([] { return BatchFacts{.listed = 3}; });
    for (int64_t i = 0; i < 3; ++i) {
      (void)p.AddBar(100)->AppendCompleted()->Set(i * 40);
      ProgressPeer::Draw(&p);
    }
    writes[with_facts] = Writes();
  }
  EXPECT_EQ(writes[0].size(), 3u);
  EXPECT_EQ(writes[1], writes[0]);
}

// The erase of a terminal drawing of `lines` lines: the row below it, then
// each of its rows from the bottom up, and never an erase to the end of the
// screen, which tmux takes for a clear of the screen when the cursor is in
// the top-left corner.
std::string TerminalErase(int lines) {
  std::string erase = "\r\x1b[2K";
  for (int i = 0; i < lines; ++i) erase += "\x1b[1A\x1b[2K";
  return erase;
}

// A bar as the program makes them, labelled `label`.
Bar* Labelled(Progress* p, const std::string& label) {
  std::unique_ptr<Bar> bar = p->NewBar(100);
  bar->AppendCompleted()->PrependFunc(
      [label](const Bar&, std::string* out) { out->append(label); });
  return p->Add(std::move(bar));
}

// A file's drawings, read back: each one's lines, checking that each erases
// the lines of the one before, no more and no less.
std::vector<std::string> FileDrawings(const std::string& bytes) {
  std::vector<std::string> drawings;
  size_t at = 0, lines = 0;
  while (at < bytes.size()) {
    size_t erased = 0;
    while (bytes.compare(at, 8, kErase) == 0) {
      at += 8;
      ++erased;
    }
    EXPECT_EQ(erased, lines) << "drawing " << drawings.size();
    size_t end = std::min(bytes.find('\x1b', at), bytes.size());
    drawings.push_back(bytes.substr(at, end - at));
    lines = static_cast<size_t>(
        std::count(drawings.back().begin(), drawings.back().end(), '\n'));
    at = end;
  }
  return drawings;
}

// A run of many bars into a file, on a clock of the test's own: 30 s of
// refreshes, each 10 ms after the last, between which a bar now and then
// moves on; then either every bar ends and the display stops, or the
// refreshes go on until every change is drawn and the display stops with
// nothing new to draw.
TEST(FileDrawingTest, SmallBatchesDrawEveryChangeLargeOnesKeepABudget) {
  using std::chrono::steady_clock;
  constexpr int kRefreshes = 3000;
  for (int bars : {3, 40, 1000, 10000}) {
    for (bool ending : {true, false}) {
      SCOPED_TRACE(std::to_string(bars) + " bars, " +
                   (ending ? "all ending as the display stops"
                           : "none changed since the last drawing"));
      FILE* file = tmpfile();
      ASSERT_NE(file, nullptr);
      const int fd = fileno(file);
      // Its refresh thread, started for the last drawing, ends with it.
      auto display = std::make_unique<Progress>(fd, kNever, Progress::kWidth);
      Progress* p = display.get();
      steady_clock::time_point now;
      ProgressPeer::SetClock(p, [&now] { return now; });
      std::vector<Bar*> all;
      all.reserve(static_cast<size_t>(bars));
      for (int i = 0; i < bars; ++i) {
        all.push_back(Labelled(p, "Video number " + std::to_string(i) + "..."));
      }
      std::mt19937 random(static_cast<unsigned>(bars));
      std::vector<int64_t> values(static_cast<size_t>(bars), 0);
      // Of each drawing written: when, and its bytes.
      std::vector<std::pair<steady_clock::time_point, off_t>> writes;
      int changed = 1;  // the refreshes after a change: the first, for the bars
      off_t size = 0;
      auto refresh = [&] {
        now += Progress::kInterval;
        ProgressPeer::Draw(p);
        off_t grown = lseek(fd, 0, SEEK_END);
        if (grown != size) writes.emplace_back(now, grown - size);
        size = grown;
      };
      for (int i = 0; i < kRefreshes; ++i) {
        if (random() % 4 == 0) {
          size_t bar = random() % all.size();
          if (values[bar] < 99) {
            ASSERT_TRUE(all[bar]->Set(++values[bar]).ok());
            ++changed;
          }
        }
        refresh();
      }
      const off_t in_30s = size;
      if (ending) {
        for (Bar* bar : all) ASSERT_TRUE(bar->Set(100).ok());
      } else {
        // A large batch's last changes wait for the budget; a small one's
        // are all drawn already.
        const size_t before = writes.size();
        for (int i = 0; i < kRefreshes && writes.size() == before; ++i) {
          refresh();
        }
      }
      ASSERT_TRUE(p->Start().ok());
      p->Stop();

      std::string bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
      ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), 0),
                static_cast<ssize_t>(bytes.size()));
      fclose(file);
      std::vector<std::string> drawings = FileDrawings(bytes);
      // The display's stop draws the bars once more only when they moved.
      ASSERT_EQ(drawings.size(), writes.size() + (ending ? 1 : 0));
      for (size_t i = 1; i < drawings.size(); ++i) {
        EXPECT_NE(drawings[i], drawings[i - 1]) << "drawing " << i;
      }
      // The last one holds every bar as it stands, at its end if it ended
      // (none reached it before).
      std::string last;
      for (int i = 0; i < bars; ++i) last += all[i]->String() + "\n";
      EXPECT_EQ(drawings.back(), last);
      size_t ended = 0;
      for (size_t at = 0;
           (at = drawings.back().find("100%", at)) != std::string::npos; ++at) {
        ++ended;
      }
      EXPECT_EQ(ended, ending ? static_cast<size_t>(bars) : 0u);

      if (bars <= static_cast<int>(Progress::kEveryChange)) {
        EXPECT_EQ(static_cast<int>(writes.size()), changed)
            << "a drawing at every refresh after a change, and at no other";
        continue;
      }
      // Each drawing waits for the bytes of the one before to fit the budget,
      // and no longer than a refresh beyond that.
      const double budget = Progress::kFileBytesPerSecond;
      for (size_t i = 1; i < writes.size(); ++i) {
        double gap =
            std::chrono::duration<double>(writes[i].first - writes[i - 1].first)
                .count();
        double due = static_cast<double>(writes[i - 1].second) / budget;
        EXPECT_GE(gap, due) << "drawing " << i;
        EXPECT_LE(gap, due + 0.011) << "drawing " << i;
      }
      EXPECT_LE(static_cast<double>(in_30s), budget * 30 + writes[0].second);
    }
  }
}

class TerminalTest : public DrawingTest {
 protected:
  std::unique_ptr<Progress> Terminal(int columns, int rows) {
    window_ = {columns, rows};
    return std::make_unique<Progress>(fds_[1], kNever, Progress::kWidth,
                                      [this] { return window_; });
  }
  // The lines of one drawing written to the terminal, after its erase.
  static std::vector<std::string> Lines(const std::string& drawing,
                                        std::string* erase) {
    size_t start = drawing.compare(0, 5, "\r\x1b[2K") == 0 ? 5 : 0;
    while (start > 0 && drawing.compare(start, 8, "\x1b[1A\x1b[2K") == 0) {
      start += 8;
    }
    *erase = drawing.substr(0, start);
    std::vector<std::string> lines;
    std::string rest = drawing.substr(start);
    for (size_t lf; (lf = rest.find('\n')) != std::string::npos;
         rest.erase(0, lf + 1)) {
      lines.push_back(rest.substr(0, lf));
    }
    EXPECT_EQ(rest, "") << "every line ends";
    return lines;
  }
  Progress::Window window_;
};

TEST_F(TerminalTest, FewBarsAreAllShownInTheirOrder) {
  auto p = Terminal(80, 24);
  for (int i = 0; i < 3; ++i) Labelled(p.get(), "v" + std::to_string(i));
  ASSERT_TRUE(ProgressPeer::Draw(p.get()));
  std::vector<std::string> writes = Writes();
  ASSERT_EQ(writes.size(), 1u) << "one write a drawing";
  std::string erase;
  std::vector<std::string> lines = Lines(writes[0], &erase);
  EXPECT_EQ(erase, "");
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(lines[i].substr(0, 3), "v" + std::to_string(i) + " ");

  // The next drawing goes back over the three rows and clears them.
  ProgressPeer::Draw(p.get());
  writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  Lines(writes[0], &erase);
  EXPECT_EQ(erase, TerminalErase(3));
}

TEST_F(TerminalTest, TheBatchLineComesFirstAndTakesARow) {
  auto p = Terminal(80, 24);
  BatchFacts facts = {
      .listed = 30, .done = 2, .failed = 1, .running = 27, .all_listed = true};
  p->SetFacts([&facts] { return facts; });
  ProgressPeer::Draw(p.get());
  EXPECT_TRUE(Writes().empty()) << "no bar, no line";
  for (int i = 0; i < 22; ++i) Labelled(p.get(), "v" + std::to_string(i));
  ProgressPeer::Draw(p.get());
  std::string erase;
  std::vector<std::string> lines = Lines(Writes().at(0), &erase);
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[0], "2 of 30 done, 1 failed, 27 running · 0 B");
  EXPECT_EQ(lines[1].substr(0, 3), "v0 ");

  // One bar more than the rows below the line take.
  Labelled(p.get(), "v22");
  facts.arrived = 3000;
  ProgressPeer::Draw(p.get());
  lines = Lines(Writes().at(0), &erase);
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[0],
            "2 of 30 done, 1 failed, 27 running · 2.9 KiB · showing 22 of 23");

  // Two rows: the line alone.
  window_ = {80, 2};
  ProgressPeer::Draw(p.get());
  lines = Lines(Writes().at(0), &erase);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 14), "2 of 30 done, ");

  // One row: the cursor's, which the line does not take either.
  window_ = {80, 1};
  ProgressPeer::Draw(p.get());
  EXPECT_EQ(Lines(Writes().at(0), &erase).size(), 0u);
  EXPECT_EQ(erase, TerminalErase(1));
}

TEST_F(TerminalTest, MoreBarsThanRowsShowTheRunningFirst) {
  auto p = Terminal(80, 24);
  p->SetFacts([] { return BatchFacts{.listed = 60}; });
  std::vector<Bar*> bars(60);
  for (int i = 0; i < 60; ++i)
    bars[i] = Labelled(p.get(), "v" + std::to_string(i));
  // Of the first 50, every other one is done; 3 stopped short.
  for (int i = 0; i < 50; i += 2) ASSERT_TRUE(bars[i]->Set(100).ok());
  for (int i : {1, 3, 5}) bars[i]->Stop();
  ProgressPeer::Draw(p.get());
  std::string erase;
  std::vector<std::string> lines = Lines(Writes().at(0), &erase);
  ASSERT_EQ(lines.size(), 23u) << "rows − 1";
  EXPECT_NE(lines[0].find("showing 22 of 60"), std::string::npos);
  // 32 are running: the first 22 of them, in their order.
  std::vector<std::string> want;
  for (int i = 0; i < 60 && want.size() < 22; ++i) {
    if (i < 50 && (i % 2 == 0 || i < 6)) continue;
    want.push_back("v" + std::to_string(i));
  }
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(lines[i + 1].substr(0, lines[i + 1].find(' ')), want[i]) << i;

  // When few run, the ended ones fill the rows, in their order.
  for (int i = 0; i < 59; ++i) (void)bars[i]->Set(100);
  ProgressPeer::Draw(p.get());
  lines = Lines(Writes().at(0), &erase);
  EXPECT_EQ(erase, TerminalErase(23));
  ASSERT_EQ(lines.size(), 23u);
  for (int i = 0; i < 22; ++i) {
    std::string want = "v" + std::to_string(i == 0 ? 59 : i - 1) + " [";
    EXPECT_EQ(lines[i + 1].substr(0, want.size()), want);
  }
}

TEST_F(TerminalTest, ASmallerWindowTakesEffectAtTheNextDrawing) {
  auto p = Terminal(200, 24);
  p->SetFacts([] { return BatchFacts{.listed = 6, .all_listed = true}; });
  Labelled(p.get(), "An example video tit...");
  ProgressPeer::Draw(p.get());
  std::string erase;
  EXPECT_EQ(text::Cells(Lines(Writes().at(0), &erase).at(1)), 99);
  window_ = {40, 3};
  for (int i = 0; i < 5; ++i) Labelled(p.get(), "x");
  ProgressPeer::Draw(p.get());
  std::vector<std::string> lines = Lines(Writes().at(0), &erase);
  EXPECT_EQ(erase, TerminalErase(2));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "0 of 6 done, 0 failed, 0 running")
      << "fitted, its parts whole";
  EXPECT_EQ(text::Cells(lines[1]), 40);
}

TEST_F(TerminalTest, TextGoesAboveTheBars) {
  auto p = Terminal(80, 24);
  int log[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, log), 0);
  auto logged = [&] {
    std::vector<std::string> out;
    char buf[1 << 12];
    ssize_t n;
    while ((n = recv(log[0], buf, sizeof buf, MSG_DONTWAIT)) > 0)
      out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  };
  p->WriteAbove(log[1], "before any bar\n");
  EXPECT_EQ(logged(), std::vector<std::string>{"before any bar\n"});
  Labelled(p.get(), "a");
  Labelled(p.get(), "b");
  ProgressPeer::Draw(p.get());
  std::string erase;
  std::vector<std::string> bars = Lines(Writes().at(0), &erase);

  // One write on the text's descriptor: the drawing goes, the text comes,
  // and the drawing comes back below it.
  p->WriteAbove(log[1], "entry\n");
  EXPECT_TRUE(Writes().empty());
  std::string drawing;
  for (const std::string& line : bars) drawing += line + "\n";
  EXPECT_EQ(logged(),
            std::vector<std::string>{TerminalErase(2) + "entry\n" + drawing});

  // The next drawing erases the one below the text.
  ProgressPeer::Draw(p.get());
  Lines(Writes().at(0), &erase);
  EXPECT_EQ(erase, TerminalErase(2));

  // The last drawing stays, and text still goes above it.
  ASSERT_TRUE(p->Start().ok());
  p->Stop();
  EXPECT_EQ(Writes().size(), 1u);
  EXPECT_FALSE(ProgressPeer::Draw(p.get()));
  EXPECT_TRUE(Writes().empty());
  p->WriteAbove(log[1], "after\n");
  EXPECT_EQ(logged(),
            std::vector<std::string>{TerminalErase(2) + "after\n" + drawing});
  close(log[0]);
  close(log[1]);
}

TEST_F(DrawingTest, StopMakesALastDrawingInAFileToo) {
  Progress p(fds_[1], kNever, 10);
  ASSERT_TRUE(p.Start().ok());
  Bar* bar = p.AddBar(100);
  ProgressPeer::Draw(&p);
  ASSERT_TRUE(bar->Set(100).ok());
  p.Stop();
  EXPECT_EQ(Writes(),
            (std::vector<std::string>{"[--------]\n",
                                      std::string(kErase) + "[========]\n"}));
  EXPECT_FALSE(ProgressPeer::Draw(&p));
  EXPECT_TRUE(Writes().empty());
}

TEST_F(DrawingTest, AnInterruptDrawsAFilesBarsAsTheyStand) {
  // More bars than are drawn at every change, so that the next drawing is
  // not yet due when a bar moves on.
  auto p = std::make_unique<Progress>(fds_[1], kNever, 10);
  std::vector<Bar*> bars;
  bars.reserve(Progress::kEveryChange + 1);
  for (size_t i = 0; i <= Progress::kEveryChange; ++i) {
    bars.push_back(p->AddBar(100));
  }
  ASSERT_TRUE(p->Start().ok());
  ProgressPeer::Draw(p.get());
  ASSERT_EQ(Writes().size(), 1u);
  ASSERT_TRUE(bars[0]->Set(100).ok());
  ProgressPeer::Draw(p.get());
  EXPECT_TRUE(Writes().empty()) << "not yet due";
  p->Interrupt();
  std::vector<std::string> writes = Writes();
  ASSERT_EQ(writes.size(), 1u) << "the erase and the bars in one write";
  std::string erase;
  for (size_t i = 0; i < bars.size(); ++i) erase += kErase;
  EXPECT_EQ(writes[0].substr(0, erase.size()), erase);
  EXPECT_EQ(writes[0].substr(erase.size(), 11), "[========]\n");
  EXPECT_FALSE(ProgressPeer::Draw(p.get()));
  EXPECT_TRUE(Writes().empty()) << "and nothing after it";
}

// Whether `fn`, run on a thread of its own, returns within `limit`. A call
// that does not return is left behind on its thread.
bool ReturnsWithin(std::chrono::milliseconds limit, std::function<void()> fn) {
  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> future = returned->get_future();
  std::thread([fn = std::move(fn), returned] {
    fn();
    returned->set_value();
  }).detach();
  return future.wait_for(limit) == std::future_status::ready;
}

// A pipe that is full and that nobody reads, as a pager's is while it waits
// for a key: the refresh thread's next write blocks for good.
TEST(BlockedOutputTest, NoCallWaitsForTheOutput) {
  struct Case {
    const char* name;
    bool terminal;
    void (*call)(Progress*);
  } cases[] = {
      {"Stop, file", false, [](Progress* p) { p->Stop(); }},
      {"Stop, terminal", true, [](Progress* p) { p->Stop(); }},
      {"Interrupt, file", false, [](Progress* p) { p->Interrupt(); }},
      {"Interrupt, terminal", true, [](Progress* p) { p->Interrupt(); }},
  };
  for (const Case& c : cases) {
    // Neither end is ever closed, and the display is never destroyed: its
    // refresh thread stays in the write until the test process ends.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int flags = fcntl(fds[1], F_GETFL);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
    std::string fill(1 << 16, 'x');
    while (write(fds[1], fill.data(), fill.size()) > 0) {
    }
    ASSERT_EQ(fcntl(fds[1], F_SETFL, flags), 0);
    Progress::WindowSize window = nullptr;
    if (c.terminal) window = [] { return Progress::Window{80, 24}; };
    Progress* p =
        std::make_unique<Progress>(fds[1], Progress::kInterval,
                                   Progress::kWidth, std::move(window))
            .release();
    p->AddBar(100);
    ASSERT_TRUE(p->Start().ok());
    std::this_thread::sleep_for(5 * Progress::kInterval);

    EXPECT_TRUE(
        ReturnsWithin(std::chrono::milliseconds(100), [p] { p->AddBar(100); }))
        << c.name << ": adding a bar";
    EXPECT_TRUE(ReturnsWithin(Progress::kOutputWait * 3, [p, call = c.call] {
      call(p);
    })) << c.name;
  }
}

}  // namespace
}  // namespace quernfeld::display
