/*
 * Exercises the plain functions and shared counters of a batch run, then one whole download
 * against a local HTTP service. The list, naming and label tests push tables of inputs through a
 * function and compare the results. The counter and link-copy tests play the part of the download
 * tasks, making by hand the calls that a transfer or a start makes. The last test joins the
 * pieces: a posted download reaches FakeService through the proxy setting, lands its file through
 * a room, draws on a display and takes itself off a wait group, and files and counts are read
 * after that wait.
 */
#include "download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output/names.h"
#include "util/mutex.h"
#include "util/no_destructor.h"
#include "util/write_all.h"
#include "vidlark/vidlark.h"

namespace quernfeld {
namespace {

// What one reading of a list gave: the lines delivered before Next returned false, and the error
// text at that point, empty for a plain end of file. Both are kept because a failed reading may
// still have delivered lines.
struct Lines {
  std::vector<std::string> lines;
  std::string error;
};

// Puts the content into a temporary file and reads it back with a LineReader until Next returns
// false. The reader is told another path than the real one, so that the error texts are the same
// in each run.
Lines ReadAll(const std::string& content) {
  char path[] = "/tmp/quernfeld_list.XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  // Writing and reading share one descriptor and so one offset, which now stands at the end.
  // Without the seek the reader would find an empty file.
  lseek(fd, 0, SEEK_SET);
  LineReader reader(fd, "./dl.txt");
  Lines out;
  std::string line;
  while (reader.Next(&line)) out.lines.push_back(line);
  // Read after the loop, since error() tells why Next returned false.
  out.error = reader.error().text();
  close(fd);
  unlink(path);
  return out;
}

// A carriage return goes only when it ends a line: "a\rb\n" keeps the one inside, while
// "a\nlast\r" loses the one at the end of the file, even with no line feed after it. Empty lines
// are delivered as such and blanks are not trimmed, so that a caller sees " " and "" as different
// lines.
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

// The limit applies before the carriage return is dropped: 65534 letters and "\r" make 65535 bytes
// and pass, 65535 letters and "\r" make 65536 and fail. An overlong line ends the reading, so of
// "x", the long line and "y" just the "x" is delivered.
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
  // A directory can be opened for reading, but read on it fails, which gives a read error at the
  // first call of Next without any special file.
  int fd = open("/tmp", O_RDONLY);
  ASSERT_GE(fd, 0);
  LineReader reader(fd, "./dl.txt");
  std::string line;
  EXPECT_FALSE(reader.Next(&line));
  EXPECT_EQ(reader.error().text(), "read ./dl.txt: is a directory");
  close(fd);
}

// The leftmost match decides the extension: "video/3gpp; codecs=mp4v.20.3" holds "mp4" too, but
// "3gpp" comes first. The match is by case, so "video/MP4" finds none, and the dot stays when
// there is no extension. The title with a NUL is built with its length, 3, as a plain literal
// would end at the NUL.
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
  // Each limit follows from 237 bytes: 79 kana of 3 bytes fill it exactly, 59 emoji of 4 bytes
  // take 236 and a sixtieth would need 240. With 236 letters before an accented "e", the "e"
  // itself would fit as byte 237 but its mark would not, so both go. The joined emoji needs 230 +
  // 18 = 248 bytes and goes as a whole.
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
    // The 9 is the length of "./output/", which leaves the file name alone to be measured against
    // the limit.
    EXPECT_LE(path.size() - 9 + output::kNameRoom, kNameMax) << c.name;
  }
  // The extension is never what gives way, and a limit too small for it
  // changes nothing: the open then fails as it would have.
  EXPECT_EQ(OutputPath("./output", "Cat", "video/webm", 21),
            "./output/Ca.webm");
  // The cases above leave 255 - 4 - 237 = 14 bytes for the other names' suffixes. With ".webm", a
  // limit of 21 leaves 21 - 5 - 14 = 2 bytes, hence "Ca"; 19 leaves none, and the title stays
  // uncut.
  EXPECT_EQ(OutputPath("./output", "Cat", "video/webm", 19),
            "./output/Cat.webm");
}

