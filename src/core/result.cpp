#include "core/result.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace orvel {

bool Error::IsNotFound() const { return errno_ == ENOENT; }

Error Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message_.size());
  text.append(context).append(": ").append(cause.message_);
  cause.message_ = std::move(text);
  return cause;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), err);
}

Error SysError(std::string_view op, int err) {
  return Error(fmt::format("{}: {}", op, ErrnoText(err)), err);
}

}  // namespace orvel
