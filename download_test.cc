#include "download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "output/names.h"
#include "vidlark/vidlark.h"

namespace quernfeld {
namespace {

struct Lines {
  std::vector<std::string> lines;
  std::string error;
};

Lines ReadAll(const std::string& content) {
  char path[] = "/tmp/quernfeld_list.XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  lseek(fd, 0, SEEK_SET);
  LineReader reader(fd, "./dl.txt");
  Lines out;
  std::string line;
  while (reader.Next(&line)) out.lines.push_back(line);
  out.error = reader.error().text();
  close(fd);
  unlink(path);
  return out;
}

TEST(LineReaderTest, SplitsLines) {
  using V = std::vector<std::string>;
  struct Case {
    std::string content;
    V lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nlast", {"a", "last"}},
      {"a\nlast\r", {"a", "last"}},
      {"\n\r\n \n", {"", "", " "}},
      {"a\rb\n", {"a\rb"}},
      {"  x \t\n", {"  x \t"}},
  };
  for (const Case& c : cases) {
    Lines got = ReadAll(c.content);
    EXPECT_EQ(got.lines, c.lines) << c.content;
    EXPECT_EQ(got.error, "") << c.content;
  }
}

TEST(LineReaderTest, LinesAreAtMost65535Bytes) {
  const std::string longest(65535, 'a');
  const std::string too_long(65536, 'b');
  const std::string kTooLong =
      "read ./dl.txt: line too long (over 65535 bytes)";
  struct Case {
    std::string content;
    size_t lines;
    std::string error;
  } cases[] = {
      {"x\n" + longest + "\ny\n", 3, ""},
      {longest.substr(1) + "\r\n", 1, ""},  // the carriage return counts
      {longest, 1, ""},
      {"x\n" + too_long + "\ny\n", 1, kTooLong},
      {longest + "\r\n", 0, kTooLong},
      {too_long, 0, kTooLong},
  };
  for (const Case& c : cases) {
    Lines got = ReadAll(c.content);
    EXPECT_EQ(got.lines.size(), c.lines) << c.content.size();
    EXPECT_EQ(got.error, c.error) << c.content.size();
  }
}

TEST(LineReaderTest, ReadErrorIsReported) {
  int fd = open("/tmp", O_RDONLY);
  ASSERT_GE(fd, 0);
  LineReader reader(fd, "./dl.txt");
  std::string line;
  EXPECT_FALSE(reader.Next(&line));
  EXPECT_EQ(reader.error().text(), "read ./dl.txt: is a directory");
  close(fd);
}

TEST(OutputPathTest, NamesAfterTitleAndType) {
  struct Case {
    std::string title, type, path;
  } cases[] = {
      {"Cat video", "video/webm; codecs=vp8.0", "./output/Cat video.webm"},
      {"Cat video", "video/3gpp; codecs=mp4v.20.3", "./output/Cat video.3gpp"},
      {"Cat video", "video/x-flv", "./output/Cat video."},
      {"Cat video", "video/MP4", "./output/Cat video."},
      {"", "video/mp4", "./output/.mp4"},
      {"../../etc/passwd", "video/mp4", "./output/.._.._etc_passwd.mp4"},
      {"..", "video/mp4", "./output/...mp4"},
      {std::string("a\0b", 3), "video/mp4", "./output/a_b.mp4"},
      {" spaced\t", "video/mp4", "./output/ spaced\t.mp4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutputPath("./output", c.title, c.type), c.path) << c.title;
  }
}

// Repeats `s` `n` times.
std::string Times(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(OutputPathTest, LongTitlesAreCutBetweenCharactersToFitTheName) {
  // 255 bytes for a name, as on ext4: the title gets 255 - ".mp4" - the
  // longest suffix of the download's other names (".TOKEN.part"), 237 bytes.
  constexpr size_t kNameMax = 255;
  const std::string kana = "\u3042";       // 3 bytes
  const std::string emoji = "\U0001F600";  // 4 bytes
  const std::string accented = "e\u0301";  // a letter and its mark
  const std::string family =               // 18 bytes, one character
      "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  struct Case {
    const char* name;
    std::string title, kept;
  } cases[] = {
      {"ASCII under", Times("a", 236), Times("a", 236)},
      {"ASCII at", Times("a", 237), Times("a", 237)},
      {"ASCII over", Times("a", 300), Times("a", 237)},
      {"kana at", Times(kana, 79), Times(kana, 79)},
      {"kana over", Times(kana, 100), Times(kana, 79)},
      {"kana over by a byte", "a" + Times(kana, 79), "a" + Times(kana, 78)},
      {"emoji under", Times(emoji, 59), Times(emoji, 59)},
      {"emoji over", Times(emoji, 60), Times(emoji, 59)},
      {"a joined emoji stays whole", Times("a", 230) + family, Times("a", 230)},
      {"marks at", Times(accented, 79), Times(accented, 79)},
      {"a mark stays with its letter", Times("a", 236) + accented,
       Times("a", 236)},
      {"invalid bytes count one each", Times("\xff", 300), Times("\xff", 237)},
  };
  for (const Case& c : cases) {
    bool shortened = false;
    std::string path =
        OutputPath("./output", c.title, "video/mp4", kNameMax, &shortened);
    EXPECT_EQ(path, "./output/" + c.kept + ".mp4") << c.name;
    EXPECT_EQ(shortened, c.kept != c.title) << c.name;
    EXPECT_LE(path.size() - 9 + output::kNameRoom, kNameMax) << c.name;
  }
  // The extension is never what gives way, and a limit too small for it
  // changes nothing: the open then fails as it would have.
  EXPECT_EQ(OutputPath("./output", "Cat", "video/webm", 21),
            "./output/Ca.webm");
  EXPECT_EQ(OutputPath("./output", "Cat", "video/webm", 19),
            "./output/Cat.webm");
}

TEST(BatchCountsTest, TheTotalCountsWhatEndedTransfersBrought) {
  BatchCounts counts;
  counts.listed = 3;
  counts.started = 3;
  auto transfer = [&counts](int64_t length, size_t bytes) {
    auto v = NewVidlark(false);
    v->tally = &counts.bytes;
    v->contentLength = static_cast<double>(length);
    v->Announce(length);
    if (bytes > 0) v->Write(std::string(bytes, 'x'));
    return v;
  };
  auto cut = transfer(900, 100);  // announced 900, broke off at 100
  cut->Settle();
  counts.failed = 1;
  auto running = transfer(400, 150);
  auto unsized = transfer(-1, 50);
  display::BatchFacts f = counts.Facts(0);
  EXPECT_EQ(f.arrived, 300);
  EXPECT_EQ(f.announced, 500) << "the cut one counts with its 100";
  EXPECT_EQ(f.running, 2);
  EXPECT_EQ(f.unsized_running, 1);
  unsized->Settle();  // what is left is known once no unsized one runs
  f = counts.Facts(1);
  EXPECT_EQ(f.remaining, 250);
  EXPECT_EQ(f.unsized_running, 0);
  running->Write(std::string(250, 'x'));
  running->Settle();
  f = counts.Facts(2);
  EXPECT_EQ(f.arrived, 550);
  EXPECT_EQ(f.announced, 500);
  EXPECT_EQ(f.remaining, 0);
  EXPECT_EQ(f.running, 0);
}

TEST(LinkCopiesTest, CopiesWaitForTheRunningDownloadOfTheirLink) {
  LinkCopies copies;
  std::vector<std::string> started;
  auto start = [&started](const std::string& name) {
    return [&started, name] { started.push_back(name); };
  };
  EXPECT_TRUE(copies.Enter("a", start("a1")));
  EXPECT_TRUE(copies.Enter("b", start("b1")));
  EXPECT_FALSE(copies.Enter("a", start("a2")));
  EXPECT_FALSE(copies.Enter("a", start("a3")));
  EXPECT_TRUE(started.empty()) << "a download that runs is not kept";
  EXPECT_TRUE(copies.Leave("b").empty());
  for (auto& go : copies.Leave("a")) go();
  EXPECT_EQ(started, (std::vector<std::string>{"a2", "a3"}));
  // Once the link's download ended, a later copy runs at once.
  EXPECT_TRUE(copies.Enter("a", start("a4")));
  EXPECT_TRUE(copies.Leave("a").empty());
  EXPECT_TRUE(copies.Leave("a").empty());
}

TEST(ShortFilenameTest, KeepsTwentyCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string title, label;
  } cases[] = {
      {"An example video title", "An example video tit..."},
      {"Exactly twenty chars", "Exactly twenty chars..."},
      {"Cats", "Cats..."},
      {"", "..."},
      {"\xC3\xA9t\xC3\xA9 \xE2\x98\x83 and a long tail",
       "\xC3\xA9t\xC3\xA9 \xE2\x98\x83 and a long tai..."},
      {"ab\xFF"
       "cdefghijklmnopqrstuvwxyz",
       "ab" + r + "cdefghijklmnopqrs..."},
      {"\x1B[2J\tx\x7F\xC2\x9B"
       "y",
       r + "[2J" + r + "x" + r + r + "y..."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ShortFilename(c.title), c.label) << c.title;
}

}  // namespace
}  // namespace quernfeld
