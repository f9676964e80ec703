// A fresh HOME (with XDG_CONFIG_HOME under it, XDG_RUNTIME_DIR unset) for one test, restored
// afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/test_support.h"

namespace orvel::desktop::testing {

class TestHome : public platform::testing::TempDir {
 public:
  TestHome() {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      const char* old = getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("HOME", path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", Abs(".config").c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
  }
  ~TestHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  bool Exists(const std::string& rel) const { return std::filesystem::exists(Abs(rel)); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace orvel::desktop::testing
