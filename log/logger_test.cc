/*
 * Checks the two message formatters and the entry header as pure functions, then sends entries
 * through a real Logger into a socket pair to see how they reach the descriptor.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quernfeld {
namespace {

TEST(LoggerTest, ValuesAreJoinedAndAlwaysEndTheLine) {
  EXPECT_EQ(FormatValues({"Failed to download", "abc"}),
            "Failed to download abc\n");
  EXPECT_EQ(FormatValues({"  spaced\t"}), "  spaced\t\n");
  // ESC and BEL each become U+FFFD (EF BF BD), while the tab above stays.
  EXPECT_EQ(FormatValues({"Message:", "title \x1B]0;x\x07"}),
            "Message: title \xEF\xBF\xBD]0;x\xEF\xBF\xBD\n");
}

TEST(LoggerTest, FormatsGetALineEndOnlyWhenTheyLackOne) {
  EXPECT_EQ(FormatPrintf("Found video id: '%s'", {"abc"}),
            "Found video id: 'abc'\n");
  EXPECT_EQ(FormatPrintf("stream %d: %s\n", {int64_t{2}, "bad"}),
            "stream 2: bad\n");
  // Line feeds in the format survive; one inside an argument is replaced, so a value cannot start
  // a new line.
  EXPECT_EQ(FormatPrintf("Http.Get\nerror: %s\ntarget: %s\n", {"e\n", "t\r"}),
            "Http.Get\nerror: e\xEF\xBF\xBD\ntarget: t\xEF\xBF\xBD\n");
  EXPECT_EQ(FormatPrintf("[code=%v] 100%% '%v'", {404, "404 Not Found"}),
            "[code=404] 100% '404 Not Found'\n");
}

TEST(LoggerTest, EntryHeaderIsLocalDateAndTime) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0: 126 and 0 print as 2026 and 01.
  t.tm_year = 2026 - 1900, t.tm_mon = 0, t.tm_mday = 5;
  t.tm_hour = 7, t.tm_min = 3, t.tm_sec = 9;
  EXPECT_EQ(EntryHeader(t), "2026/01/05 07:03:09 ");
}

TEST(LoggerTest, EachEntryIsOneWrite) {
  // A packet socket keeps the boundaries of writes.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  Logger logger(fds[1]);
  logger.Printf("Http.Get\nerror: %s\ntarget: %s\n", {"e", "t"});
  logger.Print({"c"});
  // With the writing end closed, read returns 0 after the queued entries instead of blocking.
  close(fds[1]);
  std::vector<std::string> writes;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    writes.emplace_back(buf, static_cast<size_t>(n));
  close(fds[0]);
  ASSERT_EQ(writes.size(), 2u);
  // Skips the header, whose time varies: 10 for the date, 8 for the time, 2 spaces.
  EXPECT_EQ(writes[0].substr(20), "Http.Get\nerror: e\ntarget: t\n");
  EXPECT_EQ(writes[1].substr(20), "c\n");
}

}  // namespace
}  // namespace quernfeld
