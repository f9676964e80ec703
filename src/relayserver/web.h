// The browser face of the relay: one-time sign-in links and the sessions they open, the page
// that hands the command-line program or the desktop program (mode=desktop, through an
// orvel:// link) a new API key (/auth/cli-callback), and the account's dashboard at the public
// URL's root. Pages are rendered here without anything loaded from elsewhere; their one inline
// script (allowed by its digest) drives orvel-desktop's page bridge when the page is shown in
// its window and does nothing in a browser. Every POST carries the session's CSRF token.
// Thread safety: Handle may run on many threads at once; state lives in Store and Hub. It runs
// store statements, so the server calls it on its database thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/logger.h"
#include "core/result.h"
#include "relayserver/http.h"
#include "relayserver/hub.h"
#include "relayserver/store.h"

namespace orvel::relayserver {

using WebClock = std::function<std::chrono::system_clock::time_point()>;

struct WebOptions {
  std::string base_path;        // the public URL's path without a trailing "/"
  std::string public_url;       // without a trailing "/"
  bool secure_cookies = false;  // the public URL is https
  WebClock clock = [] { return std::chrono::system_clock::now(); };
};

inline constexpr std::chrono::minutes kLoginLinkLifetime{15};
inline constexpr std::chrono::hours kWebSessionLifetime{24 * 7};
inline constexpr std::string_view kSessionCookie = "orvel_session";

// Mints a sign-in link for the account and returns its URL below public_url.
Result<std::string> CreateLoginLink(Store& store, const std::string& account_id,
                                    std::string_view public_url,
                                    std::chrono::system_clock::time_point now);

class WebUi {
 public:
  WebUi(Store& store, Hub& hub, std::shared_ptr<Logger> log, WebOptions options)
      : store_(store), hub_(hub), log_(std::move(log)), options_(std::move(options)) {}

  // Whether the path (below the public base path) is one of the browser pages.
  static bool Owns(std::string_view path);
  HttpResponse Handle(const HttpRequest& req, std::string_view path);

 private:
  struct Session {
    Account account;
    std::string token;
    std::string csrf;
  };

  HttpResponse useLoginLink(const HttpRequest& req);
  HttpResponse cliCallback(const HttpRequest& req, const Session* session);
  HttpResponse desktopCallback(const HttpRequest& req, const Session* session);
  // What the two sign-in pages differ in.
  struct KeyHandover {
    std::string_view heading;
    std::string intro;   // HTML
    std::string fields;  // hidden form fields, HTML
    std::string_view key_label;
    std::string_view log_message;
    std::function<std::string(const std::string& key)> location;
  };
  // GET: the approval page; POST: a new key of the account, handed to handover.location.
  HttpResponse handOverKey(const HttpRequest& req, const Session& session,
                           const KeyHandover& handover);
  HttpResponse dashboard(const Session& session, std::string_view new_key = {});
  HttpResponse logout(const Session& session);
  HttpResponse deleteRemote(const Session& session, std::string_view id);
  HttpResponse createKey(const Session& session, const HttpRequest& req);
  HttpResponse revokeKey(const Session& session, std::string_view id);
  HttpResponse signInNeeded(int status, std::string_view after);
  HttpResponse page(int status, std::string_view title, const std::string& body,
                    const Session* session);
  // Logs the failure and answers 500.
  HttpResponse failed(std::string_view what, const Error& error, const Session* session);
  HttpResponse redirectHome() const;
  std::string url(std::string_view path) const { return options_.base_path + std::string(path); }

  Store& store_;
  Hub& hub_;
  std::shared_ptr<Logger> log_;
  const WebOptions options_;
};

}  // namespace orvel::relayserver
