#include "download.h"

#include <errno.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "display/progress.h"
#include "http/client.h"
#include "log/logger.h"
#include "output/names.h"
#include "output/room.h"
#include "task/interrupt.h"
#include "text/utf8.h"
#include "util/no_destructor.h"
#include "vidlark/vidlark.h"

namespace quernfeld {
namespace {

constexpr size_t kLabelLength = 20;
constexpr size_t kFirstBufferSize = 4096;
// A line and its line feed must fit.
constexpr size_t kMaxBufferSize = kMaxLineSize + 1;

void LogFailure(std::string_view url, const Error& err) {
  Logger& log = Logger::Default();
  log.Print({"Failed to download", url});
  log.Print({"Message:", err.text()});
}

std::string_view DropCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

display::BatchFacts BatchCounts::Facts(int64_t done) const {
  display::BatchFacts f;
  f.done = done;
  f.failed = failed.load();
  const int64_t sized_ended = bytes.sized_ended.load();
  const int64_t settled = bytes.settled.load();
  // The count before the sum: a length is added before its count.
  const int64_t sized = bytes.sized.load();
  f.announced = bytes.announced.load(std::memory_order_relaxed);
  f.arrived = bytes.arrived.load(std::memory_order_relaxed);
  f.unannounced = bytes.unsized.load();
  const int64_t begun = started.load();
  // Whether the list was read before its count: the reader counts its last
  // link before it says so, and a count read first could miss that link
  // and be shown as the whole.
  f.all_listed = all_listed.load();
  f.listed = listed.load();
  f.running = std::max<int64_t>(0, begun - f.done - f.failed);
  f.unsized_running = std::max<int64_t>(0, f.running - (sized - sized_ended));
  // The relaxed byte counts may trail the settled sum by a piece or two.
  f.remaining =
      std::clamp<int64_t>(f.announced - f.arrived - settled, 0, f.announced);
  // The total is what the batch will have brought: a transfer that ended
  // counts with what it brought, not with what it announced.
  f.announced = std::max<int64_t>(
      0, f.announced - bytes.sized_settled.load(std::memory_order_relaxed));
  return f;
}

bool LinkCopies::Enter(std::string_view link, std::function<void()> start) {
  const uint64_t key = std::hash<std::string_view>()(link);
  MutexLock lock(&mu_);
  auto [it, first] = running_.try_emplace(key);
  if (!first) it->second.push_back(std::move(start));
  return first;
}

std::vector<std::function<void()>> LinkCopies::Leave(std::string_view link) {
  std::vector<std::function<void()>> waiting;
  MutexLock lock(&mu_);
  auto it = running_.find(std::hash<std::string_view>()(link));
  if (it == running_.end()) return waiting;
  waiting = std::move(it->second);
  running_.erase(it);
  return waiting;
}

Batch NewBatch(std::string batchFile, std::string destinationDir) {
  return Batch{std::move(batchFile), std::move(destinationDir), Context(),
               std::make_shared<BatchCounts>(), std::make_shared<LinkCopies>()};
}

void Batch::Start() const {
  Logger& log = Logger::Default();
  log.Print({"Start downloading..."});
  int fd = open(batchfile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) log.Fatal(Error::Errno("open", batchfile, errno).text());
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  LineReader reader(fd, batchfile);
  // Part files of earlier runs, which the downloads that land their names
  // remove, and the files of killed ones.
  context.room->NoteLeftovers();
  context.progress->SetFacts([counts = counts, room = context.room] {
    display::BatchFacts f = counts->Facts(room->landed());
    f.holding = http::Engine::RequestsHeld() > 0;
    return f;
  });
  if (Error err = context.progress->Start(); !err.ok()) log.Fatal(err.text());
  if (Error err = context.relays->Start(); !err.ok()) log.Fatal(err.text());

  auto wg = std::make_shared<task::WaitGroup>();
  std::string line;
  while (reader.Next(&line)) {
    std::string_view link = text::TrimSpace(line);
    if (link.empty()) {
      log.Print({"Ignoring blank line"});
      continue;
    }
    wg->Add(1);
    counts->listed.fetch_add(1);
    log.Print({line});
    // A link starts once an engine thread has room for it: until then it
    // holds its text and this closure, not a download's buffers. So does a
    // copy of a link whose download runs, from its start until that one
    // ends; the copies then all go at once (refused at once when the file
    // landed). The closures hold the batch itself, which outlives them:
    // each holds a share of `wg`, which Start waits for.
    context.engine->PostWhenRoom([batch = this, url = std::string(link), wg] {
      if (batch->copies->Enter(url, [batch, url, wg] {
            downloadVideo(batch->destDir, url, wg, batch->context,
                          batch->counts);
          })) {
        downloadVideo(batch->destDir, url, wg, batch->context, batch->counts,
                      batch->copies);
      }
    });
  }
  counts->all_listed.store(true);
  wg->Wait();
  // Every download has ended: a signal from now on finds nothing to save
  // and no entry to make, and the run ends as it would have. One that came
  // meanwhile found the same, and gives the end back.
  TakeEnd();
  context.progress->Stop();
  log.Print({"All downloads finished"});
  if (!reader.error().ok()) log.Fatal(reader.error().text());
}

task::Detached downloadVideo(std::string destDir, std::string url,
                             std::shared_ptr<task::WaitGroup> wg,
                             Context context,
                             std::shared_ptr<BatchCounts> counts,
                             std::shared_ptr<LinkCopies> copies) {
  // Counted before the task lets go of the batch: the batch may end the
  // moment its counter is back at zero. The copies that waited hold their
  // own shares of the counter.
  struct Done {
    task::WaitGroup* wg;
    http::Engine* engine;
    BatchCounts* counts;
    LinkCopies* copies;
    const std::string* url;
    bool ended = false;
    // Counts the outcome, once: the room counted a file that landed as it
    // landed, and a task that ends before it is counted failed.
    void End(bool landed) {
      if (counts && !ended && !landed) counts->failed.fetch_add(1);
      ended = true;
    }
    ~Done() {
      End(false);
      if (copies) {
        for (auto& start : copies->Leave(*url))
          engine->PostWhenRoom(std::move(start));
      }
      wg->Done();
    }
  } done{wg.get(), context.engine, counts.get(), copies.get(), &url};
  if (counts) counts->started.fetch_add(1);

  std::unique_ptr<Vidlark> client = NewVidlark(false);
  client->engine = context.engine;
  if (counts) client->tally = &counts->bytes;
  Error err = co_await client->DecodeURL(url);
  if (!err.ok()) {
    LogFailure(url, err);
    co_return;
  }
  if (client->StreamList.empty()) {
    LogFailure(url, Error::Msg("no stream found in the server's answer"));
    co_return;
  }
  // A copy of a link may wait for its name for as long as the first one's
  // transfer takes, and holds only what its own needs meanwhile.
  client->KeepFirstStream();
  const stream& first = client->StreamList.front();
  bool shortened = false;
  std::string filename =
      OutputPath(destDir, first.at("title"), first.at("type"), context.name_max,
                 &shortened);
  if (shortened) {
    Logger::Default().Print(
        {"File name too long, saving", url, "as", filename});
  }

  // One download of a name at a time, and the first to land a whole file
  // takes the name for the run.
  std::unique_ptr<output::Claim> file;
  err = co_await context.room->Take(filename, context.engine, &file);
  if (!err.ok()) {
    LogFailure(url, err);
    co_return;
  }

  // The relay counts as part of the download, so that the batch waits for
  // the bar's last value before the final drawing.
  wg->Add(1);
  context.relays->Post(
      [label = ShortFilename(first.at("title")),
       percent = client->DownloadPercent, wg, progress = context.progress,
       loop = context.relays] { relay(label, percent, wg, progress, loop); });
  err = co_await client->StartDownload(filename, file.get());
  done.End(err.ok());
  if (!err.ok()) LogFailure(url, err);
  // The transfer put at most kLastPiecePercent values into room for 100:
  // the end mark fits. It brings the bar to 100 only once the file is whole
  // under its final name.
  client->DownloadPercent->Send(err.ok() ? kTransferComplete : kTransferFailed);
}

task::Detached relay(std::string shortFilename,
                     std::shared_ptr<task::Channel> percent,
                     std::shared_ptr<task::WaitGroup> wg,
                     display::Progress* progress, task::Loop* loop) {
  struct Done {
    task::WaitGroup* wg;
    ~Done() { wg->Done(); }
  } done{wg.get()};

  // The bar is whole before it joins the display: a drawing never shows it
  // without its label.
  std::unique_ptr<display::Bar> decorated = progress->NewBar(100);
  decorated->AppendCompleted()->PrependFunc(
      [label = std::move(shortFilename)](
          const display::Bar&, std::string* out) { out->append(label); });
  display::Bar* bar = progress->Add(std::move(decorated));
  for (int64_t last = 0; last < 100;) {
    last = co_await percent->Receive(loop);
    if (last == kTransferFailed) {
      bar->Stop();
      break;
    }
    // A body of no announced length, all of it in, is at 100 too.
    if (last == kTransferComplete) last = 100;
    // Never over the total: the transfer sends at most kLastPiecePercent,
    // and only the end mark stands for 100.
    (void)bar->Set(last);
  }
}

std::string ShortFilename(std::string_view title) {
  std::string label;
  for (size_t i = 0, n = 0; i < title.size() && n < kLabelLength; ++n) {
    text::Rune r = text::DecodeRune(title.substr(i));
    if (text::IsControl(r.value) ||
        (r.size == 1 && r.value == text::kReplacement)) {
      text::AppendRune(&label, text::kReplacement);
    } else {
      label.append(title.substr(i, r.size));
    }
    i += r.size;
  }
  label.append("...");
  return label;
}

LineReader::LineReader(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), buf_(kFirstBufferSize, '\0') {}

bool LineReader::Next(std::string* line) {
  for (;;) {
    std::string_view unread(buf_.data() + begin_, end_ - begin_);
    size_t lf = unread.find('\n');
    if (lf != std::string_view::npos) {
      line->assign(DropCarriageReturn(unread.substr(0, lf)));
      begin_ += lf + 1;
      return true;
    }
    if (unread.size() >= kMaxBufferSize) {
      error_ = Error::Msg("read " + path_ + ": line too long (over " +
                          std::to_string(kMaxLineSize) + " bytes)");
      return false;
    }
    if (eof_) {
      if (unread.empty()) return false;
      line->assign(DropCarriageReturn(unread));
      begin_ = end_;
      return true;
    }
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, unread.size());
      end_ = unread.size();
      begin_ = 0;
    }
    if (end_ == buf_.size())
      buf_.resize(std::min(buf_.size() * 2, kMaxBufferSize));
    ssize_t n = read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = Error::Errno("read", path_, errno);
      return false;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
  }
}

std::string FileExtension(std::string_view type) {
  static NoDestructor<RE2> pattern("(mp4|webm|3gpp)");
  re2::StringPiece match;
  if (!RE2::PartialMatch(type, *pattern, &match)) return "";
  return std::string(match);
}

std::string OutputPath(std::string_view destDir, std::string_view title,
                       std::string_view type, size_t name_max,
                       bool* shortened) {
  return output::FinalPath(destDir, title, FileExtension(type), name_max,
                           shortened);
}

}  // namespace quernfeld
