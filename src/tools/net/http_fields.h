// HTTP field helpers shared by the network tools: canonical field names, the field map the
// tools answer with, and the token test that keeps caller-given names and methods from
// smuggling extra lines into a request.
// Thread safety: pure functions.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/http_client.h"

namespace orvel::tools {

// "content-type" -> "Content-Type": the first letter and each letter after "-" upper case, the
// rest lower case. A name holding anything but token characters comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// An HTTP token (RFC 9110): one or more of the visible ASCII characters except separators.
bool IsHttpToken(std::string_view s);

// The response's fields by canonical name, several values of one name joined with ", " in the
// order received.
boost::json::object HeaderObject(const std::vector<platform::HttpHeader>& headers);

// Fails with "invalid url: %w" when the text is not a URL reference, and with "only http and
// https URLs are allowed" for any other scheme (or none).
Status CheckWebUrl(std::string_view url);

}  // namespace orvel::tools
