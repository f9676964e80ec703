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

std::string DecodeRipgrepJson(std::string_view output) {
  std::vector<std::string> order;
  std::map<std::string, PathMatches, std::less<>> by_path;
  PathMatches* last = nullptr;  // the entry of last_path
  std::string last_path;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? output.size() : nl;
    if (end - pos > kMaxLine) break;  // an over-long line ends the decoding
    const std::string_view line = output.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? output.size() : nl + 1;

    // Any line a decoder refuses (or that is not an object) is passed over.
    auto ev = json::ScanRecord(line, "event");
    if (!ev) continue;
    const Members data = objectAt(member(*ev, "data"));
    const auto path_text = stringAt(objectAt(member(data, "path")), "text");
    if (!path_text || path_text->empty()) continue;
    const std::string& path = *path_text;
    // ripgrep prints a file's events together: most events find the path of the one before.
    if (last == nullptr || path != last_path) {
      auto [it, inserted] = by_path.try_emplace(path);
      if (inserted) order.push_back(path);
      last = &it->second;
      last_path = path;
    }
    PathMatches& pm = *last;

    const auto type = stringAt(*ev, "type");
    const std::string_view* binary_offset = member(data, "binary_offset");
    const bool has_binary_offset = binary_offset != nullptr && *binary_offset != "null";
    if (type == "end") {
      if (has_binary_offset) pm.binary = true;
      continue;
    }
    if (type != "match") continue;

    const std::int64_t line_no = int64At(data, "line_number").value_or(0);
    std::string text;
    const Members lines = objectAt(member(data, "lines"));
    if (auto t = stringAt(lines, "text")) {
      text = std::move(*t);
    } else if (auto b = stringAt(lines, "bytes")) {
      auto decoded = Base64Decode(*b);
      if (!decoded || LooksBinary(*decoded)) {
        pm.binary = true;
        continue;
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

  std::string out;
  std::vector<std::string> binaries;
  for (const auto& path : order) {
    const PathMatches& pm = by_path[path];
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

}  // namespace orvel::tools
