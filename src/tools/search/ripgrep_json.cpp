// Decoding of ripgrep's JSON event stream into the grep result text.
#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <map>
#include <optional>

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"
#include "tools/search/grep.h"

namespace orvel::tools {
namespace {

constexpr size_t kMaxLine = 8 << 20;

// ripgrep prints one event per line and a search with many matches prints many of them, so an
// event is read from its raw text: each object on the way is split once, and only the members
// used are decoded (no value tree, one allocation per level).
using Members = std::vector<json::RawMember>;

// The raw value of the member named key (the last one, as a decoder keeps), or null.
const std::string_view* member(const Members& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->raw;
  }
  return nullptr;
}

// The members of an object value (part of a validated event); none for any other value.
Members objectAt(const std::string_view* raw) {
  if (raw == nullptr || !raw->starts_with('{')) return {};
  return json::SplitValidObject(*raw);
}

// The decoded string at key, or nothing when absent or not a string.
std::optional<std::string> stringAt(const Members& members, std::string_view key) {
  const std::string_view* raw = member(members, key);
  if (raw == nullptr || !raw->starts_with('"')) return std::nullopt;
  auto text = json::DecodeString(*raw);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A number that a decoder holds as a 64-bit signed integer.
std::optional<std::int64_t> int64At(const Members& members, std::string_view key) {
  const std::string_view* raw = member(members, key);
  if (raw == nullptr) return std::nullopt;
  std::int64_t n;
  const char* last = raw->data() + raw->size();
  auto r = std::from_chars(raw->data(), last, n);
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return n;
}

struct PathMatches {
  std::string lines;  // "path:n:text" lines joined with \n
  bool binary = false;
};

}  // namespace

std::string BinaryNote(const std::vector<std::string>& paths) {
  std::string out = fmt::format(
      "[skipped {} binary file(s) — contents are not text and cannot be searched]", paths.size());
  for (size_t i = 0; i < paths.size() && i < 10; ++i) {
    out += "\n- ";
    out += paths[i];
  }
  if (paths.size() > 10) out += fmt::format("\n- …and {} more", paths.size() - 10);
  return out;
}

struct RipgrepDecoder::State {
  std::vector<std::string> order;
  std::map<std::string, PathMatches, std::less<>> by_path;
  PathMatches* last = nullptr;  // the entry of last_path
  std::string last_path;
  std::size_t settled = 0;
};

RipgrepDecoder::RipgrepDecoder() : state_(std::make_unique<State>()) {}
RipgrepDecoder::~RipgrepDecoder() = default;

void RipgrepDecoder::Feed(std::string_view piece) {
  while (!stopped_ && !piece.empty()) {
    const size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      if (partial_.size() + piece.size() > kMaxLine) {
        stopped_ = true;  // an over-long line ends the decoding
        partial_.clear();
        partial_.shrink_to_fit();
        return;
      }
      partial_.append(piece);
      return;
    }
    if (partial_.empty()) {
      if (nl > kMaxLine) {
        stopped_ = true;
        return;
      }
      decodeLine(piece.substr(0, nl));
    } else {
      if (partial_.size() + nl > kMaxLine) {
        stopped_ = true;
        partial_.clear();
        partial_.shrink_to_fit();
        return;
      }
      partial_.append(piece.substr(0, nl));
      decodeLine(partial_);
      partial_.clear();
    }
    piece.remove_prefix(nl + 1);
  }
}

void RipgrepDecoder::decodeLine(std::string_view line) {
  State& st = *state_;
  // Any line a decoder refuses (or that is not an object) is passed over.
  auto ev = json::ScanRecord(line, "event");
  if (!ev) return;
  const Members data = objectAt(member(*ev, "data"));
  const auto path_text = stringAt(objectAt(member(data, "path")), "text");
  if (!path_text || path_text->empty()) return;
  const std::string& path = *path_text;
  // ripgrep prints a file's events together: most events find the path of the one before.
  if (st.last == nullptr || path != st.last_path) {
    auto [it, inserted] = st.by_path.try_emplace(path);
    if (inserted) st.order.push_back(path);
    st.last = &it->second;
    st.last_path = path;
  }
  PathMatches& pm = *st.last;

  const auto type = stringAt(*ev, "type");
  const std::string_view* binary_offset = member(data, "binary_offset");
  const bool has_binary_offset = binary_offset != nullptr && *binary_offset != "null";
  if (type == "end") {
    if (has_binary_offset) pm.binary = true;
    if (!pm.binary && !pm.lines.empty()) st.settled += pm.lines.size() + 1;
    return;
  }
  if (type != "match") return;

  const std::int64_t line_no = int64At(data, "line_number").value_or(0);
  std::string text;
  const Members lines = objectAt(member(data, "lines"));
  if (auto t = stringAt(lines, "text")) {
    text = std::move(*t);
  } else if (auto b = stringAt(lines, "bytes")) {
    auto decoded = Base64Decode(*b);
    if (!decoded || LooksBinary(*decoded)) {
      pm.binary = true;
      return;
    }
    text = std::move(*decoded);
    if (has_binary_offset) {
      if (!text.empty() && text.back() == '\n') text.pop_back();
      text += " …(line truncated at a binary byte)";
    }
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!pm.lines.empty()) pm.lines += '\n';
  fmt::format_to(std::back_inserter(pm.lines), "{}:{}:{}", path, line_no, text);
}

std::size_t RipgrepDecoder::SettledBytes() const { return state_->settled; }

std::string RipgrepDecoder::Finish() {
  if (!stopped_ && !partial_.empty()) decodeLine(partial_);
  partial_.clear();
  State& st = *state_;
  std::string out;
  std::vector<std::string> binaries;
  for (const auto& path : st.order) {
    const PathMatches& pm = st.by_path[path];
    if (pm.binary) {
      binaries.push_back(path);
      continue;
    }
    if (pm.lines.empty()) continue;
    if (!out.empty()) out += '\n';
    out += pm.lines;
  }
  if (!binaries.empty()) {
    if (!out.empty()) out += '\n';
    out += BinaryNote(binaries);
  }
  return out;
}

std::string DecodeRipgrepJson(std::string_view output) {
  RipgrepDecoder decoder;
  decoder.Feed(output);
  return decoder.Finish();
}

}  // namespace orvel::tools
