#pragma once
// Runs a real service binary on a free port with its own data folder and
// service key, waits for /health, and stops it at the end.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "runtime/http_client.hpp"
#include "support/support.hpp"

namespace kav::test {

inline constexpr const char* TEST_SERVICE_KEY = "test-service-key-0123456789";

struct HttpCall {
  int status = 0;
  std::string body;
  Json json;  // parsed body (null when not JSON)
  http::HeaderList headers;
  std::optional<std::string> header(std::string_view name) const;
};

// One row of a table of route cases: who calls (a fixture's own name for a
// credential), the request, and the status (and reply, when not null) it must get.
struct RouteCase {
  std::string who, method, target;
  std::optional<Json> body;
  int status = 0;
  Json reply = nullptr;
};

// Sends every case through `send` (the fixture's own caller) and checks it.
template <class Send>
void expect_route_cases(std::span<const RouteCase> cases, Send&& send) {
  for (const auto& c : cases) {
    const HttpCall r = send(c);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.target << ": " << r.body;
    if (!c.reply.is_null()) EXPECT_EQ(r.json, c.reply) << c.who << " " << c.target;
  }
}

// The folder of the stand-in `claude` tool, to put first on a service's PATH.
inline fs::path fakebin() { return bin_dir().parent_path() / "tests" / "fakebin"; }

// {"title": "t", "deep": [[[...]]]} nested 100,000 levels: what no service may choke on.
std::string deeply_nested_body();

class ServiceProcess {
 public:
  // `env` adds to or overrides the defaults (DEPLOY_PROFILE=saas,
  // KAV_DB_DIR=<data>/db, KAV_INSTALL_ROOT=<data>, HOME=<data>/home,
  // INTERNAL_SERVICE_KEY=TEST_SERVICE_KEY); "{port}" in a value becomes the
  // service's port. A "--host" in `args` replaces the
  // default 127.0.0.1, for binding and for calls.
  ServiceProcess(std::string binary, std::vector<std::string> args = {},
                 std::map<std::string, std::optional<std::string>> env = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }
  const fs::path& data_dir() const { return data_.path(); }
  fs::path db_dir() const { return data_.path() / "db"; }
  const std::map<std::string, std::optional<std::string>>& env() const { return env_; }
  std::string output();  // what the service printed so far (stdout and stderr)

  // A request with the given headers; `auth` adds X-Internal-Key.
  HttpCall call(const std::string& method, const std::string& target, const std::optional<Json>& body = std::nullopt,
                http::HeaderList headers = {}, bool auth = true) const;
  HttpCall raw(const std::string& method, const std::string& target, const std::optional<std::string>& body,
               http::HeaderList headers) const;
  void stop();
  void kill9();
  void start();  // again after stop(), same port and data
  // Changes one variable for the next start() (a peer's URL known only later).
  void set_env(const std::string& name, std::optional<std::string> value) { env_[name] = std::move(value); }

 private:
  std::string binary_;
  std::vector<std::string> args_;
  TempDir data_;
  std::map<std::string, std::optional<std::string>> env_;
  int port_ = 0;
  std::string host_ = "127.0.0.1";
  std::optional<ChildProcess> child_;
};

}  // namespace kav::test
