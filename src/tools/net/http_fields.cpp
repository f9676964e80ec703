#include "tools/net/http_fields.h"

#include <boost/json/string.hpp>
#include <boost/url/parse.hpp>

#include <cctype>
#include <map>

namespace orvel::tools {

bool IsHttpToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsHttpToken(name)) return std::string(name);
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return key;
}

boost::json::object HeaderObject(const std::vector<platform::HttpHeader>& headers) {
  std::map<std::string, std::vector<std::string>> by_name;
  for (const auto& h : headers) by_name[CanonicalHeaderKey(h.name)].push_back(h.value);
  boost::json::object out;
  for (const auto& [name, values] : by_name) {
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) joined += (i ? ", " : "") + values[i];
    out[name] = joined;
  }
  return out;
}

Status CheckWebUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Fail(Wrap("invalid url", Error(parsed.error().message())));
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return Failf("only http and https URLs are allowed");
  return Ok();
}

}  // namespace orvel::tools
