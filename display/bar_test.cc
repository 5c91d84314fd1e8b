#include "display/bar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "text/width.h"

namespace quernfeld::display {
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

TEST(FitTest, TheBarShrinksThenTheLabelIsCutThenTheBarGoes) {
  const std::string title = "An example video tit...";  // 23 cells
  const std::string cjk =
      "山の上の小さな村の一日を追った記録映像で...";  // 43 cells
  const std::string emoji = "🎬🎥📺 映画の夜 Movie night...";  // 30 cells
  // A bar at 20 %, with `filled` cells of '=' before its head and `empty`
  // of '-' after it.
  auto cells = [](int filled, int empty) {
    return "[" + Repeat('=', filled) + ">" + Repeat('-', empty) + "]";
  };
  struct Case {
    std::string label;
    int columns;
    std::string line;
  } cases[] = {
      // The bar at its full 70 cells while the line fits, then narrower.
      {title, 200, title + " " + cells(12, 55) + "  20%"},
      {title, 101, title + " " + cells(12, 55) + "  20%"},
      {title, 99, title + " " + cells(12, 55) + "  20%"},  // just fits
      {title, 80, title + " " + cells(8, 40) + "  20%"},
      {title, 40, title + " " + cells(0, 8) + "  20%"},
      // At 10 cells the bar shrinks no more: the label is cut.
      {title, 36, "An example video ti… " + cells(0, 7) + "  20%"},
      {cjk, 80, cjk + " " + cells(4, 24) + "  20%"},
      {cjk, 59, cjk + " " + cells(0, 7) + "  20%"},
      {cjk, 40, "山の上の小さな村の一日… " + cells(0, 8) + "  20%"},
      {cjk, 30, "山の上の小さ… " + cells(0, 8) + "  20%"},
      {cjk, 20, "山… " + cells(0, 8) + "  20%"},
      {emoji, 40, "🎬🎥📺 映画の夜 Movie n… " + cells(0, 7) + "  20%"},
      {emoji, 30, "🎬🎥📺 映画の… " + cells(0, 7) + "  20%"},
      // Never half a wide character: the bar takes the cell left over.
      {emoji, 20, "🎬… " + cells(0, 8) + "  20%"},
      // The label at "…" alone, the bar gives up the rest of its cells,
      // and only then does the percentage go.
      {"Cats...", 12, "… [---]  20%"},
      {title, 9, "… []  20%"},
      {cjk, 8, "…   20%"},
      {title, 7, "…   20%"},
      {title, 6, "…   20"},
  };
  for (const Case& c : cases) {
    // As the program makes them: 70 cells, the title on the left, the
    // percentage on the right.
    Bar bar(100, 70);
    bar.AppendCompleted()->PrependFunc(
        [&c](const Bar&, std::string* out) { out->append(c.label); });
    ASSERT_TRUE(bar.Set(20).ok());
    std::string line;
    bar.AppendFitted(c.columns, &line);
    EXPECT_EQ(line, c.line) << c.label << " in " << c.columns;
    EXPECT_LE(text::Cells(line), c.columns) << c.label << " in " << c.columns;
  }
}

}  // namespace
}  // namespace quernfeld::display