TEST(BatchCountsTest, TheTotalCountsWhatEndedTransfersBrought) {
  BatchCounts counts;
  counts.listed = 3;
  counts.started = 3;
  // Makes a client record as a transfer under way would leave it: tied to the shared tally, its
  // length announced, some bytes written. A length of -1 stands for a body without an announced
  // length. The record points into `counts`, which is declared first and so outlives the records.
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
  // Arrived is 100 + 150 + 50. Announced is 100 for the settled transfer and 400 for the running
  // one; the unsized one adds nothing. Running is 3 started less 1 failed and 0 done.
  display::BatchFacts f = counts.Facts(0);
  EXPECT_EQ(f.arrived, 300);
  EXPECT_EQ(f.announced, 500) << "the cut one counts with its 100";
  EXPECT_EQ(f.running, 2);
  EXPECT_EQ(f.unsized_running, 1);
  unsized->Settle();  // what is left is known once no unsized one runs
  f = counts.Facts(1);
  // The sized transfer still lacks 400 - 150 = 250 bytes. This is not announced less arrived, 500
  // - 300 = 200, because the 50 unsized bytes arrived without being announced.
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
  // The name is copied into the closure, as the parameter is gone by the time the closure runs.
  auto start = [&started](const std::string& name) {
    return [&started, name] { started.push_back(name); };
  };
  EXPECT_TRUE(copies.Enter("a", start("a1")));
  EXPECT_TRUE(copies.Enter("b", start("b1")));
  EXPECT_FALSE(copies.Enter("a", start("a2")));
  EXPECT_FALSE(copies.Enter("a", start("a3")));
  EXPECT_TRUE(started.empty()) << "a download that runs is not kept";
  EXPECT_TRUE(copies.Leave("b").empty());
  // One Leave hands back all waiting copies in the order they came and forgets the link, so the
  // next Enter of "a" returns true again.
  for (auto& go : copies.Leave("a")) go();
  EXPECT_EQ(started, (std::vector<std::string>{"a2", "a3"}));
  // Once the link's download ended, a later copy runs at once.
  EXPECT_TRUE(copies.Enter("a", start("a4")));
  EXPECT_TRUE(copies.Leave("a").empty());
  EXPECT_TRUE(copies.Leave("a").empty());
}

// The video service, reached as the proxy of every request: the info
// answer names one stream, whose answer is `body`. One request a
// connection.
class FakeService {
 public:
  // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
  // back. The thread starts last, when the socket listens and all members exist, including those
  // declared after `thread_`.
  explicit FakeService(std::string body) : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no socket to listen on";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The socket is closed after the join, so that its number cannot be reused while Serve may still
  // call accept on it.
  ~FakeService() {
    shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    close(fd_);
  }

  std::string proxy() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  // The request targets, in the order they came.
  std::vector<std::string> targets() {
    // The serving thread may append at the same time, so the caller gets a copy made under the
    // lock.
    MutexLock lock(&mu_);
    return targets_;
  }

 private:
  void Serve() {
    // The close stands in the loop's step, so that `continue` closes the connection as well.
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
         close(c)) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        // A peer that leaves early ends the reading; if no target had come, the search below finds
        // no space and the connection is dropped unanswered.
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // "GET TARGET HTTP/1.1"
      const size_t end = request.find(' ', 4);
      if (end == std::string::npos) continue;
      // A request to a proxy names the whole URL, so the target holds the host too.
      const std::string target = request.substr(4, end - 4);
      {
        MutexLock lock(&mu_);
        targets_.push_back(target);
      }
      const bool info = target.find("/get_video_info?") != std::string::npos;
      // The stream entry, encoded once for its own form and again as the
      // value of the answer's stream map.
      const std::string body =
          info ? "status=ok&title=Seam&url_encoded_fmt_stream_map="
                 "quality%3Dmedium%26type%3Dvideo%252Fmp4%26url%3Dhttp%253A%"
                 "252F%252Fmedia.example%252Fv%253Fid%253D1%26sig%3Ds1"
               : body_;
      (void)WriteAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " +
                            std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
    }
  }

  // Constant, so the serving thread reads it without the lock.
  const std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  Mutex mu_;
  std::vector<std::string> targets_ GUARDED_BY(mu_);
};

