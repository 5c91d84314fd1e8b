// The client of the video service: resolves a link into the video's streams
// and transfers a stream into a file, publishing progress percentages.
//
// One Vidlark record belongs to one download task, which runs all of its
// operations on the HTTP engine's threads, on one at a time; the only part
// another task sees is DownloadPercent, a thread-safe channel that the
// transfer fills and the task's progress relay reads. The module keeps no
// state outside records.
#ifndef QUERNFELD_VIDLARK_VIDLARK_H_
#define QUERNFELD_VIDLARK_VIDLARK_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "task/channel.h"
#include "task/task.h"
#include "util/error.h"

namespace quernfeld {

namespace http {
class Engine;
}
namespace output {
class Claim;
}

// One stream: "quality", "type", "url", "sig", "title" and "author".
using stream = std::map<std::string, std::string>;

// The longest video-info answer read; real ones are a few kilobytes.
constexpr size_t kMaxVideoInfoSize = 64 << 20;

// The most that the byte sink publishes: 100 stands for a file that is whole
// under its final name, which only the download's end can tell.
constexpr int64_t kLastPiecePercent = 99;

// The whole percentage of `length` that `written` bytes reach, which the
// byte sink publishes and the bar shows while the transfer runs: rounded
// down, and kLastPiecePercent at most, also once all of it is in; 0 when
// no length is known (`length` 0 or less).
int64_t PercentReached(int64_t written, int64_t length);

// The bytes of many transfers, summed for a report on all of them. Each
// transfer adds a piece's size with one relaxed add, and its length once:
// the report reads them at its own pace, and no transfer waits for it.
// Thread-safe.
struct TransferTally {
  std::atomic<int64_t> arrived{0};    // bytes the files have taken
  std::atomic<int64_t> announced{0};  // the announced lengths, summed
  std::atomic<int64_t> sized{0};      // transfers that announced a length
  std::atomic<int64_t> unsized{0};    // answers that announced none
  // Of the transfers that ended: those that had announced a length, and
  // over all of them, the length (0 when none was announced) less what
  // arrived. So announced − arrived − settled is what the running ones
  // still await.
  std::atomic<int64_t> sized_ended{0};
  std::atomic<int64_t> settled{0};
  // The part of `settled` of the transfers that had announced a length: the
  // bytes they announced and will not bring, which the batch's total leaves
  // out.
  std::atomic<int64_t> sized_settled{0};
};

struct Vidlark {
  bool DebugMode = false;
  std::vector<stream> StreamList;
  std::string VideoID;
  std::string videoInfo;
  // Shared with the progress relay, which may outlive the record.
  std::shared_ptr<task::Channel> DownloadPercent;
  double contentLength = 0;
  double totalWrittenBytes = 0;
  double downloadLevel = 0;
  // Where the transfer counts its bytes, when set; the caller's, which
  // outlives the record.
  TransferTally* tally = nullptr;
  // The engine the requests go through, set before DecodeURL; the
  // caller's, which outlives the record.
  http::Engine* engine = nullptr;

  // Resolves `url`, a link or a bare video ID, into StreamList. On failure
  // the error text starts with the failing stage's prefix.
  task::Async<Error> DecodeURL(std::string url);

  // Transfers the first stream of StreamList into `destFile` by way of
  // `file`, the caller's claim on that name, putting percentages on
  // DownloadPercent: the file is made once the answer has come, with its
  // missing directories, and committed when the body is whole, so that
  // `destFile` only ever holds a whole file; a failed transfer rolls it
  // back, and what arrived is in the part file.
  task::Async<Error> StartDownload(std::string destFile, output::Claim* file);

  // The byte sink of the transfer: counts `p`, which the file has already
  // taken, and publishes the whole percentage of contentLength reached when
  // it has risen since the last value, up to kLastPiecePercent once all of it
  // is in; nothing when the length is unknown. Returns the size of `p`; never
  // fails, never waits.
  int64_t Write(std::string_view p);

  // Counts the stream's answer in the tally: its announced `length`, or -1
  // for none. Called by the transfer once per answer of status 200.
  void Announce(int64_t length);
  // Takes the transfer out of the tally's running sums: what it announced
  // and what arrived. StartDownload calls it once the body has ended: as
  // the file lands, right before the room counts it done, or once the
  // download has failed, before its task counts it failed; so that a report
  // never sees one of them without the other for longer than between two
  // counts. Does nothing for a transfer that had no answer, or a second
  // time.
  void Settle();

  // Lets go of what only the resolution needed: the info answer, and every
  // stream but the first. For a download that may wait a long time before
  // its transfer (for a name that another download of the run writes).
  void KeepFirstStream();

  Error findVideoID(std::string_view url);
  task::Async<Error> getVideoInfo();
  Error parseVideoInfo();
  void log(std::string_view logText) const;

 private:
  // The length announced in the tally, or -1; whether the tally has the
  // answer at all.
  int64_t tallied_length_ = -1;
  bool tallied_ = false;

  task::Async<Error> videoDLWorker(output::Claim* file, std::string target);
};

// A fresh record with DebugMode set from `debug` and a new progress channel
// with room for 100 values.
std::unique_ptr<Vidlark> NewVidlark(bool debug);

}  // namespace quernfeld

#endif  // QUERNFELD_VIDLARK_VIDLARK_H_
