#include "vidlark/vidlark.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "form/form.h"
#include "http/client.h"
#include "log/logger.h"
#include "output/room.h"
#include "text/utf8.h"
#include "util/no_destructor.h"

#ifndef QUERNFELD_SERVICE_HOST
#error "QUERNFELD_SERVICE_HOST must name the video service's host"
#endif

namespace quernfeld {
namespace {

constexpr char kServiceHost[] = QUERNFELD_SERVICE_HOST;
constexpr size_t kChannelRoom = 100;

// The ID patterns, tried in this order; each captures eleven characters.
const RE2* IDPattern(int i) {
  static NoDestructor<RE2> patterns[] = {
      NoDestructor<RE2>(R"((?:v|embed|watch\?v)(?:=|/)([^"&?/=%]{11}))"),
      NoDestructor<RE2>(R"((?:=|/)([^"&?/=%]{11}))"),
      NoDestructor<RE2>(R"(([^"&?/=%]{11}))"),
  };
  return patterns[i].get();
}

// Runs `pattern` on `s`, where a byte that is not UTF-8 counts as one
// character. RE2 would let such a byte break a run of eleven, so the search
// runs on a copy with U+FFFD in its place and the capture is mapped back to
// the bytes of `s`.
bool FindCapture(const RE2& pattern, const std::string& s,
                 std::string* capture) {
  std::vector<size_t> origin;
  std::string valid = text::ToValid(s, &origin);
  re2::StringPiece match;
  if (!RE2::PartialMatch(valid, pattern, &match)) return false;
  size_t begin = static_cast<size_t>(match.data() - valid.data());
  size_t end = begin + match.size();
  *capture = s.substr(origin[begin], origin[end] - origin[begin]);
  return true;
}

const std::string& Value(const stream& s, const std::string& key) {
  static const std::string kEmpty;
  auto it = s.find(key);
  return it == s.end() ? kEmpty : it->second;
}

// Collects the video-info answer.
class InfoSink : public http::BodySink {
 public:
  std::string body;

  Error OnResponse(const http::Response& response) override {
    if (response.status != 200)
      return Error::Msg("non 200 status code received");
    if (response.content_length > static_cast<int64_t>(kMaxVideoInfoSize))
      return TooLarge();
    return Error();
  }
  Error OnPiece(std::string_view piece) override {
    if (body.size() + piece.size() > kMaxVideoInfoSize) return TooLarge();
    body.append(piece);
    return Error();
  }

 private:
  static Error TooLarge() {
    return Error::Msg("the video info answer is larger than " +
                      std::to_string(kMaxVideoInfoSize) + " bytes");
  }
};

// Copies the stream's body into the file, then counts it with the record's
// Write.
class StreamSink : public http::BodySink {
 public:
  StreamSink(Vidlark* record, output::Claim* file)
      : record_(record), file_(file) {}

  Error OnResponse(const http::Response& response) override {
    record_->contentLength = static_cast<double>(response.content_length);
    if (response.status != 200) {
      Logger::Default().Printf(
          "reading answer: non 200[code=%v] status code received: '%v'",
          {static_cast<int64_t>(response.status), response.status_text});
      return Error::Msg("non 200 status code received");
    }
    record_->Announce(response.content_length);
    // The body goes to a file of its own until it is whole: the final name
    // keeps what an earlier run left there until then, and a cut body never
    // shows under it.
    return file_->Create(response.content_length);
  }

  Error OnPiece(std::string_view piece) override {
    if (Error err = file_->Write(piece); !err.ok()) return err;
    record_->Write(piece);
    return Error();
  }

 private:
  Vidlark* record_;
  output::Claim* file_;
};

}  // namespace

int64_t PercentReached(int64_t written, int64_t length) {
  // Counted in integers: in doubles, 29 bytes of 100 come out as 28.999…%.
  // 100 is not the sink's to say: the download is whole only once its file
  // is closed and under its final name, and its task says so then.
  if (length <= 0) return 0;
  if (written >= length) return kLastPiecePercent;
  const int64_t reached = written <= INT64_MAX / 100 ? written * 100 / length
                                                     : written / (length / 100);
  return std::min<int64_t>(reached, kLastPiecePercent);
}

