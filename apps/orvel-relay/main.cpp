// orvel-relay: the self-hosted relay, REST API and MCP endpoint that Orvel daemons connect to.
#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/logger.h"
#include "core/result.h"
#include "platform/daemonize.h"
#include "platform/log_file.h"
#include "platform/signals.h"
#include "relayserver/crypto.h"
#include "relayserver/limits.h"
#include "relayserver/server.h"
#include "relayserver/store.h"
#include "relayserver/web.h"

namespace {

using orvel::Error;
using orvel::Fail;
using orvel::Failf;
using orvel::Logger;
using orvel::Result;
using orvel::Status;
using orvel::relayserver::Store;

constexpr std::string_view kVersion = ORVEL_VERSION;
constexpr std::string_view kOwnerName = "owner";

std::string env(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

std::string defaultDataDir() {
  std::string home = env("HOME");
  return home.empty() ? std::string(".orvel-relay") : home + "/.orvel-relay";
}

struct Settings {
  std::string listen = env("ORVEL_RELAY_LISTEN", "127.0.0.1:8780");
  std::string data_dir = env("ORVEL_RELAY_DATA_DIR", defaultDataDir());
  std::string store = env("ORVEL_RELAY_STORE");  // empty: relay.db in data_dir
  std::string public_url = env("ORVEL_RELAY_PUBLIC_URL");
  std::string tls_cert = env("ORVEL_RELAY_TLS_CERT");
  std::string tls_key = env("ORVEL_RELAY_TLS_KEY");
  std::string api_key_file = env("ORVEL_RELAY_API_KEY_FILE");
  std::string log_file = env("ORVEL_RELAY_LOG_FILE");
  std::string tunnel_domain = env("ORVEL_RELAY_TUNNEL_DOMAIN", "localhost");
  std::size_t tunnel_body_mib = 32;
  std::string update_dir = env("ORVEL_RELAY_UPDATE_DIR");
  std::string bus = env("ORVEL_RELAY_BUS");  // empty: a single relay
  std::string node = env("ORVEL_RELAY_NODE");
  int idle_seconds = std::atoi(env("ORVEL_RELAY_LINK_IDLE_TIMEOUT", "70").c_str());
  int threads = std::atoi(env("ORVEL_RELAY_THREADS", "2").c_str());
  orvel::relayserver::RelayLimits limits;
  std::size_t link_queue_mib = limits.link_queue_bytes >> 20;
  int pressure_idle_seconds = 5;
};

Status ensureDataDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("create data directory {}: {}", dir, ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  return orvel::Ok();
}

// The store --store names, else the SQLite file in the data directory.
Result<std::unique_ptr<Store>> openStore(const Settings& s) {
  if (!s.store.empty()) {
    // The value is not repeated: a mistyped URI may still carry a password.
    bool sqlite = s.store.starts_with("sqlite:") && s.store.size() > 7;
    bool postgres = s.store.starts_with("postgres://") || s.store.starts_with("postgresql://");
    if (!sqlite && !postgres) return Fail(Error("--store must be sqlite:PATH or postgres://..."));
    return Store::Open(s.store);
  }
  if (auto st = ensureDataDir(s.data_dir); !st) return Fail(st.error());
  return Store::Open(s.data_dir + "/relay.db");
}

// Where the state lives, as the log may show it.
std::string storeForLog(const Settings& s) {
  return s.store.empty() ? "sqlite:" + s.data_dir + "/relay.db" : Store::Redacted(s.store);
}

// The owner key chosen by the operator: ORVEL_RELAY_API_KEY, or the first line of the file.
Result<std::string> configuredKey(const Settings& s) {
  std::string key = env("ORVEL_RELAY_API_KEY");
  if (key.empty() && !s.api_key_file.empty()) {
    std::ifstream in(s.api_key_file);
    if (!in) return Failf("read api key file {}: {}", s.api_key_file, orvel::ErrnoText(errno));
    std::getline(in, key);
    while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
  }
  if (!key.empty() && (!key.starts_with(orvel::relayserver::kApiKeyPrefix) || key.size() < 32)) {
    return Fail(
        Error("the configured api key must start with \"orvel_\" and be at least 32 "
              "characters long"));
  }
  return key;
}

// printed_key: set when this call created the owner account and printed its new key.
Result<orvel::relayserver::Account> ensureOwner(Store& store, const Settings& s, Logger& log,
                                                bool& printed_key) {
  auto key = configuredKey(s);
  if (!key) return Fail(key.error());
  auto owner = store.OwnerAccount();
  if (!owner) return Fail(owner.error());
  bool created = false;
  if (!*owner) {
    auto account = store.CreateAccount(kOwnerName);
    if (!account) return Fail(account.error());
    *owner = *account;
    created = true;
  }
  // The setting's key is valid only while the setting names it: one removed or changed since
  // the last start is revoked now.
  auto revoked = store.SetSettingKey((*owner)->id, *key);
  if (!revoked) return Fail(revoked.error());
  if (*revoked > 0) log.Info("api key of a removed setting revoked", {{"count", *revoked}});
  printed_key = created && key->empty();
  if (key->empty() && created) {
    auto minted = store.CreateApiKey((*owner)->id, "first start");
    if (!minted) return Fail(minted.error());
    // Shown once, on standard output only: the relay keeps nothing but its digest.
    std::cout << "Created the owner account. Its API key (shown once, keep it safe):\n  " << *minted
              << "\n"
              << std::flush;
  }
  return **owner;
}

int serve(const Settings& s) {
  auto log = s.log_file.empty() ? orvel::platform::DescriptorLogger({2})
                                : orvel::platform::OpenLogger(s.log_file, false);
  auto store = openStore(s);
  if (!store) {
    log->Error("open store failed", {{"store", storeForLog(s)}, {"error", store.error()}});
    return 1;
  }
  log->Info("store opened", {{"store", storeForLog(s)}});
  bool printed_key = false;
  auto owner = ensureOwner(**store, s, *log, printed_key);
  if (!owner) {
    log->Error("prepare owner account failed", {{"error", owner.error()}});
    return 1;
  }

  // Watched before the server starts, so a stop request during start-up is not lost.
  const orvel::Context stop = orvel::Context::Background().WithCancel();
  std::string stop_signal;
  std::mutex stop_mu;
  auto signals = orvel::platform::StopSignals::Start([&](std::string_view name) {
    {
      std::lock_guard lock(stop_mu);
      if (stop_signal.empty()) stop_signal = name;
    }
    stop.Cancel();
  });
  if (!signals) {
    log->Error("watch stop signals failed", {{"error", signals.error()}});
    return 1;
  }
  orvel::platform::IgnoreBrokenPipe();

  orvel::relayserver::ServerOptions options;
  options.listen = s.listen;
  options.public_url = s.public_url;
  options.tls_cert_file = s.tls_cert;
  options.tls_key_file = s.tls_key;
  options.link_idle_timeout = std::chrono::seconds(s.idle_seconds > 0 ? s.idle_seconds : 70);
  options.threads = s.threads > 0 ? s.threads : 2;
  options.version = std::string(kVersion);
  options.update_dir = s.update_dir;
  options.bus_url = s.bus;
  options.node = s.node;
  options.limits = s.limits;
  options.limits.link_queue_bytes = s.link_queue_mib << 20;
  options.limits.pressure_idle = std::chrono::seconds(s.pressure_idle_seconds);
  options.tunnel_domain = s.tunnel_domain;
  options.max_tunnel_body = s.tunnel_body_mib << 20;
  auto server = orvel::relayserver::Server::Start(options, **store, log);
  if (!server) {
    log->Error("start failed", {{"error", server.error()}});
    return 1;
  }
  if (printed_key) {
    // Beside the new key, the owner's first way into the dashboard; only its digest is stored.
    // A relay given its key by the operator prints nothing: `login-link` makes one there.
    auto link = orvel::relayserver::CreateLoginLink(**store, owner->id, (*server)->PublicUrl(),
                                                    std::chrono::system_clock::now());
    if (link) {
      std::cout << "Sign in to the dashboard in a browser with this link (works once, for "
                << orvel::relayserver::kLoginLinkLifetime.count()
                << " minutes; `orvel-relay login-link` prints another):\n  " << *link << "\n"
                << std::flush;
    } else {
      log->Error("create sign-in link failed", {{"error", link.error()}});
    }
  }
  stop.Wait();
  {
    std::lock_guard lock(stop_mu);
    log->Info("stopping", {{"signal", stop_signal}});
  }
  (*server)->Stop();
  return 0;
}

// What a one-shot command prints when it fails; its exit code.
int complain(std::string_view message) {
  std::cerr << "orvel-relay: " << message << "\n";
  return 1;
}

// The named account (default: the owner), created when new.
Result<orvel::relayserver::Account> resolveAccount(Store& store, const std::string& account_name) {
  if (account_name.empty() || account_name == kOwnerName) {
    auto owner = store.OwnerAccount();
    if (!owner) return Fail(owner.error());
    if (*owner) return **owner;
    return store.CreateAccount(kOwnerName);
  }
  auto found = store.FindAccountByName(account_name);
  if (!found) return Fail(found.error());
  if (*found) return **found;
  // The first account is always the owner; a named account comes after it.
  auto owner = store.OwnerAccount();
  if (owner && !*owner) (void)store.CreateAccount(kOwnerName);
  return store.CreateAccount(account_name);
}

// Opens the store, finds (or creates) the account and prints what make returns for it.
int printForAccount(
    const Settings& s, const std::string& account_name,
    const std::function<Result<std::string>(Store&, const orvel::relayserver::Account&)>& make) {
  auto store = openStore(s);
  Result<std::string> out = Fail(Error("no store"));
  if (!store) {
    out = Fail(store.error());
  } else if (auto account = resolveAccount(**store, account_name); !account) {
    out = Fail(account.error());
  } else {
    out = make(**store, *account);
  }
  if (!out) return complain(out.error().message());
  std::cout << *out << "\n";
  return 0;
}

// Every account's keys, or one account's; never the keys themselves, which are not kept.
int listKeys(const Settings& s, const std::string& account_name) {
  auto store = openStore(s);
  if (!store) return complain(store.error().message());
  std::string account_id;
  if (!account_name.empty()) {
    auto found = (*store)->FindAccountByName(account_name);
    if (!found) return complain(found.error().message());
    if (!*found) return complain("no account named " + account_name);
    account_id = (*found)->id;
  }
  auto keys = (*store)->ListApiKeys(account_id);
  if (!keys) return complain(keys.error().message());
  std::cout << fmt::format("{:<14}{:<16}{:<22}{:<10}{}\n", "ID", "ACCOUNT", "CREATED", "SOURCE",
                           "LABEL");
  for (const auto& k : *keys) {
    std::cout << fmt::format("{:<14}{:<16}{:<22}{:<10}{}\n", k.id, k.account_name,
                             k.created_at.substr(0, 20), k.from_setting ? "setting" : "minted",
                             k.label);
  }
  return 0;
}

int revokeKey(const Settings& s, const std::string& id) {
  auto store = openStore(s);
  if (!store) return complain(store.error().message());
  auto revoked = (*store)->RevokeApiKey("", id);
  if (!revoked) return complain(revoked.error().message());
  if (!*revoked) return complain("no api key with id " + id);
  std::cout << "revoked " << id << "\n";
  return 0;
}

int createKey(const Settings& s, const std::string& account_name, const std::string& label) {
  return printForAccount(s, account_name, [&](Store& store, const auto& account) {
    return store.CreateApiKey(account.id, label);
  });
}

// The public URL the server would derive from the listen address, for commands that run
// beside it; absent when the port is chosen at start.
std::optional<std::string> publicUrl(const Settings& s) {
  if (!s.public_url.empty()) return s.public_url;
  std::string_view listen = s.listen;
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(listen.substr(0, colon));
  std::string port(listen.substr(colon + 1));
  if (port.empty() || port == "0") return std::nullopt;
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  bool tls = !s.tls_cert.empty() && !s.tls_key.empty();
  return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port);
}

int loginLink(const Settings& s, const std::string& account_name) {
  auto base = publicUrl(s);
  if (!base) {
    std::cerr << "orvel-relay: the listen port is chosen at start: give the relay's address "
                 "with --public-url\n";
    return 1;
  }
  return printForAccount(s, account_name, [&](Store& store, const auto& account) {
    return orvel::relayserver::CreateLoginLink(store, account.id, *base,
                                               std::chrono::system_clock::now());
  });
}

}  // namespace

