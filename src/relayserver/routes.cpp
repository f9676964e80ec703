#include "relayserver/routes.h"

namespace orvel::relayserver {
namespace {

bool isApi(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

HttpResponse updateFile(const UpdateSite& site, const HttpRequest& req, std::string_view path) {
  if (req.method != "GET") return HttpResponse::Text(405, "method not allowed");
  auto file = site.FileFor(path);
  if (!file) return HttpResponse::Text(404, "not found");
  HttpResponse res;
  res.content_type =
      path.ends_with(".txt") ? "text/plain; charset=utf-8" : "application/octet-stream";
  res.file = std::move(*file);
  return res;
}

}  // namespace

std::optional<std::string_view> HttpRoutes::Route(std::string_view path) const {
  if (base_path_.empty()) return path;
  if (!path.starts_with(base_path_)) return std::nullopt;
  std::string_view rest = path.substr(base_path_.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

bool HttpRoutes::NeedsStore(const HttpRequest& req) const {
  if (tunnels_ && tunnels_->Owns(req)) return true;
  auto path = Route(req.path);
  return path && (isApi(*path) || *path == "/v1/mcp" || (web_ && WebUi::Owns(*path)) ||
                  (tunnels_ && TunnelFront::IsDashboardPath(*path)));
}

void HttpRoutes::Handle(const HttpRequest& req, std::function<void(HttpResponse)> done) {
  if (tunnels_ && tunnels_->Owns(req)) return tunnels_->Handle(req, std::move(done));
  auto path = Route(req.path);
  if (!path) return done(HttpResponse::Text(404, "not found"));
  if (*path == "/health") {
    if (req.method != "GET" && req.method != "HEAD") {
      return done(HttpResponse::Text(405, "method not allowed"));
    }
    return done(HttpResponse::Json(200, "{\"status\":\"ok\"}"));
  }
  if (isApi(*path)) {
    if (tunnels_ && TunnelFront::IsRestPath(path->substr(4))) {
      return tunnels_->HandleRest(req, path->substr(4), std::move(done));
    }
    return done(rest_.Handle(req, path->substr(4)));
  }
  if (tunnels_ && TunnelFront::IsDashboardPath(*path))
    return done(tunnels_->OpenFromDashboard(req));
  if (*path == "/v1/mcp") return mcp_.Handle(req, std::move(done));
  if (!RemoteLinkId(*path).empty() || !SshRemoteId(*path).empty()) {
    return done(HttpResponse::Text(426, "websocket upgrade required"));
  }
  if (web_ && WebUi::Owns(*path)) return done(web_->Handle(req, *path));
  if (update_site_ && path->starts_with(std::string(kUpdateSitePrefix) + "/")) {
    return done(updateFile(*update_site_, req, path->substr(kUpdateSitePrefix.size())));
  }
  done(HttpResponse::Text(404, "not found"));
}

std::string_view RemoteLinkId(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/remote/", kSuffix = "/ws";
  // "/v1/remote/ws" has both ends, overlapping, and no id.
  if (path.size() < kPrefix.size() + kSuffix.size() || !path.starts_with(kPrefix) ||
      !path.ends_with(kSuffix)) {
    return {};
  }
  std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  return id.find('/') == std::string_view::npos ? id : std::string_view();
}

std::string_view SshRemoteId(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/ssh/";
  if (!path.starts_with(kPrefix)) return {};
  std::string_view id = path.substr(kPrefix.size());
  return id.find('/') == std::string_view::npos ? id : std::string_view();
}

}  // namespace orvel::relayserver
