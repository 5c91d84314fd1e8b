// The batch run: reads the list file, starts one download task per link,
// waits for all of them and settles the exit status; and the pieces of a
// download task that are plain functions of their input (list reading,
// output file naming), kept here so that tests reach them.
//
// Start runs on the main thread; download tasks are coroutines on the HTTP
// engine's threads, each on one at a time, progress relays coroutines on a
// task thread of their own, so that the display never holds up a transfer.
// They share the completion counter, the logger, the display and each
// download's progress channel.
//
// Nothing here reaches for a process-wide object but the logger: the
// engine, the output directory, the display and the relays' thread come
// in a Context, which main makes and a test makes its own of.
#ifndef QUERNFELD_DOWNLOAD_H_
#define QUERNFELD_DOWNLOAD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "display/progress.h"
#include "http/client.h"
#include "output/room.h"
#include "task/channel.h"
#include "task/loop.h"
#include "task/task.h"
#include "task/wait_group.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "vidlark/vidlark.h"

namespace quernfeld {

// What the downloads of a batch work with: the HTTP engine that runs them
// and their requests, the output directory every file goes through and
// the longest name it takes, the display their bars go to and the thread
// their progress relays run on.
// The owner makes each before the batch starts and keeps it for as long as
// a download or a relay may run, which in the program is until the process
// ends. A few pointers: every download task holds a copy.
struct Context {
  http::Engine* engine = nullptr;
  output::Room* room = nullptr;
  size_t name_max = SIZE_MAX;  // output::NameMax of the room's directory
  display::Progress* progress = nullptr;
  task::Loop* relays = nullptr;
};

// How a batch's downloads stand, counted as they go so that a report on
// the run (an interrupted one names what did not finish, the batch line of
// the display says how far it is) needs no walk over them. Thread-safe.
// The downloads that are done are the room's to count, at the instant each
// file lands (output::Room::landed), and are read from there.
//
// A listed download waits until an HTTP thread has room for it, then runs
// from its start (the video-info request its first step) until it is done
// or failed: running = started − done − failed, and waiting = listed −
// started. Each download counts started, its transfer's bytes, then its
// outcome, in that order, and Facts reads them the other way round, so that
// what it reports of one download never runs ahead of itself.
struct BatchCounts {
  std::atomic<int64_t> listed{0};       // links handed to download tasks
  std::atomic<int64_t> started{0};      // downloads that have begun
  std::atomic<int64_t> failed{0};       // downloads that ended with a failure
  std::atomic<bool> all_listed{false};  // the list has been read
  TransferTally bytes;                  // the streams' bytes, of every download

  // The facts of the display's batch line, `done` the downloads whose file
  // has landed, read before the call: the outcomes before the bytes.
  display::BatchFacts Facts(int64_t done) const;
};

// The copies of a link in one run: while a download of a link runs, a copy
// listed later waits as a link that has no room yet does, holding its
// closure alone, not the record, the info answer and the coroutine that a
// download waiting for its name holds. Links are told apart by their
// hashes: two of one hash take turns, which costs a wait and nothing else.
// Thread-safe.
class LinkCopies {
 public:
  // True when no download of `link` runs: the caller's is then the one
  // that does, and calls Leave(link) when it ends. Otherwise keeps `start`
  // until then. Called as a download starts, not as it is listed, so that
  // a list of different links costs nothing here while it waits.
  bool Enter(std::string_view link, std::function<void()> start) EXCLUDES(mu_);
  // The running download of `link` has ended: the copies that waited for
  // it, to be started.
  std::vector<std::function<void()>> Leave(std::string_view link) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::unordered_map<uint64_t, std::vector<std::function<void()>>> running_
      GUARDED_BY(mu_);
};

struct Batch {
  std::string batchfile;
  std::string destDir;
  // What the downloads work with, every field set before Start; its room
  // holds destDir.
  Context context;
  // Shared with the download tasks, which may outlive Start's caller.
  std::shared_ptr<BatchCounts> counts = std::make_shared<BatchCounts>();
  std::shared_ptr<LinkCopies> copies = std::make_shared<LinkCopies>();

  // Downloads every link of the list file at once and returns when all have
  // ended. When the list cannot be opened or read to its end, logs a fatal
  // entry (after every started download has ended, for a read failure) and
  // ends the process with status 1. When an interruption has taken the end
  // of the run (TakeEnd), it never returns.
  void Start() const;
};

// A batch with its own counts and copies; its context is left to the
// caller to fill in.
Batch NewBatch(std::string batchFile, std::string destinationDir);

// One download task, to be started on `context.engine`: resolves `url`,
// transfers its first stream into `destDir` through `context.room`, which
// holds that directory, shows its bar on `context.progress` and logs a
// failure. Takes one off `wg` when it ends, and its relay another. Counts
// its outcome in `counts`, when given. When it is the download of its link
// in `copies` (Enter), it lets that link's waiting copies go when it ends.
task::Detached downloadVideo(std::string destDir, std::string url,
                             std::shared_ptr<task::WaitGroup> wg,
                             Context context,
                             std::shared_ptr<BatchCounts> counts = nullptr,
                             std::shared_ptr<LinkCopies> copies = nullptr);

// What a download task puts on its progress channel after the transfer,
// which never puts 100 there (it stops at kLastPiecePercent): the body is
// complete, whether it had an announced length or not, or the transfer
// failed.
constexpr int64_t kTransferComplete = -1;
constexpr int64_t kTransferFailed = -2;

// The progress relay of one download: adds the download's bar to
// `progress`, labelled `shortFilename`, and sets it to each percentage that
// arrives on `percent` until 100 or an end mark has come; a complete body
// shows 100, a failed one stops where it was. Takes one off `wg` when it
// ends. It holds only the channel of the client record, not the record.
// Runs on `loop`, a task thread of its own.
task::Detached relay(std::string shortFilename,
                     std::shared_ptr<task::Channel> percent,
                     std::shared_ptr<task::WaitGroup> wg,
                     display::Progress* progress, task::Loop* loop);

// The bar's label: the first 20 characters of `title` and "...". Invalid
// bytes and control characters (tab included, which would break the bar's
// width) show as U+FFFD and count as one character each.
std::string ShortFilename(std::string_view title);

// The longest line of a list file, without its line feed.
constexpr size_t kMaxLineSize = 65535;

// Reads a list file line by line from a descriptor it does not own. Lines
// end at a line feed, a carriage return before it dropped; bytes after the
// last line feed form one last line.
class LineReader {
 public:
  // `path` names the file in error texts.
  LineReader(int fd, std::string path);

  // The next line, without its line end. False at the end of the file, at a
  // line over kMaxLineSize bytes and at a read error; error() then tells
  // which (success for the end).
  bool Next(std::string* line);
  const Error& error() const { return error_; }

 private:
  int fd_;
  std::string path_;
  std::string buf_;
  size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  size_t end_ = 0;
  bool eof_ = false;
  Error error_;
};

// The output file's extension: the leftmost "mp4", "webm" or "3gpp" in the
// stream's media type, or empty.
std::string FileExtension(std::string_view type);

// "destDir/title.ext", ext the FileExtension of `type`, named as
// output::FinalPath names it: "/" and NUL in the title become "_", and a
// title too long for `name_max`, with the suffixes of the download's other
// names, is cut between two characters, which `*shortened` (when given)
// says.
std::string OutputPath(std::string_view destDir, std::string_view title,
                       std::string_view type, size_t name_max = SIZE_MAX,
                       bool* shortened = nullptr);

}  // namespace quernfeld

#endif  // QUERNFELD_DOWNLOAD_H_