int main(int argc, char** argv) {
  orvel::platform::RestrictNewFilesToOwner();
  orvel::platform::RestoreChildExitSignal();
  Settings s;
  CLI::App app{"orvel-relay: the relay, REST API and MCP endpoint for Orvel machines"};
  app.set_version_flag("--version", std::string(kVersion));
  app.option_defaults()->always_capture_default();
  app.add_option("--listen", s.listen, "Address to listen on (host:port; env ORVEL_RELAY_LISTEN)");
  app.add_option("--data-dir", s.data_dir, "Directory of the database (env ORVEL_RELAY_DATA_DIR)");
  app.add_option("--store", s.store,
                 "Where the state lives: sqlite:PATH, or postgres://user@host/db (a libpq URI) "
                 "for several relays sharing one database (env ORVEL_RELAY_STORE); default: "
                 "relay.db in the data directory")
      ->default_str(Store::Redacted(s.store));  // the help text must not show a password
  app.add_option("--bus", s.bus,
                 "NATS URL (nats://host:4222) joining this relay to others that share the "
                 "store (env ORVEL_RELAY_BUS); default: none, a single relay")
      ->default_str(orvel::relayserver::Bus::Redacted(s.bus));
  app.add_option("--node", s.node,
                 "This relay's name on the bus: letters, digits, '-' and '_' (env "
                 "ORVEL_RELAY_NODE); default: random at each start");
  app.add_option("--public-url", s.public_url,
                 "Base URL clients use, e.g. https://relay.example.com (env "
                 "ORVEL_RELAY_PUBLIC_URL); default: from the listen address");
  app.add_option("--tls-cert", s.tls_cert,
                 "PEM certificate chain for https/wss (env ORVEL_RELAY_TLS_CERT)");
  app.add_option("--tls-key", s.tls_key, "PEM private key for https/wss (env ORVEL_RELAY_TLS_KEY)");
  app.add_option("--api-key-file", s.api_key_file,
                 "File whose first line is the owner's API key to use instead of a minted one "
                 "(env ORVEL_RELAY_API_KEY_FILE, or the key itself in ORVEL_RELAY_API_KEY)");
  app.add_option("--log-file", s.log_file,
                 "Write the JSON-lines log here instead of stderr (env ORVEL_RELAY_LOG_FILE)");
  app.add_option("--update-dir", s.update_dir,
                 "Serve the update site (<public-url>/releases) from this directory, as "
                 "scripts/publish-update.sh fills it (env ORVEL_RELAY_UPDATE_DIR)");
  app.add_option(
      "--link-idle-timeout", s.idle_seconds,
      "Seconds of silence after which a relay link is dropped (env ORVEL_RELAY_LINK_IDLE_TIMEOUT)");
  app.add_option("--threads", s.threads, "I/O threads (env ORVEL_RELAY_THREADS)");
  app.add_option("--tunnel-domain", s.tunnel_domain,
                 "Domain under which tunnels open in a browser as <tunnel>--<remote id>.DOMAIN "
                 "(env ORVEL_RELAY_TUNNEL_DOMAIN)");
  // Limits and quotas: an unreadable value is an error, never a silent default.
  auto limit = [&app](std::string flag, auto& value, std::string what) {
    std::string env_name = "ORVEL_RELAY_" + flag;
    for (char& c : env_name) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
    app.add_option("--" + flag, value, what)->envname(env_name)->check(CLI::Range(1, 1000000000));
  };
  limit("link-queue-mib", s.link_queue_mib,
        "MiB of output waiting for a remote that does not read before its link is cut");
  limit("max-large-requests", s.limits.large_requests,
        "MCP requests with bodies over 1 MiB read at once by the whole relay");
  limit("max-large-requests-per-account", s.limits.large_requests_per_account,
        "MCP requests with bodies over 1 MiB read at once for one account");
  limit("max-remotes-per-account", s.limits.remotes_per_account,
        "Remotes one account may register");
  limit("max-links-per-account", s.limits.links_per_account,
        "Remotes of one account connected at once");
  limit("max-mcp-sessions-per-account", s.limits.mcp_sessions_per_account,
        "MCP sessions one account may hold (its least recently used goes first)");
  limit("max-connections-per-address", s.limits.connections_per_address,
        "Open connections from one client address");
  limit("unauthenticated-pressure", s.limits.unauthenticated_pressure,
        "Connections without a credential yet past which they get the short idle time");
  limit("pressure-idle-timeout", s.pressure_idle_seconds,
        "Seconds such a connection may stay idle under that pressure");
  limit("max-tunnel-body-mib", s.tunnel_body_mib,
        "MiB of request body a tunnel takes (more is answered 413)");

  app.add_subcommand("serve", "Run the relay (the default)");
  auto* keys = app.add_subcommand("keys", "Manage API keys")->require_subcommand(1);
  std::string account_name, label;
  auto* create = keys->add_subcommand("create", "Mint a new API key and print it once");
  create->add_option("--account", account_name,
                     "Account the key belongs to (created when new; default: the owner)");
  create->add_option("--label", label, "A note stored with the key");
  auto* list = keys->add_subcommand("list", "List API keys: id, account, creation time, source");
  std::string list_account;
  list->add_option("--account", list_account, "Only this account's keys (default: all)");
  auto* revoke = keys->add_subcommand(
      "revoke",
      "Revoke an API key by the id that `keys list` shows (a setting's key comes back "
      "on the next start while the setting names it)");
  std::string revoke_id;
  revoke->add_option("id", revoke_id, "The key's id")->required();
  auto* link = app.add_subcommand("login-link",
                                  "Print a one-time link that signs a browser in to the dashboard");
  link->fallthrough();  // the relay's own options may follow: --data-dir, --public-url
  link->add_option("--account", account_name,
                   "Account to sign in to (created when new; default: the owner)");
  CLI11_PARSE(app, argc, argv);

  if (create->parsed()) return createKey(s, account_name, label);
  if (list->parsed()) return listKeys(s, list_account);
  if (revoke->parsed()) return revokeKey(s, revoke_id);
  if (link->parsed()) return loginLink(s, account_name);
  return serve(s);
}
