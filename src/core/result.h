// Error values and Result<T>, the return type of every fallible operation.
// Errors carry a lower-case message; each layer adds one context prefix with Wrap().
// Thread safety: plain values, no shared state.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/expected.h"

namespace orvel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int sys_errno = 0)
      : message_(std::move(message)), errno_(sys_errno) {}

  const std::string& message() const { return message_; }
  // errno of the root cause, 0 when the cause was not a system call.
  int sys_errno() const { return errno_; }
  bool IsNotFound() const;

  // A sentinel tag that survives wrapping, for callers that must tell one failure from another.
  std::string_view kind() const { return kind_; }
  Error WithKind(std::string_view kind) && {
    kind_ = kind;
    return std::move(*this);
  }

 private:
  friend Error Wrap(std::string_view context, Error cause);
  std::string message_;
  int errno_ = 0;
  std::string_view kind_;
};

template <class T>
using Result = expected<T, Error>;
using Status = expected<void, Error>;

inline Status Ok() { return {}; }

// Returns "context: cause", keeping the cause's errno and kind.
Error Wrap(std::string_view context, Error cause);

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

inline unexpected<Error> Fail(Error e) { return unexpected<Error>(std::move(e)); }

template <class... Args>
unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return unexpected<Error>(Errorf(format, std::forward<Args>(args)...));
}

// The text of a system error number in lower case, e.g. "no such file or directory".
std::string ErrnoText(int err);

// A failed system call on a path: "open /tmp/x: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int err);

// A failed system call without a path: "bind: address already in use".
Error SysError(std::string_view op, int err);

}  // namespace orvel
