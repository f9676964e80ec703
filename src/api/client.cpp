#include "api/client.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json.h"
#include "platform/http_client.h"

namespace orvel::api {
namespace {

namespace bj = boost::json;

}  // namespace

Client::Client(std::string base_url, std::string api_key)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)) {}

Result<std::string> Client::send(std::string_view method, std::string_view path,
                                 std::string body) const {
  platform::HttpRequest req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  if (!api_key_.empty()) req.headers.push_back({"X-API-Key", api_key_});
  if (method == "POST") req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  auto res = platform::HttpFetch(req);
  if (!res) return Fail(res.error());
  if (res->status >= 400) {
    Error e = Errorf("API error {}: {}", res->status, res->body);
    if (res->status == 404) e = std::move(e).WithKind(kNotFound);
    return Fail(std::move(e));
  }
  return std::move(res->body);
}

Result<bj::value> Client::Get(std::string_view path) const {
  auto body = send("GET", path, "");
  if (!body) return Fail(body.error());
  return json::Parse(*body);
}

Result<bj::value> Client::Post(std::string_view path, const bj::value& body) const {
  auto answer = send("POST", path, json::Write(body));
  if (!answer) return Fail(answer.error());
  return json::Parse(*answer);
}

Status Client::Delete(std::string_view path) const {
  auto answer = send("DELETE", path, "");
  if (!answer) return Fail(answer.error());
  return Ok();
}

Result<std::vector<RemoteRecord>> DecodeRemotes(const bj::value& v) {
  if (!v.is_array()) {
    return Failf("json: cannot unmarshal {} into remote list", json::KindName(v));
  }
  std::vector<RemoteRecord> out;
  for (const bj::value& item : v.get_array()) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) {
      return Failf("json: cannot unmarshal {} into remote record", json::KindName(item));
    }
    json::FieldReader r(item.get_object());
    RemoteRecord rec;
    std::string last_seen;
    if (auto st = r.String("id", rec.id); !st) return Fail(st.error());
    if (auto st = r.String("name", rec.name); !st) return Fail(st.error());
    if (auto st = r.String("type", rec.type); !st) return Fail(st.error());
    if (auto st = r.String("status", rec.status); !st) return Fail(st.error());
    if (auto st = r.StringList("capabilities", rec.capabilities); !st) return Fail(st.error());
    if (auto st = r.String("lastSeenAt", last_seen); !st) return Fail(st.error());
    if (const bj::value* seen = r.Find("lastSeenAt"); seen && !seen->is_null()) {
      rec.last_seen_at = std::move(last_seen);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

Result<std::vector<RemoteRecord>> Client::ListRemotes() const {
  auto v = Get("/remotes");
  if (!v) return Fail(v.error());
  return DecodeRemotes(*v);
}

Result<RegisterResult> Client::RegisterRemote(std::string_view name) const {
  bj::object body;
  body["name"] = name;
  auto v = Post("/remotes", body);
  if (!v) return Fail(v.error());
  if (!v->is_object()) {
    return Failf("json: cannot unmarshal {} into registration", json::KindName(*v));
  }
  json::FieldReader r(v->get_object());
  RegisterResult out;
  if (auto st = r.String("id", out.id); !st) return Fail(st.error());
  if (auto st = r.String("name", out.name); !st) return Fail(st.error());
  if (auto st = r.String("secret", out.secret); !st) return Fail(st.error());
  return out;
}

Status Client::DeleteRemote(std::string_view id) const {
  return Delete("/remotes/" + std::string(id));
}

}  // namespace orvel::api
