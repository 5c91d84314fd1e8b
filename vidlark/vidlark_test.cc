#include "vidlark/vidlark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <regex>

namespace quernfeld {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// With debug off, the notes of Vidlark::log, such as the one for a stream found, stay out of the
// captured stderr, which some tests compare whole.
std::unique_ptr<Vidlark> Record() { return NewVidlark(false); }

// The messages of the captured log entries, headers removed.
std::string Messages(const std::string& log) {
  // The match takes the line end before a header with it, and $1 puts it back; a date in the
  // middle of a line stays.
  return std::regex_replace(
      log, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "$1");
}

// Percent-encodes all but letters, digits, '-', '.' and '_', so that a value holding '&', '=' or
// ',' comes through one form decode unchanged. Text escaped twice needs two decodes.
std::string Escape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // As unsigned char, a byte above 0x7F gives neither isalnum nor kHex a negative number: 0xC3
  // becomes %C3.
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Each pattern runs on what the one before captured, and one that finds no eleven characters
// leaves the candidate alone. So the quoted ten-letter ID keeps its quotes, and passes: 12 bytes,
// and '"' is not among the refused characters. "a/b" is too short as well, but the characters are
// checked before the length.
TEST(FindVideoIDTest, ExtractsAndValidates) {
  const std::string id = "dQw4w9WgXcQ";
  std::string e_acute_11;
  // 22 bytes but eleven characters, which is what the patterns count; the minimum of 10 counts
  // bytes, so five of these letters are enough for it.
  for (int i = 0; i < 11; ++i) e_acute_11 += "\xC3\xA9";
  struct Case {
    std::string link, id, error;
  } cases[] = {
      {id, id, ""},
      {"abcdefghij", "abcdefghij", ""},
      {"abcdefghi", "abcdefghi",
       "the video id must be at least 10 characters long"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", ""},
      {"", "", "the video id must be at least 10 characters long"},
      {"https://www.vidlark.example/watch?v=" + id + "&t=42s&list=PL1", id, ""},
      {"https://www.vidlark.example/watch?feature=share&v=" + id, id, ""},
      {"https://www.vidlark.example/embed/" + id, id, ""},
      {"https://vid.lk/" + id + "?t=10", id, ""},
      {"watch?v=" + id + "XYZ", id, ""},
      // Eleven characters counted as characters: two-byte ones, and an
      // invalid byte that counts as one.
      {"v=" + e_acute_11 + "tail", e_acute_11, ""},
      {"watch?v=abc\xFF"
       "defghijXY",
       "abc\xFF"
       "defghij",
       ""},
      // Too short an ID part: the second pattern takes the host name.
      {"https://www.vidlark.example/watch?v=short", "www.vidlark", ""},
      {"a/b", "a/b", "invalid characters in video id"},
      {"watch?v=<script>abc", "<script>abc", "invalid characters in video id"},
      {"\"" + id + "\"", id, ""},
      {"\"abcdefghij\"", "\"abcdefghij\"", ""},
  };
  for (const Case& c : cases) {
    auto v = Record();
    CaptureStderr();
    Error err = v->findVideoID(c.link);
    std::string log = Messages(GetCapturedStderr());
    EXPECT_EQ(err.text(), c.error) << c.link;
    // VideoID is set before the checks, so a refused link leaves its candidate there too.
    EXPECT_EQ(v->VideoID, c.id) << c.link;
    EXPECT_EQ(log, "Found video id: '" + c.id + "'\n") << c.link;
  }
}

// The first value of a repeated key decides, and the status must be exactly "ok". A key with an
// empty value still counts as present, hence the empty reason in quotes. A bad escape in a field
// that nobody reads fails the whole answer, before the status is looked at.
TEST(ParseVideoInfoTest, StatusPaths) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {"", "no response status found in the server's answer"},
      {"status=ok&status=fail", "no stream map found in the server's answer"},
      {"status=fail&status=ok",
       "'fail' response status found in the server's answer, no reason given"},
      {"status=fail&reason=Private+video&reason=x",
       "'fail' response status found in the server's answer, reason: 'Private "
       "video'"},
      {"status=fail&reason=",
       "'fail' response status found in the server's answer, reason: ''"},
      {"status=pending&status=later",
       "non-success response status found in the server's answer (status: "
       "'[pending later]')"},
      {"status=",
       "non-success response status found in the server's answer (status: "
       "'[]')"},
      {"status",
       "non-success response status found in the server's answer (status: "
       "'[]')"},
      {"status=OK",
       "non-success response status found in the server's answer (status: "
       "'[OK]')"},
      {"status=ok&ignored=%zz", R"(invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    auto v = Record();
    v->videoInfo = c.body;
    EXPECT_EQ(v->parseVideoInfo().text(), c.error) << c.body;
    // The list is assigned only at the end of a successful parse.
    EXPECT_TRUE(v->StreamList.empty());
  }
}

TEST(ParseVideoInfoTest, StreamMapSkipsEntriesThatDoNotDecode) {
  std::vector<std::string> entries = {
      "quality=hd720&type=" + Escape("video/mp4; codecs=avc1") +
          "&url=" + Escape("http://m/1?a=b") + "&sig=S1&quality=low",
      "quality=medium&type=video/webm&url=http://m/2",
      "quality=bad&type=video/webm&url=http://m/3&x=%zz",
      "quality=small&type=video/3gpp&url=http://m/4&sig=S4",
  };
  std::string map;
  for (const auto& e : entries) map += (map.empty() ? "" : ",") + e;
  auto v = Record();
  // The semicolon separates fields as '&' does, and the first title wins. Escaping the joined map
  // covers its commas and the escapes inside the entries, so the outer decode gives the entries
  // back with their own escapes intact.
  v->videoInfo =
      "status=ok&title=Cat+video&title=second&author=Me;url_encoded_fmt_stream_"
      "map=" +
      Escape(map);
  CaptureStderr();
  ASSERT_TRUE(v->parseVideoInfo().ok());
  EXPECT_EQ(Messages(GetCapturedStderr()),
            "An error occured while decoding one of the video's stream's "
            "information: "
            "stream 2: invalid URL escape \"%zz\"\n");
  ASSERT_EQ(v->StreamList.size(), 3u);
  EXPECT_EQ(v->StreamList[0], (stream{{"quality", "hd720"},
                                      {"type", "video/mp4; codecs=avc1"},
                                      {"url", "http://m/1?a=b"},
                                      {"sig", "S1"},
                                      {"title", "Cat video"},
                                      {"author", "Me"}}));
  // A missing sig does not drop an entry, unlike a missing quality, type or url.
  EXPECT_EQ(v->StreamList[1].at("sig"), "");
  // Entry 2 of the map was dropped, so entry 3 moved up; the number in the log is the place in the
  // map.
  EXPECT_EQ(v->StreamList[2].at("url"), "http://m/4");
}

TEST(ParseVideoInfoTest, EmptyPiecesAreSkippedToo) {
  auto v = Record();
  v->StreamList = {stream{{"title", "from before"}}};
  // The map splits into an empty piece and "x=1". Both decode but lack all three required keys, of
  // which only the first is reported.
  v->videoInfo = "status=ok&url_encoded_fmt_stream_map=" + Escape(",x=1");
  CaptureStderr();
  ASSERT_TRUE(v->parseVideoInfo().ok());
  std::string log = Messages(GetCapturedStderr());
  EXPECT_NE(log.find("stream 0: no \"quality\" in the stream's information\n"),
            std::string::npos);
  EXPECT_NE(log.find("stream 1: no \"quality\""), std::string::npos);
  EXPECT_TRUE(v->StreamList.empty()) << "a success replaces the list";
}

TEST(PercentReachedTest, RoundsDownAndLeaves100ToTheLanding) {
  struct Case {
    int64_t written, length, want;
  } cases[] = {
      {0, 100, 0},
      {29, 100, 29},  // not 28, as 0.29 × 100 in doubles would give
      {999, 1000, 99},
      {1000, 1000, kLastPiecePercent},  // whole, not yet landed
      {1500, 1000, kLastPiecePercent},  // more than announced
      {5, 0, 0},                        // an empty body: nothing to show
      {5, -1, 0},                       // no length announced
      // Past INT64_MAX / 100 the product would overflow.
      {4'500'000'000'000'000'000, 9'000'000'000'000'000'000, 50},
      {INT64_MAX - 1, INT64_MAX, kLastPiecePercent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentReached(c.written, c.length), c.want)
        << c.written << " of " << c.length;
  }
}

// Empties the channel, so that the next call returns only what was sent since.
std::vector<int64_t> Published(Vidlark* v) {
  std::vector<int64_t> out;
  int64_t x;
  while (v->DownloadPercent->TryReceive(&x)) out.push_back(x);
  return out;
}

TEST(WriteTest, PublishesTheWholePercentageReached) {
  // Pieces of equal size, the last one shorter when the length demands it.
  auto evenly = [](double length, int pieces) {
    std::vector<size_t> out;
    auto total = static_cast<size_t>(length);
    // Rounded up, so that there are never more than the pieces asked for: 10 bytes in 3 pieces
    // give size 4, and so 4, 4 and 2.
    size_t size = (total + static_cast<size_t>(pieces) - 1) / pieces;
    for (size_t done = 0; done < total; done += size)
      out.push_back(std::min(size, total - done));
    return out;
  };
  std::vector<int64_t> one_to_99(99);
  std::iota(one_to_99.begin(), one_to_99.end(), 1);
  struct Case {
    const char* name;
    double length;
    std::vector<size_t> pieces;
    std::vector<int64_t> want;
  } cases[] = {
      // 100 is the download's to publish, once its file is whole.
      {"the whole body in one piece is 99", 5000, {5000}, {99}},
      {"60 pieces: each percentage rounded down, the last 99",
       6000,
       evenly(6000, 60),
       {1,  3,  5,  6,  8,  10, 11, 13, 15, 16, 18, 20, 21, 23, 25,
        26, 28, 30, 31, 33, 35, 36, 38, 40, 41, 43, 45, 46, 48, 50,
        51, 53, 55, 56, 58, 60, 61, 63, 65, 66, 68, 70, 71, 73, 75,
        76, 78, 80, 81, 83, 85, 86, 88, 90, 91, 93, 95, 96, 98, 99}},
      {"100 pieces: 1 to 99", 100000, evenly(100000, 100), one_to_99},
      {"5,000 pieces: 1 to 99, each once", 5000000, evenly(5000000, 5000),
       one_to_99},
      {"29 bytes of 100 are 29, not 28", 100, {29, 71}, {29, 99}},
      {"1 byte of 1,000,000 publishes nothing", 1000000, {1}, {}},
      {"10,000 bytes of 1,000,000 in two pieces are 1",
       1000000,
       {1, 9999},
       {1}},
      {"bytes past the length publish nothing more", 10, {10, 5}, {99}},
      {"no length publishes nothing", -1, {32768, 32768}, {}},
  };
  for (const Case& c : cases) {
    auto v = Record();
    // Set by hand here, where a transfer takes it from the answer. Of 6000 bytes, the second piece
    // of 100 reaches 200 * 100 / 6000 = 3; the last one reaches the length and is held at 99.
    v->contentLength = c.length;
    std::vector<int64_t> got;
    for (size_t n : c.pieces) {
      EXPECT_EQ(v->Write(std::string(n, 'x')), static_cast<int64_t>(n));
      // Drained after each piece, not once at the end, to show that a piece which jumps several
      // percent sends only the value it reached.
      std::vector<int64_t> now = Published(v.get());
      ASSERT_LE(now.size(), 1u) << c.name << ": one value a piece at most";
      got.insert(got.end(), now.begin(), now.end());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace quernfeld
