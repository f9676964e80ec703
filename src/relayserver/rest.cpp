#include "relayserver/rest.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>

#include "core/json.h"
#include "relayserver/crypto.h"

namespace orvel::relayserver {
namespace {

namespace bj = boost::json;

HttpResponse internalError() { return HttpResponse::Text(500, "internal error"); }

HttpResponse notAllowed(std::string_view allow) {
  HttpResponse r = HttpResponse::Text(405, "method not allowed");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

// One collection of the account: GET lists and POST adds at base, DELETE removes at
// base/<id>. Absent when the path is not the collection's.
template <class List, class Add, class Remove>
std::optional<HttpResponse> collection(const HttpRequest& req, std::string_view path,
                                       std::string_view base, List list, Add add, Remove remove) {
  if (!path.starts_with(base)) return std::nullopt;
  std::string_view rest = path.substr(base.size());
  if (rest.empty() || rest == "/") {
    if (req.method == "GET") return list();
    if (req.method == "POST") return add();
    return notAllowed("GET, POST");
  }
  if (!rest.starts_with("/")) return std::nullopt;
  std::string_view id = rest.substr(1);
  if (id.find('/') != std::string_view::npos) return HttpResponse::Text(404, "not found");
  if (req.method == "DELETE") return remove(id);
  return notAllowed("DELETE");
}

}  // namespace

HttpResponse RestApi::Handle(const HttpRequest& req, std::string_view path) {
  std::string_view key = req.Header("x-api-key");
  if (key.empty()) key = BearerToken(req.Header("authorization"));
  auto account = store_.AccountForKey(key);
  if (!account) {
    log_->Error("api key lookup failed", {{"error", account.error()}});
    return internalError();
  }
  if (!*account) return Unauthorized();

  const Account& who = **account;
  if (auto r = collection(
          req, path, "/remotes", [&] { return list(who); }, [&] { return create(who, req); },
          [&](std::string_view id) { return remove(who, id); })) {
    return std::move(*r);
  }
  if (auto r = collection(
          req, path, "/keys", [&] { return listKeys(who); }, [&] { return createKey(who, req); },
          [&](std::string_view id) { return revokeKey(who, id); })) {
    return std::move(*r);
  }
  return HttpResponse::Text(404, "not found");
}

HttpResponse RestApi::listKeys(const Account& account) {
  auto keys = store_.ListApiKeys(account.id);
  if (!keys) {
    log_->Error("list api keys failed", {{"error", keys.error()}});
    return internalError();
  }
  bj::array out;
  for (const auto& k : *keys) {
    out.emplace_back(bj::object{{"id", k.id},
                                {"label", k.label},
                                {"createdAt", k.created_at},
                                {"fromSetting", k.from_setting}});
  }
  return HttpResponse::Json(200, json::Write(out));
}

HttpResponse RestApi::createKey(const Account& account, const HttpRequest& req) {
  std::string label;
  if (!req.body.empty()) {
    auto body = json::ParseObject(req.body, "key");
    if (!body) return HttpResponse::Text(400, "invalid json: " + body.error().message());
    if (auto st = json::FieldReader(*body).String("label", label); !st) {
      return HttpResponse::Text(400, "invalid json: " + st.error().message());
    }
  }
  if (label.size() > kMaxRemoteName) {
    return HttpResponse::Text(400, fmt::format("label is longer than {} bytes", kMaxRemoteName));
  }
  auto key = store_.CreateApiKey(account.id, label);
  if (!key) {
    log_->Error("create api key failed", {{"error", key.error()}});
    return internalError();
  }
  log_->Info("api key created", {{"keyId", ApiKeyId(*key)}});
  // The key is shown here once; the relay keeps only its digest.
  return HttpResponse::Json(
      201, json::Write(bj::object{{"id", ApiKeyId(*key)}, {"label", label}, {"key", *key}}));
}

HttpResponse RestApi::revokeKey(const Account& account, std::string_view id) {
  auto revoked = store_.RevokeApiKey(account.id, id);
  if (!revoked) {
    log_->Error("revoke api key failed", {{"error", revoked.error()}});
    return internalError();
  }
  if (!*revoked) return HttpResponse::Text(404, "key not found");
  log_->Info("api key revoked", {{"keyId", std::string(id)}});
  HttpResponse r;
  r.status = 204;
  r.content_type.clear();
  return r;
}

HttpResponse RestApi::list(const Account& account) {
  auto remotes = store_.ListRemotes(account.id);
  if (!remotes) {
    log_->Error("list remotes failed", {{"error", remotes.error()}});
    return internalError();
  }
  bj::array out;
  for (const auto& r : *remotes) {
    bj::object o;
    o["id"] = r.id;
    o["name"] = r.name;
    o["type"] = r.type;
    o["status"] = hub_.IsOnline(r.id) ? "online" : "offline";
    bj::array caps;
    for (const auto& c : r.capabilities) caps.emplace_back(c);
    o["capabilities"] = std::move(caps);
    o["lastSeenAt"] = r.last_seen_at ? bj::value(*r.last_seen_at) : bj::value(nullptr);
    o["workspace"] = r.workspace;
    o["gitRemote"] = r.git_remote;
    out.emplace_back(std::move(o));
  }
  return HttpResponse::Json(200, json::Write(out));
}

HttpResponse RestApi::create(const Account& account, const HttpRequest& req) {
  auto body = json::ParseObject(req.body, "registration");
  if (!body) return HttpResponse::Text(400, "invalid json: " + body.error().message());
  std::string name;
  if (auto st = json::FieldReader(*body).String("name", name); !st) {
    return HttpResponse::Text(400, "invalid json: " + st.error().message());
  }
  if (name.size() > kMaxRemoteName) {
    return HttpResponse::Text(400, fmt::format("name is longer than {} bytes", kMaxRemoteName));
  }
  auto count = store_.CountRemotes(account.id);
  if (!count) {
    log_->Error("count remotes failed", {{"error", count.error()}});
    return internalError();
  }
  if (*count >= remotes_per_account_) {
    return HttpResponse::Text(
        403, fmt::format("this account has reached its limit of {} remotes", remotes_per_account_));
  }
  // The CLI sends an empty name when the host name cannot be read: give it one.
  if (name.empty()) name = "remote";
  auto created = store_.CreateRemote(account.id, name);
  if (!created) {
    log_->Error("register remote failed", {{"error", created.error()}});
    return internalError();
  }
  log_->Info("remote registered", {{"remoteId", created->id}, {"name", created->name}});
  bj::object o;
  o["id"] = created->id;
  o["name"] = created->name;
  o["secret"] = created->secret;
  return HttpResponse::Json(201, json::Write(o));
}

HttpResponse RestApi::remove(const Account& account, std::string_view id) {
  auto deleted = store_.DeleteRemote(account.id, id);
  if (!deleted) {
    log_->Error("delete remote failed", {{"error", deleted.error()}});
    return internalError();
  }
  // Another account's remote answers exactly like one that does not exist.
  if (!*deleted) return HttpResponse::Text(404, "remote not found");
  hub_.Disconnect(id);
  log_->Info("remote deleted", {{"remoteId", std::string(id)}});
  HttpResponse r;
  r.status = 204;
  r.content_type.clear();
  return r;
}

}  // namespace orvel::relayserver
