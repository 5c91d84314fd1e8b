// The standard logger: time-stamped entries on standard error.
//
// Every entry is "YYYY/MM/DD hh:mm:ss " in local time followed by the
// message, formatted whole and handed to the descriptor in one write(2)
// under a lock (the logger's, or that of the writer it was given), so
// entries of concurrent threads never mix: a pipe keeps a write whole only
// up to PIPE_BUF bytes, and a long one could otherwise be split and
// interleaved with another. Values placed into an entry have their control
// characters replaced (text::ReplaceControls): titles, reasons and
// addresses come from the network and must not steer the terminal.
// A Logger is thread-safe; Default() is made on first use and never
// destroyed, since tasks may still log while the process ends.
#ifndef QUERNFELD_LOG_LOGGER_H_
#define QUERNFELD_LOG_LOGGER_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/mutex.h"

namespace quernfeld {

// One value for Logger::Printf, held as its text.
class LogArg {
 public:
  LogArg(std::string_view s) : text_(s) {}
  LogArg(const std::string& s) : text_(s) {}
  LogArg(const char* s) : text_(s) {}
  LogArg(int64_t v) : text_(std::to_string(v)) {}
  LogArg(int v) : text_(std::to_string(v)) {}
  LogArg(long long v) : text_(std::to_string(v)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// "YYYY/MM/DD hh:mm:ss " for `t`.
std::string EntryHeader(const std::tm& t);

// The message of a list-of-values entry: the values, cleaned, joined by one
// space, and always a line end, even after one that the last value has.
std::string FormatValues(std::initializer_list<std::string_view> values);

// The message of a format entry. "%s", "%v" and "%d" each take the next
// argument's text, cleaned; "%%" is a percent sign. A line end is added only
// when the result lacks one.
std::string FormatPrintf(std::string_view format,
                         std::initializer_list<LogArg> args);

class Logger {
 public:
  // The process's logger, on standard error.
  static Logger& Default();

  explicit Logger(int fd);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes each entry through `writer` (to the logger's descriptor, in one
  // write(2), under a lock of its own) instead of straight to it: a display
  // that shares the terminal puts the entries above its drawing. Set before
  // any thread logs.
  using Writer = std::function<void(int fd, std::string_view entry)>;
  void SetWriter(Writer writer);

  void Print(std::initializer_list<std::string_view> values);
  void Printf(std::string_view format, std::initializer_list<LogArg> args);
  // `text` and a line end, uncleaned: only for text the program built itself
  // from values it has already cleaned.
  void PrintLine(std::string_view text);
  // A list-of-values entry of `message`, then the process ends with status 1
  // at once, whatever other threads are doing.
  [[noreturn]] void Fatal(std::string_view message);

 private:
  void Output(std::string_view message);

  int fd_;
  Writer writer_;
  Mutex mu_;  // held through each entry's write
};

}  // namespace quernfeld

#endif  // QUERNFELD_LOG_LOGGER_H_
