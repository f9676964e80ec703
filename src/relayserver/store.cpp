#include "relayserver/store.h"

#include <boost/json/array.hpp>

#include "core/clock.h"
#include "core/json.h"
#include "relayserver/crypto.h"
#include "relayserver/store_engines.h"

namespace orvel::relayserver {
namespace {

constexpr std::string_view kSqlitePrefix = "sqlite:";

bool isPostgresUri(std::string_view location) {
  return location.starts_with("postgres://") || location.starts_with("postgresql://");
}

// Replaces the value of every "password=" parameter in a URI's query with "***".
std::string maskQueryPasswords(std::string text) {
  std::size_t q = text.find('?');
  while (q != std::string::npos && q < text.size()) {
    std::size_t start = q + 1;
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    constexpr std::string_view kKey = "password=";
    if (std::string_view(text).substr(start, end - start).starts_with(kKey)) {
      text.replace(start + kKey.size(), end - start - kKey.size(), "***");
      end = start + kKey.size() + 3;
    }
    q = end;
  }
  return text;
}

}  // namespace

std::string ApiKeyId(std::string_view key) { return Hex(Sha256(key).substr(0, 6)); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& location) {
  if (isPostgresUri(location)) return OpenPostgresStore(location);
  if (location.starts_with(kSqlitePrefix))
    return OpenSqliteStore(location.substr(kSqlitePrefix.size()));
  return OpenSqliteStore(location);
}

std::string Store::Redacted(std::string_view location) {
  if (!isPostgresUri(location)) return std::string(location);
  std::string out(location);
  // scheme://[user[:password]@]host...: the user info ends at the last "@" before the query,
  // so that a password with an unescaped "/" or "@" is masked whole.
  std::size_t authority = out.find("://") + 3;
  std::size_t query = out.find('?', authority);
  std::size_t at = out.rfind('@', query == std::string::npos ? std::string::npos : query);
  if (at != std::string::npos && at >= authority) {
    std::size_t colon = out.find(':', authority);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  return maskQueryPasswords(std::move(out));
}

std::string StoreNow() { return FormatRfc3339(std::chrono::system_clock::now()); }

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string EncodeCapabilities(const std::vector<std::string>& caps) {
  boost::json::array list;
  for (const auto& c : caps) list.emplace_back(c);
  return json::Write(list);
}

std::vector<std::string> DecodeCapabilities(std::string_view text) {
  std::vector<std::string> out;
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

RemoteRecord RemoteFromColumns(const std::function<std::string(int)>& column, bool last_seen_null) {
  RemoteRecord r;
  r.id = column(0);
  r.account_id = column(1);
  r.name = column(2);
  r.type = column(3);
  r.capabilities = DecodeCapabilities(column(4));
  r.workspace = column(5);
  r.git_remote = column(6);
  r.version = column(7);
  r.created_at = column(8);
  if (!last_seen_null) r.last_seen_at = column(9);
  return r;
}

Result<std::string> Store::CreateApiKey(const std::string& account_id, std::string_view label) {
  auto key = NewApiKey();
  if (!key) return Fail(key.error());
  if (auto st = AddApiKey(account_id, *key, label); !st) return Fail(st.error());
  return key;
}

}  // namespace orvel::relayserver
