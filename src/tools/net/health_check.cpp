#include "tools/net/health_check.h"

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include "core/json.h"
#include "core/strip.h"
#include "platform/http_client.h"
#include "tools/net/http_fields.h"

namespace orvel::tools {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kBlockedText = "requests to private/internal addresses are not allowed";

struct Range {
  std::array<std::uint8_t, 16> prefix;
  int bits;
};

constexpr Range kV4Ranges[] = {
    {{0}, 8}, {{127}, 8}, {{10}, 8}, {{172, 16}, 12}, {{192, 168}, 16}, {{169, 254}, 16},
};
constexpr Range kV6Ranges[] = {
    {{}, 128},  // the unspecified address
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
    {{0xfc}, 7},
    {{0xfe, 0x80}, 10},
};

bool inRange(const std::uint8_t* bytes, const Range& r) {
  for (int bit = 0; bit < r.bits; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((bytes[bit / 8] & mask) != (r.prefix[bit / 8] & mask)) return false;
  }
  return true;
}

bool blockedV4(const std::uint8_t* bytes) {
  return std::any_of(std::begin(kV4Ranges), std::end(kV4Ranges),
                     [&](const Range& r) { return inRange(bytes, r); });
}

bool blockedV6(const std::array<std::uint8_t, 16>& bytes) {
  constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), bytes.begin())) {
    return blockedV4(bytes.data() + 12);
  }
  return std::any_of(std::begin(kV6Ranges), std::end(kV6Ranges),
                     [&](const Range& r) { return inRange(bytes.data(), r); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A hop's error in the client's own form, so every failure reads "Get "URL": cause".
Error hopError(std::string_view url, std::string_view cause) {
  return Error(fmt::format("Get \"{}\": {}", url, cause));
}

Status refusePrivate(const platform::PeerAddress& address) {
  if (!IsBlockedAddress(address)) return Ok();
  return Failf("dial tcp {}: {}", address.ToString(), kBlockedText);
}

// The absolute address a Location field points to, seen from the URL that answered.
Result<std::string> redirectTarget(const std::string& from, const std::string& location) {
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return Failf("invalid redirect location \"{}\"", location);
  boost::urls::url target;
  if (auto r = boost::urls::resolve(*base, *ref, target); !r) {
    return Failf("invalid redirect location \"{}\"", location);
  }
  target.remove_fragment();
  return std::string(target.buffer());
}

std::string secondsText(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

}  // namespace

std::chrono::seconds HealthCheckTimeout(std::int64_t requested_seconds) {
  if (requested_seconds <= 0) return kDefaultHealthCheckTimeout;
  if (requested_seconds > kMaxHealthCheckTimeout.count()) return kMaxHealthCheckTimeout;
  return std::chrono::seconds(requested_seconds);
}

bool IsBlockedAddress(const platform::PeerAddress& address) {
  return address.ipv6 ? blockedV6(address.bytes) : blockedV4(address.bytes.data());
}

bool IsBlockedHost(std::string_view host) {
  const std::string name = lower(host);
  if (name == "localhost" || name == "metadata.google.internal") return true;
  platform::PeerAddress address;
  if (auto v4 = boost::urls::parse_ipv4_address(name)) {
    const auto bytes = v4->to_bytes();
    std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
    return IsBlockedAddress(address);
  }
  if (auto v6 = boost::urls::parse_ipv6_address(name)) {
    address.ipv6 = true;
    const auto bytes = v6->to_bytes();
    std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
    return IsBlockedAddress(address);
  }
  return false;
}

Status ValidateUrl(std::string_view url) {
  if (auto st = CheckWebUrl(url); !st) return st;
  auto parsed = boost::urls::parse_uri_reference(url);
  const std::string host = parsed->host_address();
  if (host.empty()) return Failf("url must have a host");
  if (IsBlockedHost(host)) return Fail(Error(std::string(kBlockedText)));
  return Ok();
}

Result<std::string> HealthCheckExecutor::Execute(const Context& ctx, std::string_view raw_args) {
  std::string url;
  std::int64_t timeout = 0;
  auto args = ParseArgs(raw_args, "HealthCheckArgs");
  if (!args) return Fail(Wrap("parse args", args.error()));
  const json::FieldReader reader(*args);
  for (auto st : {reader.String("url", url), reader.Int64("timeout", timeout)}) {
    if (!st) return Fail(Wrap("parse args", st.error()));
  }
  if (url.empty()) return Failf("url is required");
  if (auto st = ValidateUrl(url); !st) return Fail(st.error());

  const std::chrono::seconds limit = HealthCheckTimeout(timeout);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + limit;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    const Clock::time_point sent = Clock::now();
    const auto left = std::chrono::ceil<milliseconds>(deadline - sent);
    if (left.count() <= 0) {
      return Fail(
          Wrap("request failed", hopError(current, "timed out after " + secondsText(limit))));
    }
    platform::HttpRequest request;
    request.url = current;
    request.headers = {{"User-Agent", "orvel-health-check"}};
    request.timeout = left;
    request.max_body = kHealthCheckPreviewBytes;
    request.on_limit = platform::BodyLimit::kTruncate;
    request.check_address = refusePrivate;
    auto response = platform::HttpFetch(request, ctx);
    if (!response) return Fail(Wrap("request failed", response.error()));

    const std::string location = response->Header("Location");
    if (isRedirect(response->status) && !location.empty()) {
      auto next = redirectTarget(current, location);
      if (!next) return Fail(Wrap("request failed", hopError(current, next.error().message())));
      if (redirects == kMaxHealthCheckRedirects) {
        return Fail(Wrap("request failed", hopError(*next, "stopped after 10 redirects")));
      }
      if (auto st = ValidateUrl(*next); !st) {
        return Fail(Wrap("request failed", hopError(*next, st.error().message())));
      }
      current = std::move(*next);
      continue;
    }

    const auto response_time =
        std::chrono::duration_cast<milliseconds>(sent - start) + response->head_time;
    boost::json::object result;
    result["bodyPreview"] = StripBinaryBytes(response->body);
    result["headers"] = HeaderObject(response->headers);
    result["responseTime"] = static_cast<std::int64_t>(response_time.count());
    result["statusCode"] = response->status;
    return TextResult(json::Write(result, {.sort_keys = true}));
  }
}

}  // namespace orvel::tools
