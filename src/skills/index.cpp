#include "skills/index.h"

#include <mutex>

namespace orvel::skills {

void Index::Replace(std::vector<Entry> entries) {
  std::map<std::string, std::size_t, std::less<>> by_name;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Active()) by_name.emplace(entries[i].name, i);
  }
  std::unique_lock lock(mu_);
  entries_ = std::move(entries);
  by_name_ = std::move(by_name);
}

std::vector<Entry> Index::List() const {
  std::shared_lock lock(mu_);
  return entries_;
}

std::optional<Entry> Index::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return entries_[it->second];
}

std::optional<Entry> Index::GetByScope(std::string_view scope, std::string_view name) const {
  std::shared_lock lock(mu_);
  for (const auto& e : entries_) {
    if (e.scope == scope && e.name == name) return e;
  }
  return std::nullopt;
}

}  // namespace orvel::skills
