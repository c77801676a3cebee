// Status: the outcome of an operation that can fail, with the failure's message and the cause it wraps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// Broad kinds of failure, for callers that branch on what went wrong rather than on the text.
enum class Code {
  kOk = 0,
  kUnknown,
  kInvalidArgument,
  kNotFound,
  kAlreadyExists,
  kUnavailable,
  kCanceled,
  kDeadlineExceeded,
  kInternal,
};

// An ok value or an error: a code, a complete human-readable message and an optional cause.
// Wrapping keeps the cause attached while the wrapper's message already contains the cause's text,
// so printing an error never needs to walk the chain. Cheap to copy (shared, immutable state).
class Status {
 public:
  Status() = default;  // ok
  Status(Code code, std::string message, Status cause = Status());

  static Status Ok() { return Status(); }

  bool ok() const { return state_ == nullptr; }
  Code code() const;
  // The full message; empty when ok.
  const std::string& message() const;
  // The wrapped error, or an ok status when nothing is wrapped.
  const Status& cause() const;
  // True when this error or any error it wraps has the given code.
  bool HasCode(Code c) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

struct Status::State {
  Code code;
  std::string message;
  Status cause;
};

// An error whose message is made from a fmt format ("{}" placeholders).
template <typename... Args>
Status Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Status(Code::kUnknown, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
Status ErrorfCode(Code code, fmt::format_string<Args...> format, Args&&... args) {
  return Status(code, fmt::format(format, std::forward<Args>(args)...));
}

// An error that wraps `cause`: the message is formatted by the caller (typically embedding the cause's
// message) and the cause stays attached. The code is inherited from the cause.
template <typename... Args>
Status Wrapf(const Status& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Status(cause.code(), fmt::format(format, std::forward<Args>(args)...), cause);
}

}  // namespace base

// Formats a status as its message, or "<nil>" when ok.
template <>
struct fmt::formatter<base::Status> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Status& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.ok() ? std::string_view("<nil>") : std::string_view(s.message()), ctx);
  }
};
