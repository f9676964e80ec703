// Everything orvel-relay answers over plain HTTP, apart from the network: the public path
// prefix, GET /health, the REST API, the MCP endpoint and the browser pages. The server hands
// it each parsed request; tests and fuzz targets drive it the same way without sockets.
// Thread safety: Handle may run on many threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "relayserver/http.h"
#include "relayserver/mcp.h"
#include "relayserver/rest.h"
#include "relayserver/tunnel_front.h"
#include "relayserver/update_site.h"
#include "relayserver/web.h"

namespace orvel::relayserver {

class HttpRoutes {
 public:
  // base_path: the public URL's path without a trailing "/", empty for the root.
  // web: the browser pages; without it their paths are not found. tunnels: the tunnel front,
  // which takes every request whose Host names a tunnel, whatever its path. update_site:
  // served below kUpdateSitePrefix; without it those paths are not found.
  HttpRoutes(std::string base_path, RestApi& rest, McpEndpoint& mcp, WebUi* web = nullptr,
             TunnelFront* tunnels = nullptr, const UpdateSite* update_site = nullptr)
      : base_path_(std::move(base_path)),
        rest_(rest),
        mcp_(mcp),
        web_(web),
        tunnels_(tunnels),
        update_site_(update_site) {}

  // The path below the public base path; absent when the path lies outside it.
  std::optional<std::string_view> Route(std::string_view path) const;
  // Whether answering runs store statements: the server runs those on its database thread.
  bool NeedsStore(const HttpRequest& req) const;
  // done runs exactly once, possibly on another thread and possibly before Handle returns.
  void Handle(const HttpRequest& req, std::function<void(HttpResponse)> done);

 private:
  std::string base_path_;
  RestApi& rest_;
  McpEndpoint& mcp_;
  WebUi* web_;
  TunnelFront* tunnels_;
  const UpdateSite* update_site_;
};

// The remote id of "/v1/remote/<id>/ws"; empty for any other path.
std::string_view RemoteLinkId(std::string_view path);
// The remote id of "/v1/ssh/<id>"; empty for any other path.
std::string_view SshRemoteId(std::string_view path);

}  // namespace orvel::relayserver
