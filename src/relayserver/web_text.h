// Small text codecs of the browser pages: query and form decoding, cookies, HTML escaping and
// URL query encoding.
// Thread safety: free functions without shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::relayserver {

// The decoded value of a member of an application/x-www-form-urlencoded text (a query or a
// form body): "+" is a space and %XX a byte. Absent when the member is missing or its
// escapes are broken; the first occurrence wins.
std::optional<std::string> FormValue(std::string_view encoded, std::string_view name);

// The value of a cookie in a Cookie header; empty when absent.
std::string_view CookieValue(std::string_view header, std::string_view name);

// Text safe inside HTML element content and double-quoted attribute values.
std::string HtmlEscape(std::string_view text);

// Text safe as a URL query value: everything but unreserved characters percent-encoded.
std::string QueryEscape(std::string_view text);

}  // namespace orvel::relayserver
