#include "log/logger.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "text/utf8.h"
#include "util/no_destructor.h"
#include "util/write_all.h"

namespace quernfeld {

std::string EntryHeader(const std::tm& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec);
  return buf;
}

std::string FormatValues(std::initializer_list<std::string_view> values) {
  std::string out;
  bool first = true;
  for (std::string_view v : values) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(text::ReplaceControls(v));
  }
  out.push_back('\n');
  return out;
}

std::string FormatPrintf(std::string_view format,
                         std::initializer_list<LogArg> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if ((verb == 's' || verb == 'v' || verb == 'd') &&
               next != args.end()) {
      out.append(text::ReplaceControls((next++)->text()));
    } else {
      out.push_back('%');
      out.push_back(verb);
    }
  }
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

Logger& Logger::Default() {
  static NoDestructor<Logger> logger(STDERR_FILENO);
  return *logger;
}

Logger::Logger(int fd) : fd_(fd) { tzset(); }

void Logger::SetWriter(Writer writer) { writer_ = std::move(writer); }

void Logger::Print(std::initializer_list<std::string_view> values) {
  Output(FormatValues(values));
}

void Logger::Printf(std::string_view format,
                    std::initializer_list<LogArg> args) {
  Output(FormatPrintf(format, args));
}

void Logger::PrintLine(std::string_view text) {
  std::string message(text);
  message.push_back('\n');
  Output(message);
}

void Logger::Fatal(std::string_view message) {
  Print({message});
  // Tasks may still be running: leave without running exit handlers under
  // their feet. Nothing is buffered, every entry is already written.
  _exit(1);
}

void Logger::Output(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  std::string entry = EntryHeader(local);
  entry.append(message);
  // A failing log has nowhere left to report to. A writer keeps entries
  // whole with its own lock, and counts the entries that wait for it.
  if (writer_) {
    writer_(fd_, entry);
    return;
  }
  MutexLock lock(&mu_);
  WriteAll(fd_, entry);
}

}  // namespace quernfeld
