// The REST API under "<public base>/api": the account's remotes, listed, registered and
// deleted, and its API keys, listed, minted and revoked. Every request needs an API key in
// "X-API-Key" (or "Authorization: Bearer"). Thread safety: Handle may run on many threads at once;
// state lives in Store and Hub.
#pragma once

#include <memory>
#include <string_view>

#include "core/logger.h"
#include "relayserver/http.h"
#include "relayserver/hub.h"
#include "relayserver/limits.h"
#include "relayserver/store.h"

namespace orvel::relayserver {

class RestApi {
 public:
  RestApi(Store& store, Hub& hub, std::shared_ptr<Logger> log,
          std::size_t remotes_per_account = RelayLimits{}.remotes_per_account)
      : store_(store), hub_(hub), log_(std::move(log)), remotes_per_account_(remotes_per_account) {}

  // path is relative to the API base, e.g. "/remotes" or "/remotes/<id>".
  HttpResponse Handle(const HttpRequest& req, std::string_view path);

 private:
  HttpResponse list(const Account& account);
  HttpResponse create(const Account& account, const HttpRequest& req);
  HttpResponse remove(const Account& account, std::string_view id);
  HttpResponse listKeys(const Account& account);
  HttpResponse createKey(const Account& account, const HttpRequest& req);
  HttpResponse revokeKey(const Account& account, std::string_view id);

  Store& store_;
  Hub& hub_;
  std::shared_ptr<Logger> log_;
  const std::size_t remotes_per_account_;
};

// The longest remote name the API accepts, in bytes.
inline constexpr std::size_t kMaxRemoteName = 200;

}  // namespace orvel::relayserver
