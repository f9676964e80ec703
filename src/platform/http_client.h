// Outgoing HTTP(S) on libcurl: one blocking exchange per call, for the API client, the URL
// check, tunnel forwarding, skill import and update downloads. Run it on the executor, never
// on an I/O thread.
//
// What every exchange does, whatever the caller asks:
// - no proxy from the environment (a proxy would be the address that gets checked, and the
//   API key would travel through it);
// - http and https only; redirects are never followed (a caller that wants them reads
//   "Location" and validates each hop itself, so a credential header never goes to another
//   host by accident);
// - no compression is asked for, so the body and its Content-Length/Content-Encoding headers
//   are what the server sent;
// - no "Expect: 100-continue" for large bodies;
// - certificates and host names are verified for https.
// Thread safety: HttpFetch may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "platform/socket.h"

namespace orvel::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Called with the address (after name resolution) before every connection the exchange opens; an
// error refuses it and becomes the exchange's error, and the server sees no connection at all.
using AddressCheck = std::function<Status(const PeerAddress&)>;

enum class BodyLimit {
  kFail,      // a longer body fails the exchange: "response body exceeds N bytes"
  kTruncate,  // keep the first max_body bytes, set HttpResponse::truncated, stop reading
};

struct HttpRequest {
  std::string method = "GET";  // "HEAD" reads no body
  std::string url;
  std::vector<HttpHeader> headers;
  // Sent with a matching Content-Length when non-empty, or for POST, PUT and PATCH.
  std::string body;
  // The whole exchange: connecting, sending, the response head and the body.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::size_t max_body = 16 * 1024 * 1024;
  BodyLimit on_limit = BodyLimit::kFail;
  AddressCheck check_address;  // none: every address is allowed
  // PEM file of the certificate authorities to trust instead of the system's (tests).
  std::string ca_file;
  // Called on the calling thread while the exchange runs, often, with the body bytes received
  // so far and the length the server announced (0 when it announced none).
  std::function<void(std::int64_t received, std::int64_t total)> on_progress;
};

struct HttpResponse {
  int status = 0;
  // Of the response, in the order received, names as the server wrote them.
  std::vector<HttpHeader> headers;
  std::string body;
  bool truncated = false;
  // From the start of the exchange to the arrival of the response head.
  std::chrono::milliseconds head_time{0};

  // The first value of the field, matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

// Errors read like "Get \"URL\": <cause>": the cause is the refusal of check_address, the time
// limit ("timed out after 30s"), the context's error when it ended the exchange, or the
// transport's own text (connection refused, certificate problems, ...).
Result<HttpResponse> HttpFetch(const HttpRequest& request,
                               const Context& ctx = Context::Background());

}  // namespace orvel::platform
