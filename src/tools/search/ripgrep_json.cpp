// Decoding of ripgrep's JSON event stream into the grep result text.
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <map>

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"
#include "tools/search/grep.h"

namespace orvel::tools {
namespace {

constexpr size_t kMaxLine = 8 << 20;

const boost::json::value* at(const boost::json::value& v, std::initializer_list<const char*> keys) {
  const boost::json::value* cur = &v;
  for (const char* k : keys) {
    const auto* obj = cur->if_object();
    if (obj == nullptr) return nullptr;
    cur = obj->if_contains(k);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

const boost::json::string* stringAt(const boost::json::value& v,
                                    std::initializer_list<const char*> keys) {
  const auto* p = at(v, keys);
  return p ? p->if_string() : nullptr;
}

struct PathMatches {
  std::vector<std::string> lines;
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
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? output.size() : nl;
    if (end - pos > kMaxLine) break;  // an over-long line ends the decoding
    const std::string_view line = output.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? output.size() : nl + 1;

    auto ev = json::Parse(line);
    if (!ev) continue;
    const auto* path_text = stringAt(*ev, {"data", "path", "text"});
    if (path_text == nullptr || path_text->empty()) continue;
    const std::string path(*path_text);
    auto [it, inserted] = by_path.try_emplace(path);
    if (inserted) order.push_back(path);
    PathMatches& pm = it->second;

    const auto* type = stringAt(*ev, {"type"});
    const bool has_binary_offset = at(*ev, {"data", "binary_offset"}) != nullptr &&
                                   !at(*ev, {"data", "binary_offset"})->is_null();
    if (type != nullptr && *type == "end") {
      if (has_binary_offset) pm.binary = true;
      continue;
    }
    if (type == nullptr || *type != "match") continue;

    std::int64_t line_no = 0;
    if (const auto* n = at(*ev, {"data", "line_number"}); n && n->is_int64()) {
      line_no = n->get_int64();
    }
    std::string text;
    if (const auto* t = stringAt(*ev, {"data", "lines", "text"})) {
      text = std::string(*t);
    } else if (const auto* b = stringAt(*ev, {"data", "lines", "bytes"})) {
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
    pm.lines.push_back(fmt::format("{}:{}:{}", path, line_no, text));
  }

  std::string out;
  std::vector<std::string> binaries;
  for (const auto& path : order) {
    const PathMatches& pm = by_path[path];
    if (pm.binary) {
      binaries.push_back(path);
      continue;
    }
    for (const auto& l : pm.lines) {
      if (!out.empty()) out += '\n';
      out += l;
    }
  }
  if (!binaries.empty()) {
    if (!out.empty()) out += '\n';
    out += BinaryNote(binaries);
  }
  return out;
}

}  // namespace orvel::tools
