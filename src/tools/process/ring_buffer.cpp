#include "tools/process/ring_buffer.h"

#include <vector>

namespace orvel::tools {

RingBuffer::RingBuffer(std::size_t size) : size_(size) {}

std::size_t RingBuffer::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  const std::size_t size = size_;
  if (!full_) {
    // Grows with the output, so a short-lived process costs what it wrote, not a megabyte.
    if (buf_.size() + p.size() < size) {
      buf_.append(p);
      return p.size();
    }
    std::string joined = std::move(buf_);
    joined.append(p);
    buf_.assign(joined, joined.size() - size, size);
    pos_ = 0;
    full_ = true;
  } else if (p.size() >= size) {
    buf_.assign(p.substr(p.size() - size));
    pos_ = 0;
    full_ = true;
  } else if (pos_ + p.size() > size) {
    const std::size_t first = size - pos_;
    buf_.replace(pos_, first, p.substr(0, first));
    const std::string_view rest = p.substr(first);
    buf_.replace(0, rest.size(), rest);
    pos_ = rest.size();
    full_ = true;
  } else {
    buf_.replace(pos_, p.size(), p);
    pos_ += p.size();
    if (pos_ == size) {
      pos_ = 0;
      full_ = true;
    }
  }
  return p.size();
}

std::string RingBuffer::Bytes() const {
  std::lock_guard lock(mu_);
  if (!full_) return buf_;
  std::string out;
  out.reserve(buf_.size());
  out.append(buf_, pos_, std::string::npos);
  out.append(buf_, 0, pos_);
  return out;
}

std::string RingBuffer::Tail(int n) const {
  std::string text = Bytes();
  if (n < 1) return text;
  std::vector<std::string_view> pieces;
  std::string_view rest(text);
  for (;;) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      pieces.push_back(rest);
      break;
    }
    pieces.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  if (pieces.back().empty()) pieces.pop_back();
  const std::size_t count = static_cast<std::size_t>(n);
  const std::size_t first = count >= pieces.size() ? 0 : pieces.size() - count;
  std::string out;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (i > first) out += '\n';
    out.append(pieces[i]);
  }
  return out;
}

}  // namespace orvel::tools