std::unique_ptr<Vidlark> NewVidlark(bool debug) {
  auto record = std::make_unique<Vidlark>();
  record->DebugMode = debug;
  record->DownloadPercent = std::make_shared<task::Channel>(kChannelRoom);
  return record;
}

void Vidlark::log(std::string_view logText) const {
  if (!DebugMode) return;
  // A line end that the note itself ends with is the program's; everything
  // before it may hold outside text.
  bool line_end = !logText.empty() && logText.back() == '\n';
  if (line_end) logText.remove_suffix(1);
  std::string message = text::ReplaceControls(logText);
  if (line_end) message.push_back('\n');
  Logger::Default().PrintLine(message);
}

task::Async<Error> Vidlark::DecodeURL(std::string url) {
  if (Error err = findVideoID(url); !err.ok()) {
    co_return err.Prefix("findVideoID error=");
  }
  Error info = co_await getVideoInfo();
  if (!info.ok()) co_return info.Prefix("getVideoInfo error=");
  if (Error err = parseVideoInfo(); !err.ok()) {
    co_return err.Prefix("parse video info failed, err=");
  }
  co_return Error();
}

Error Vidlark::findVideoID(std::string_view url) {
  std::string candidate(url);
  if (url.find("vidlark") != std::string_view::npos ||
      url.find_first_of("\"?&/<%=") != std::string_view::npos) {
    for (int i = 0; i < 3; ++i) {
      std::string capture;
      if (FindCapture(*IDPattern(i), candidate, &capture)) candidate = capture;
    }
  }
  Logger::Default().Printf("Found video id: '%s'", {candidate});
  VideoID = candidate;
  if (candidate.find_first_of("?&/<%=") != std::string::npos) {
    return Error::Msg("invalid characters in video id");
  }
  if (candidate.size() < 10) {
    return Error::Msg("the video id must be at least 10 characters long");
  }
  return Error();
}

task::Async<Error> Vidlark::getVideoInfo() {
  std::string url = std::string("http://") + kServiceHost +
                    "/get_video_info?video_id=" + VideoID;
  log("url: " + url);
  InfoSink sink;
  http::Result result = co_await engine->Get(url, &sink);
  if (result.stage != http::Result::kDone) co_return std::move(result.error);
  videoInfo = std::move(sink.body);
  co_return Error();
}

Error Vidlark::parseVideoInfo() {
  form::Values answer;
  if (Error err = form::Decode(videoInfo, &answer); !err.ok()) return err;
  auto status = answer.find("status");
  if (status == answer.end()) {
    return Error::Msg("no response status found in the server's answer");
  }
  const std::string& first = status->second.front();
  if (first == "fail") {
    if (answer.count("reason") == 0) {
      return Error::Msg(
          "'fail' response status found in the server's answer, no reason "
          "given");
    }
    return Error::Msg(
        "'fail' response status found in the server's answer, reason: '" +
        form::First(answer, "reason") + "'");
  }
  if (first != "ok") {
    std::string list = "[";
    for (size_t i = 0; i < status->second.size(); ++i) {
      if (i > 0) list.push_back(' ');
      list.append(status->second[i]);
    }
    list.push_back(']');
    return Error::Msg(
        "non-success response status found in the server's answer (status: '" +
        list + "')");
  }
  if (answer.count("url_encoded_fmt_stream_map") == 0) {
    return Error::Msg("no stream map found in the server's answer");
  }
  std::string_view map = form::First(answer, "url_encoded_fmt_stream_map");
  std::vector<stream> streams;
  for (int64_t pos = 0;; ++pos) {
    size_t comma = map.find(',');
    std::string_view piece = map.substr(0, comma);
    form::Values entry;
    Error err = form::Decode(piece, &entry);
    // An entry without what a stream needs is skipped like one that does
    // not decode: every record handed on holds all six keys.
    for (const char* key : {"quality", "type", "url"}) {
      if (err.ok() && entry.count(key) == 0) {
        err = Error::Msg(std::string("no \"") + key +
                         "\" in the stream's information");
      }
    }
    if (!err.ok()) {
      Logger::Default().Printf(
          "An error occured while decoding one of the video's stream's "
          "information: stream %d: %s\n",
          {pos, err.text()});
    } else {
      stream s;
      s["quality"] = form::First(entry, "quality");
      s["type"] = form::First(entry, "type");
      s["url"] = form::First(entry, "url");
      s["sig"] = form::First(entry, "sig");
      s["title"] = form::First(answer, "title");
      s["author"] = form::First(answer, "author");
      log("Stream found: quality '" + s["quality"] + "', format '" + s["type"] +
          "'");
      streams.push_back(std::move(s));
    }
    if (comma == std::string_view::npos) break;
    map.remove_prefix(comma + 1);
  }
  StreamList = std::move(streams);
  return Error();
}

