// RingBuffer: the newest `size` bytes of a background process's output.
// Thread safety: every method takes the buffer's own lock, so the copying task may write while
// process_logs reads.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace orvel::tools {

class RingBuffer {
 public:
  // Requires: size > 0.
  explicit RingBuffer(std::size_t size);

  // Appends p, overwriting the oldest bytes once full. Always takes all of p.
  std::size_t Write(std::string_view p);
  // A copy of the kept bytes, oldest first.
  std::string Bytes() const;
  std::string String() const { return Bytes(); }
  // The last n lines joined with line feeds (a final line feed dropped); everything kept when
  // n < 1. The first line may be partial once the buffer has wrapped.
  std::string Tail(int n) const;

 private:
  const std::size_t size_;
  mutable std::mutex mu_;
  std::string buf_;      // guarded by mu_; the bytes so far until full, then always size_ bytes
  std::size_t pos_ = 0;  // guarded by mu_; once full, the next write position, < size_
  bool full_ = false;    // guarded by mu_; wrapped at least once
};

}  // namespace orvel::tools
