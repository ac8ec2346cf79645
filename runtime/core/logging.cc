/*
 * Builds the text of failed checks and of log lines. An enforcement error keeps its location and
 * its message apart and joins them again after each addition, so code that catches it can append
 * context. A log message gathers its text in a stream, and its destructor writes the finished line
 * to stderr.
 */
#include "caffe2/core/logging.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace caffe2 {

EnforceNotMet::EnforceNotMet(const char* file, int line, const char* condition, const std::string& msg)
    : msg_(msg) {
  const char* base = std::strrchr(file, '/');
  location_ = MakeString("[enforce fail at ", base ? base + 1 : file, ":", line, "] ");
  if (condition != nullptr && condition[0] != '\0') location_ += MakeString(condition, ". ");
  Rebuild();
}

void EnforceNotMet::AppendMessage(const std::string& more) {
  if (!msg_.empty() && msg_.back() != ' ' && msg_.back() != '\n') msg_ += ' ';
  msg_ += more;
  Rebuild();
}

void EnforceNotMet::Rebuild() { full_ = location_ + msg_; }

LogMessage::LogMessage(const char* file, int line, LogSeverity severity) : severity_(severity) {
  // Indexed by the numeric value of the severity, so the letters must follow the order of the
  // enum.
  static const char kLetters[] = "IWEF";
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  localtime_r(&tv.tv_sec, &local);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%c%02d%02d %02d:%02d:%02d.%06ld ", kLetters[static_cast<int>(severity)],
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(tv.tv_usec));
  const char* base = std::strrchr(file, '/');
  stream_ << stamp << (base ? base + 1 : file) << ':' << line << "] ";
}

LogMessage::~LogMessage() {
  // Lower severities are dropped only here, after their text was built.
  if (severity_ < LogSeverity::WARNING) return;
  stream_ << '\n';
  const std::string line = stream_.str();
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace caffe2