void Vidlark::KeepFirstStream() {
  std::string().swap(videoInfo);
  if (StreamList.size() > 1) {
    StreamList.resize(1);
    StreamList.shrink_to_fit();
  }
}

task::Async<Error> Vidlark::StartDownload(std::string destFile,
                                          output::Claim* file) {
  if (StreamList.empty()) co_return Error::Msg("no stream to download");
  const stream& first = StreamList.front();
  std::string target =
      Value(first, "url") + "&signature=" + Value(first, "sig");
  log("Download url= " + target + "\n");
  log("Download to file= " + destFile + "\n");
  Error err = co_await videoDLWorker(file, target);
  co_return err;
}

task::Async<Error> Vidlark::videoDLWorker(output::Claim* file,
                                          std::string target) {
  StreamSink sink(this, file);
  http::Result result = co_await engine->Get(target, &sink);
  // The bytes settle together with the outcome's count: the room counts a
  // download done as its file lands, its task one that failed once this
  // returns. A report in between that saw the bytes settled and the
  // download still running would take it for one of no length, and leave
  // out the time left, for as long as the landing or the part name takes.
  // A file system may report a write-back error only at the close (NFS, a
  // quota), so a clean close is part of a complete download: a file whose
  // close fails after the rename goes back to its part name.
  if (result.stage == http::Result::kDone) {
    Error committed = file->Commit([this] { Settle(); });
    Settle();  // refused, or its close failed
    co_return committed;
  }
  // What arrived stays in the part file; the failure is the transfer's, and
  // one of keeping the bytes is told apart.
  if (Error kept = file->Rollback(); !kept.ok())
    Logger::Default().Print({kept.text()});
  switch (result.stage) {
    case http::Result::kDone:
      break;
    case http::Result::kNoAnswer:
      Logger::Default().Printf("Http.Get\nerror: %s\ntarget: %s\n",
                               {result.error.text(), target});
      break;
    case http::Result::kRefused:
      break;
    case http::Result::kBody:
      Logger::Default().Print({"download video err=", result.error.text()});
      break;
  }
  Settle();
  co_return std::move(result.error);
}

void Vidlark::Announce(int64_t length) {
  if (!tally || tallied_) return;
  tallied_ = true;
  tallied_length_ = length;
  if (length >= 0) {
    tally->announced.fetch_add(length, std::memory_order_relaxed);
    tally->sized.fetch_add(1);
  } else {
    tally->unsized.fetch_add(1);
  }
}

void Vidlark::Settle() {
  if (!tally || !tallied_) return;
  tallied_ = false;
  const int64_t length = std::max<int64_t>(0, tallied_length_);
  const int64_t unbrought = length - static_cast<int64_t>(totalWrittenBytes);
  if (tallied_length_ >= 0) tally->sized_settled.fetch_add(unbrought);
  tally->settled.fetch_add(unbrought);
  // After the bytes: a report that sees the transfer ended sees its bytes
  // settled too.
  if (tallied_length_ >= 0) tally->sized_ended.fetch_add(1);
}

int64_t Vidlark::Write(std::string_view p) {
  auto len = static_cast<int64_t>(p.size());
  totalWrittenBytes += static_cast<double>(len);
  if (tally) tally->arrived.fetch_add(len, std::memory_order_relaxed);
  if (contentLength <= 0 || downloadLevel >= kLastPiecePercent) return len;
  // Both counts are exact in a double (below 2^53). A value goes out only
  // when it rises, so there is at most one a piece and at most
  // kLastPiecePercent in all: with the end mark that the download task
  // adds, the channel has room for them all.
  const int64_t reached =
      PercentReached(static_cast<int64_t>(totalWrittenBytes),
                     static_cast<int64_t>(contentLength));
  if (reached > static_cast<int64_t>(downloadLevel)) {
    downloadLevel = static_cast<double>(reached);
    DownloadPercent->Send(reached);
  }
  return len;
}

}  // namespace quernfeld
