// The client of the video service: resolves a link into the video's streams
// and transfers a stream into a file, publishing progress percentages.
//
// One Vidlark record belongs to one download task, which runs all of its
// operations on the HTTP engine's thread; the only part another task sees is
// DownloadPercent, a thread-safe channel that the transfer fills and the
// task's progress relay reads. The module keeps no state outside records.
#ifndef QUERNFELD_VIDLARK_VIDLARK_H_
#define QUERNFELD_VIDLARK_VIDLARK_H_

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

// One stream: "quality", "type", "url", "sig", "title" and "author".
using stream = std::map<std::string, std::string>;

// The longest video-info answer read; real ones are a few kilobytes.
constexpr size_t kMaxVideoInfoSize = 64 << 20;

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

  // Resolves `url`, a link or a bare video ID, into StreamList. On failure
  // the error text starts with the failing stage's prefix.
  task::Async<Error> DecodeURL(std::string url);

  // Transfers the first stream of StreamList into `destFile`, creating its
  // directory when missing and putting percentages on DownloadPercent.
  task::Async<Error> StartDownload(std::string destFile);

  // The byte sink of the transfer: counts `p`, which the file has already
  // taken, and publishes the whole percentage of contentLength reached when
  // it has risen since the last value: 100 once all of it is in, nothing
  // when the length is unknown. Returns the size of `p`; never fails, never
  // waits.
  int64_t Write(std::string_view p);

  Error findVideoID(std::string_view url);
  task::Async<Error> getVideoInfo();
  Error parseVideoInfo();
  void log(std::string_view logText) const;

 private:
  task::Async<Error> videoDLWorker(std::string destFile, std::string target);
};

// A fresh record with DebugMode set from `debug` and a new progress channel
// with room for 100 values.
std::unique_ptr<Vidlark> NewVidlark(bool debug);

}  // namespace quernfeld

#endif  // QUERNFELD_VIDLARK_VIDLARK_H_
