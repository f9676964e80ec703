#include "relayserver/rest.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json.h"
#include "relayserver/crypto.h"

namespace orvel::relayserver {
namespace {

namespace bj = boost::json;

HttpResponse internalError() { return HttpResponse::Text(500, "internal error"); }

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

  constexpr std::string_view kRemotes = "/remotes";
  if (path == kRemotes || path == "/remotes/") {
    if (req.method == "GET") return list(**account);
    if (req.method == "POST") return create(**account, req);
    HttpResponse r = HttpResponse::Text(405, "method not allowed");
    r.headers.emplace_back("Allow", "GET, POST");
    return r;
  }
  if (path.starts_with("/remotes/")) {
    std::string_view id = path.substr(kRemotes.size() + 1);
    if (id.find('/') != std::string_view::npos) return HttpResponse::Text(404, "not found");
    if (req.method == "DELETE") return remove(**account, id);
    HttpResponse r = HttpResponse::Text(405, "method not allowed");
    r.headers.emplace_back("Allow", "DELETE");
    return r;
  }
  return HttpResponse::Text(404, "not found");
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
