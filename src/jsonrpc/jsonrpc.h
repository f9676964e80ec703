// JSON-RPC 2.0 records used on the relay link and the browser extension link.
//
// Ids, params and results travel as raw JSON text: they are never reinterpreted, so an id
// (number, string, object, ...) is echoed exactly as the peer sent it, and params reach the
// handler that decodes them. Raw members are written compact.
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"

namespace orvel::jsonrpc {

// Error codes.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kServerError = -32000;

// Fixed messages.
inline constexpr std::string_view kParseErrorMessage = "Parse error";
inline constexpr std::string_view kInvalidMethod = "invalid method";
inline constexpr std::string_view kUnknownNamespace = "unknown namespace";
inline constexpr std::string_view kUnknownSystemMethod = "unknown system method";
inline constexpr std::string_view kInvalidParamsMessage = "invalid params";
inline constexpr std::string_view kSessionIdRequired = "sessionId is required";
inline constexpr std::string_view kHandlerPanicked = "internal error: handler panicked";
inline constexpr std::string_view kTerminalNotImplemented =
    "terminal transport not yet implemented";
// The close reason of a remote's relay link that a newer link of the same remote replaced.
inline constexpr std::string_view kLinkReplaced = "remote link was replaced";

// Messages with the method or the decoder's text filled in.
std::string UnknownToolsMethod(std::string_view method);   // "unknown tools method: %s"
std::string UnknownSshMethod(std::string_view method);     // "unknown ssh method: %s"
std::string UnknownTunnelMethod(std::string_view method);  // "unknown tunnel method: %s"
std::string InvalidParams(std::string_view cause);         // "invalid params: %v"

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
};

struct JsonRpcRequest {
  std::string jsonrpc = "2.0";  // not checked on input
  std::string id;               // raw JSON; empty when absent (a notification)
  std::string method;
  std::string params;  // raw JSON; empty when absent, "null" when null

  bool IsNotification() const { return id.empty(); }
};

struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::string id = "null";  // raw JSON; null when the request carried none
  std::string result;       // raw JSON; empty when absent
  std::optional<JsonRpcError> error;
  // Set by a producer that has checked `result` to be valid, compact JSON: it is then written
  // as it is, which spares a large result (a whole file) a second pass.
  bool result_compact = false;
};

// Decodes one frame. Fails when the text is not JSON, not an object, or when "jsonrpc" or
// "method" is not a string. An "id" of null counts as absent.
Result<JsonRpcRequest> DecodeRequest(std::string_view frame);
Result<JsonRpcResponse> DecodeResponse(std::string_view frame);

// Members in declared order; raw members compact. Fails when a raw member is not valid JSON.
Result<std::string> EncodeRequest(const JsonRpcRequest& request);
Result<std::string> EncodeResponse(const JsonRpcResponse& response);
// The same, taking the result's buffer over when it is compact: a large result (a whole file)
// becomes the frame in place instead of being copied into a fresh one.
Result<std::string> EncodeResponse(JsonRpcResponse&& response);

JsonRpcResponse ResultResponse(const JsonRpcRequest& request, std::string raw_result);
JsonRpcResponse ErrorResponse(const JsonRpcRequest& request, std::int64_t code,
                              std::string message);
// The answer to a frame that does not decode: id null, -32700 "Parse error".
JsonRpcResponse ParseErrorResponse();

// The relay client's single entry point (the router): a response to send, or nothing.
using MessageHandler =
    std::function<std::optional<JsonRpcResponse>(const Context&, const JsonRpcRequest&)>;

}  // namespace orvel::jsonrpc
