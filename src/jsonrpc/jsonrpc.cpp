#include "jsonrpc/jsonrpc.h"

#include <fmt/format.h>

#include <utility>

#include "core/json.h"

namespace orvel::jsonrpc {
namespace {

Result<std::string> DecodeString(std::string_view raw, std::string_view field) {
  auto v = json::Parse(raw);
  if (!v) return Fail(v.error());
  if (v->is_null()) return std::string();
  if (!v->is_string()) {
    return Failf("json: cannot unmarshal {} into field {} of type string", json::KindName(*v),
                 field);
  }
  return std::string(v->get_string());
}

Status AppendRaw(std::string& out, std::string_view raw) { return json::AppendCompact(out, raw); }

}  // namespace

std::string UnknownToolsMethod(std::string_view method) {
  return fmt::format("unknown tools method: {}", method);
}
std::string UnknownSshMethod(std::string_view method) {
  return fmt::format("unknown ssh method: {}", method);
}
std::string UnknownTunnelMethod(std::string_view method) {
  return fmt::format("unknown tunnel method: {}", method);
}
std::string InvalidParams(std::string_view cause) {
  return fmt::format("invalid params: {}", cause);
}

Result<JsonRpcRequest> DecodeRequest(std::string_view frame) {
  auto members = json::ScanObject(frame);
  if (!members) return Fail(members.error());
  JsonRpcRequest req;
  req.jsonrpc.clear();
  for (const auto& m : *members) {
    if (m.key == "jsonrpc") {
      auto s = DecodeString(m.raw, "jsonrpc");
      if (!s) return Fail(s.error());
      req.jsonrpc = std::move(*s);
    } else if (m.key == "id") {
      req.id = m.raw == "null" ? std::string() : std::string(m.raw);
    } else if (m.key == "method") {
      auto s = DecodeString(m.raw, "method");
      if (!s) return Fail(s.error());
      req.method = std::move(*s);
    } else if (m.key == "params") {
      req.params = std::string(m.raw);
    }
  }
  return req;
}

Result<JsonRpcResponse> DecodeResponse(std::string_view frame) {
  auto members = json::ScanObject(frame);
  if (!members) return Fail(members.error());
  JsonRpcResponse resp;
  resp.jsonrpc.clear();
  for (const auto& m : *members) {
    if (m.key == "jsonrpc") {
      auto s = DecodeString(m.raw, "jsonrpc");
      if (!s) return Fail(s.error());
      resp.jsonrpc = std::move(*s);
    } else if (m.key == "id") {
      resp.id = std::string(m.raw);
    } else if (m.key == "result") {
      resp.result = std::string(m.raw);
    } else if (m.key == "error") {
      if (m.raw == "null") continue;
      auto obj = json::ParseObject(m.raw, "JsonRpcError");
      if (!obj) return Fail(obj.error());
      JsonRpcError err;
      json::FieldReader r(*obj);
      if (auto st = r.Int64("code", err.code); !st) return Fail(st.error());
      if (auto st = r.String("message", err.message); !st) return Fail(st.error());
      resp.error = std::move(err);
    }
  }
  return resp;
}

Result<std::string> EncodeRequest(const JsonRpcRequest& request) {
  std::string out;
  out.reserve(request.params.size() + request.id.size() + request.method.size() + 64);
  out += "{\"jsonrpc\":";
  json::AppendString(out, request.jsonrpc);
  if (!request.id.empty()) {
    out += ",\"id\":";
    if (auto st = AppendRaw(out, request.id); !st) return Fail(st.error());
  }
  out += ",\"method\":";
  json::AppendString(out, request.method);
  if (!request.params.empty()) {
    out += ",\"params\":";
    if (auto st = AppendRaw(out, request.params); !st) return Fail(st.error());
  }
  out += '}';
  return out;
}

Result<std::string> EncodeResponse(const JsonRpcResponse& response) {
  std::string out;
  out.reserve(response.result.size() + response.id.size() + 64);  // one allocation for a big result
  out += "{\"jsonrpc\":";
  json::AppendString(out, response.jsonrpc);
  out += ",\"id\":";
  if (auto st = AppendRaw(out, response.id.empty() ? "null" : response.id); !st) {
    return Fail(st.error());
  }
  if (!response.result.empty()) {
    out += ",\"result\":";
    if (response.result_compact) {
      out += response.result;
    } else if (auto st = AppendRaw(out, response.result); !st) {
      return Fail(st.error());
    }
  }
  if (response.error) {
    out += fmt::format(",\"error\":{{\"code\":{},\"message\":", response.error->code);
    json::AppendString(out, response.error->message);
    out += '}';
  }
  out += '}';
  return out;
}

Result<std::string> EncodeResponse(JsonRpcResponse&& response) {
  if (!response.result_compact || response.result.empty() || response.error) {
    return EncodeResponse(std::as_const(response));
  }
  std::string head = "{\"jsonrpc\":";
  json::AppendString(head, response.jsonrpc);
  head += ",\"id\":";
  if (auto st = AppendRaw(head, response.id.empty() ? "null" : response.id); !st) {
    return Fail(st.error());
  }
  head += ",\"result\":";
  std::string out = std::move(response.result);
  // Within the buffer's spare room (a text result keeps some) this moves bytes, not pages.
  out.reserve(out.size() + head.size() + 1);
  out.insert(0, head);
  out += '}';
  return out;
}

JsonRpcResponse ResultResponse(const JsonRpcRequest& request, std::string raw_result) {
  JsonRpcResponse r;
  r.id = request.id.empty() ? "null" : request.id;
  r.result = std::move(raw_result);
  return r;
}

JsonRpcResponse ErrorResponse(const JsonRpcRequest& request, std::int64_t code,
                              std::string message) {
  JsonRpcResponse r;
  r.id = request.id.empty() ? "null" : request.id;
  r.error = JsonRpcError{code, std::move(message)};
  return r;
}

JsonRpcResponse ParseErrorResponse() {
  JsonRpcResponse r;
  r.error = JsonRpcError{kParseError, std::string(kParseErrorMessage)};
  return r;
}

}  // namespace orvel::jsonrpc
