// Plain HTTP request and response records shared by the endpoint handlers and the server, so
// the handlers stay free of the network library.
// Thread safety: plain values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::relayserver {

struct HttpRequest {
  std::string method;                                        // upper case, e.g. "GET"
  std::string path;                                          // without the query
  std::string query;                                         // without the "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first value of a header (name in lower case); empty when absent.
  std::string_view Header(std::string_view lower_name) const {
    for (const auto& [k, v] : headers) {
      if (k == lower_name) return v;
    }
    return {};
  }
  bool HasHeader(std::string_view lower_name) const {
    for (const auto& h : headers) {
      if (h.first == lower_name) return true;
    }
    return false;
  }
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is this file's content, which the server streams instead of `body`.
  std::string file;

  static HttpResponse Text(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(body);
    return r;
  }
  static HttpResponse Json(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

// Every refused credential gets exactly this answer, whichever part was wrong.
inline HttpResponse Unauthorized() {
  HttpResponse r = HttpResponse::Text(401, "unauthorized");
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

}  // namespace orvel::relayserver
