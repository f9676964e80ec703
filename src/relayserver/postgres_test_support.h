// A PostgreSQL server for tests, shared by every case of one test binary.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "platform/process.h"

namespace orvel::relayserver::testing {

// A PostgreSQL server of this test binary's own: a cluster in a temp dir that listens only on
// a Unix socket there, started when a case first needs it and stopped after the last case.
// PostgreSQL refuses to run as root, so as root the cluster runs as nobody.
class TestPostgres : public ::testing::Environment {
 public:
  static TestPostgres& Get() {
    static auto* env =
        static_cast<TestPostgres*>(::testing::AddGlobalTestEnvironment(new TestPostgres));
    return *env;
  }

  // Empty when the server runs; else why the PostgreSQL cases are skipped.
  const std::string& Unavailable() {
    std::call_once(started_, [this] { unavailable_ = start(); });
    return unavailable_;
  }
  // The URI of a new, empty database; empty when it could not be made.
  std::string NewDatabase() {
    std::string name = "store_" + std::to_string(++databases_);
    PGconn* admin = PQconnectdb(uri("postgres").c_str());
    // A name this test made up, never input: fixed text is the only way to name a database.
    PGresult* r = PQexec(admin, ("CREATE DATABASE " + name).c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) ADD_FAILURE() << PQerrorMessage(admin);
    PQclear(r);
    PQfinish(admin);
    return ok ? uri(name) : std::string();
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (unavailable_.empty())
      (void)run({binDir() + "/pg_ctl", "-D", data(), "-m", "immediate", "stop"});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  static std::string binDir() {
    if (const char* d = std::getenv("ORVEL_TEST_PG_BINDIR"); d && *d) return d;
    // Debian keeps each major version apart; the newest installed one serves.
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      if (std::filesystem::exists(e.path() / "bin/initdb")) found.push_back(e.path() / "bin");
    }
    std::ranges::sort(found, [](const auto& a, const auto& b) {
      return std::atoi(a.parent_path().filename().c_str()) <
             std::atoi(b.parent_path().filename().c_str());
    });
    return found.empty() ? std::string() : found.back().string();
  }
  std::string data() const { return dir_ + "/data"; }
  std::string uri(const std::string& db) const {
    return "postgresql:///" + db + "?host=" + dir_ + "&user=orvel";
  }
  // Runs a server program, as nobody when we are root; its output on failure.
  std::optional<std::string> run(std::vector<std::string> argv) {
    if (geteuid() == 0) {
      argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(uid_),
                                 "--regid=" + std::to_string(gid_), "--clear-groups", "--"});
    }
    platform::ProcessOptions options;
    options.argv = std::move(argv);
    options.output = platform::OutputMode::kMerged;
    platform::RunOptions limits;
    limits.timeout = std::chrono::seconds(120);
    limits.exit_grace = std::chrono::seconds(2);
    auto r = platform::Run(options, Context::Background(), limits);
    if (!r) return r.error().message();
    if (!r->status.Success()) return r->status.ToString() + ": " + r->out;
    return std::nullopt;
  }
  std::string start() {
    std::string bin = binDir();
    if (bin.empty()) return "no PostgreSQL server programs in /usr/lib/postgresql/*/bin";
    char tmpl[] = "/tmp/relay-pg-XXXXXX";
    if (!mkdtemp(tmpl)) return "mkdtemp failed";
    dir_ = tmpl;
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (!nobody) return "no user nobody to run PostgreSQL as";
      uid_ = nobody->pw_uid;
      gid_ = nobody->pw_gid;
      if (chown(dir_.c_str(), uid_, gid_) != 0) return "chown of the cluster directory failed";
    }
    if (auto failed = run({bin + "/initdb", "-D", data(), "-U", "orvel", "--auth=trust", "-E",
                           "UTF8", "--no-locale", "--no-sync"})) {
      return "initdb: " + *failed;
    }
    {
      std::ofstream conf(data() + "/postgresql.conf", std::ios::app);
      conf << "listen_addresses = ''\nunix_socket_directories = '" << dir_
           << "'\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
    }
    if (auto failed = run({bin + "/pg_ctl", "-D", data(), "-l", dir_ + "/server.log", "-w", "-t",
                           "60", "start"})) {
      return "pg_ctl start: " + *failed;
    }
    return "";
  }

  std::once_flag started_;
  std::string unavailable_;
  std::string dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::atomic<int> databases_ = 0;
};

}  // namespace orvel::relayserver::testing
