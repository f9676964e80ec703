// The skill list of the last scan, with the active entry of each name.
// Thread safety: every method may be called from any thread (a read-write lock inside).
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "skills/roots.h"

namespace orvel::skills {

class Index {
 public:
  // Keeps the list as given (the scan's order) and indexes its active entries by name.
  void Replace(std::vector<Entry> entries);
  std::vector<Entry> List() const;
  // The active entry of that name.
  std::optional<Entry> Get(std::string_view name) const;
  // The first entry in list order with that scope and name, whatever its status.
  std::optional<Entry> GetByScope(std::string_view scope, std::string_view name) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;                               // guarded by mu_
  std::map<std::string, std::size_t, std::less<>> by_name_;  // into entries_; guarded by mu_
};

}  // namespace orvel::skills
