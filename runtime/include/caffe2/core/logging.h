/*
 * Builds text by streaming values together and delivers it in two ways: as an exception from the
 * check macros, or as a log line from LOG. The checks compute their message only on failure, and
 * the exception keeps location and message apart so that callers further up can add context before
 * it is finally reported.
 */
#pragma once
// Errors and log lines of the runtime.
#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace caffe2 {

// Folds the arguments into one stream from left to right, so MakeString("size ", 3) gives "size
// 3". Each argument needs an operator<< for std::ostream.
template <typename... Args>
std::string MakeString(const Args&... args) {
  std::ostringstream ss;
  (ss << ... << args);
  return ss.str();
}
// Chosen when a check has no message, as in CAFFE_ENFORCE(ok).
inline std::string MakeString() { return std::string(); }

// The runtime's one error type: a failed check, with where it failed.
class EnforceNotMet : public std::exception {
 public:
  EnforceNotMet(const char* file, int line, const char* condition, const std::string& msg);
  // The pointer reaches into full_, so it must not be used after this object is gone or its text
  // has changed.
  const char* what() const noexcept override { return full_.c_str(); }
  // The message without the location prefix.
  const std::string& msg() const { return msg_; }
  // Operator::Run catches the error by reference, appends the operator's description here and
  // rethrows the same object.
  void AppendMessage(const std::string& more);

 private:
  void Rebuild();
  std::string location_;
  std::string msg_;
  std::string full_;
};

// LOG pastes its argument after LogSeverity::, so these names are also the words callers write, as
// in LOG(ERROR).
enum class LogSeverity { INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3 };

// One log line on standard error, written when the object is destroyed:
// "W1226 06:30:00.123456 file.cc:42] message". INFO lines are dropped.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  ~LogMessage();
  std::ostream& stream() { return stream_; }

 private:
  LogSeverity severity_;
  std::ostringstream stream_;
};

namespace enforce_detail {
template <typename A, typename B>
std::string CompareMessage(const char* /*op*/, const A& a, const B& b) {
  // The operands 3 and 4 give "3 vs 4. ", and the caller's own message follows the trailing space.
  return MakeString(a, " vs ", b, ". ");
}
}  // namespace enforce_detail

}  // namespace caffe2

#define CAFFE_THROW(...) \
  throw ::caffe2::EnforceNotMet(__FILE__, __LINE__, "", ::caffe2::MakeString(__VA_ARGS__))

// The do-while wrapper makes the check one statement that takes a semicolon, so it also fits an if
// without braces before an else.
#define CAFFE_ENFORCE(condition, ...)                                                  \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      throw ::caffe2::EnforceNotMet(__FILE__, __LINE__, #condition,                    \
                                    ::caffe2::MakeString(__VA_ARGS__));                \
    }                                                                                  \
  } while (false)

// Binding both operands to references evaluates each once, though they are used in the test and
// again in the message. With n at 3, CAFFE_ENFORCE_EQ(n, 4, "bad n") carries the condition "n ==
// 4" and the message "3 vs 4. bad n". The ## drops the comma when no message is given.
#define CAFFE_ENFORCE_THAT_IMPL(op, a, b, expr, ...)                                   \
  do {                                                                                 \
    const auto& caffe2_enforce_a_ = (a);                                               \
    const auto& caffe2_enforce_b_ = (b);                                               \
    if (!(caffe2_enforce_a_ op caffe2_enforce_b_)) {                                   \
      throw ::caffe2::EnforceNotMet(                                                   \
          __FILE__, __LINE__, expr,                                                    \
          ::caffe2::MakeString(::caffe2::enforce_detail::CompareMessage(               \
                                   #op, caffe2_enforce_a_, caffe2_enforce_b_),         \
                               ##__VA_ARGS__));                                        \
    }                                                                                  \
  } while (false)

// The operands are turned into text at this level because passing them on first would expand any
// macros in them, and the error would no longer show what the caller wrote.
#define CAFFE_ENFORCE_EQ(a, b, ...) CAFFE_ENFORCE_THAT_IMPL(==, a, b, #a " == " #b, ##__VA_ARGS__)
#define CAFFE_ENFORCE_NE(a, b, ...) CAFFE_ENFORCE_THAT_IMPL(!=, a, b, #a " != " #b, ##__VA_ARGS__)
#define CAFFE_ENFORCE_LE(a, b, ...) CAFFE_ENFORCE_THAT_IMPL(<=, a, b, #a " <= " #b, ##__VA_ARGS__)
#define CAFFE_ENFORCE_LT(a, b, ...) CAFFE_ENFORCE_THAT_IMPL(<, a, b, #a " < " #b, ##__VA_ARGS__)
#define CAFFE_ENFORCE_GE(a, b, ...) CAFFE_ENFORCE_THAT_IMPL(>=, a, b, #a " >= " #b, ##__VA_ARGS__)
#define CAFFE_ENFORCE_GT(a, b, ...) CAFFE_ENFORCE_THAT_IMPL(>, a, b, #a " > " #b, ##__VA_ARGS__)

// The temporary lives until the end of the full statement, so its destructor runs after the last
// <<. Streamed values are evaluated even for INFO.
#define LOG(severity) \
  ::caffe2::LogMessage(__FILE__, __LINE__, ::caffe2::LogSeverity::severity).stream()