// Keeps `object` until the process ends, as the program keeps its display
// and its relays' loop, whose threads never stop.
template <typename T>
T* Keep(std::unique_ptr<T> object) {
  static NoDestructor<std::vector<std::shared_ptr<void>>> kept;
  // Taken before the move, which leaves `object` empty.
  T* kept_object = object.get();
  kept->push_back(std::shared_ptr<void>(std::move(object)));
  return kept_object;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(DownloadVideoTest, WorksWithTheRoomAndDisplayItIsGiven) {
  FakeService service("the stream's bytes");
  // Set before any request is posted. An exemption in either spelling of no_proxy could lead
  // requests past the local service.
  setenv("http_proxy", service.proxy().c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  // The process's engine; a process has one.
  static const Error init = http::Engine::Init();
  ASSERT_TRUE(init.ok()) << init.text();
  http::Engine* engine = &http::Engine::Default();

  // Two batches' worth of parts, each a directory and a display of its
  // own, and one link downloaded into both at once: a room lands a name
  // once a run, so each file shows that its download went through the
  // room it was given.
  struct Parts {
    std::string dir, drawing;
    int drawing_fd = -1;
    std::unique_ptr<output::Room> room;
    display::Progress* progress = nullptr;
    std::shared_ptr<BatchCounts> counts = std::make_shared<BatchCounts>();
  } parts[2];
  auto wg = std::make_shared<task::WaitGroup>();
  for (Parts& p : parts) {
    char dir[] = "/tmp/quernfeld_seam.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    p.dir = dir;
    p.drawing = p.dir + "/drawing";
    p.drawing_fd =
        open(p.drawing.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(p.drawing_fd, 0);
    p.room = std::make_unique<output::Room>(p.dir + "/output");
    p.progress = Keep(std::make_unique<display::Progress>(
        p.drawing_fd, std::chrono::milliseconds(10), 70));
    task::Loop* relays = Keep(std::make_unique<task::Loop>());
    ASSERT_TRUE(p.progress->Start().ok());
    ASSERT_TRUE(relays->Start().ok());
    Context context{.engine = engine,
                    .room = p.room.get(),
                    .progress = p.progress,
                    .relays = relays};
    // Counted before the post: the download may end on an engine thread before this loop goes on,
    // and a later Add could let Wait return too soon.
    wg->Add(1);
    p.counts->listed = 1;
    // The closure holds copies, since it runs on another thread when this turn of the loop may be
    // over. No LinkCopies is passed, so the two downloads of one link do not wait for each other.
    engine->Post([dest = p.dir + "/output", wg, context, counts = p.counts] {
      downloadVideo(dest, "abcdefghijk", wg, context, counts);
    });
  }
  wg->Wait();

  for (Parts& p : parts) {
    p.progress->Stop();
    EXPECT_EQ(p.room->landed(), 1);
    // Counted once, by the room that landed it, and not as a failure.
    display::BatchFacts f = p.counts->Facts(p.room->landed());
    EXPECT_EQ(f.done, 1);
    EXPECT_EQ(f.failed, 0);
    EXPECT_EQ(f.running, 0);
    // The length of "the stream's bytes".
    EXPECT_EQ(f.arrived, 18);
    const std::string file = p.dir + "/output/Seam.mp4";
    EXPECT_EQ(ReadFile(file), "the stream's bytes");
    const std::string drawing = ReadFile(p.drawing);
    EXPECT_NE(drawing.find("Seam... ["), std::string::npos) << drawing;
    EXPECT_NE(drawing.find("] 100%"), std::string::npos) << drawing;
    close(p.drawing_fd);
    // Files go first, then the inner directory, then the outer, as rmdir removes empty directories
    // only.
    unlink(file.c_str());
    unlink(p.drawing.c_str());
    rmdir((p.dir + "/output").c_str());
    rmdir(p.dir.c_str());
  }
  std::vector<std::string> targets = service.targets();
  // Two downloads with two requests each. They run side by side, so their requests may interleave,
  // and the targets are counted by form instead of compared in order.
  ASSERT_EQ(targets.size(), 4u);
  int infos = 0, streams = 0;
  for (const std::string& t : targets) {
    infos += t.ends_with("/get_video_info?video_id=abcdefghijk");
    streams += t == "http://media.example/v?id=1&signature=s1";
  }
  EXPECT_EQ(infos, 2);
  EXPECT_EQ(streams, 2);
}

// The dots follow even a title that is not cut. Characters are counted, not bytes: the accented
// title keeps 20 characters in 24 bytes. The bytes C2 9B are one control character and show as one
// mark, while a lone FF counts as a character itself.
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
