/*
 * Starts a service binary as a child process for the end-to-end tests and sends it HTTP requests.
 * The constructor fixes environment, host and port, then calls start(), which returns only once
 * /health answers 200 and throws otherwise. Requests made with call() are turned into text and go
 * on through raw(), which folds a reply or a failure into one HttpCall. Port, environment and data
 * folder outlive the child, so start() can follow stop() or kill9().
 */
#include "e2e/harness.hpp"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/net.hpp"
#include "common/text.hpp"

namespace kav::test {

std::optional<std::string> HttpCall::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string deeply_nested_body() {
  return R"({"title": "t", "deep": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
}

ServiceProcess::ServiceProcess(std::string binary, std::vector<std::string> args,
                               std::map<std::string, std::optional<std::string>> env)
    : binary_(std::move(binary)), args_(std::move(args)) {
  env_ = {{"DEPLOY_PROFILE", "saas"},
          {"KAV_DB_DIR", (data_.path() / "db").string()},
          {"KAV_INSTALL_ROOT", data_.path().string()},
          {"HOME", (data_.path() / "home").string()},
          {"INTERNAL_SERVICE_KEY", TEST_SERVICE_KEY},
          {"KAV_CONTEXT", std::nullopt},
          {"PLANNING_DB", std::nullopt},
          {"PLATFORM_DB", std::nullopt}};
  // Runs after the defaults so that a caller's entry wins, for example a shared KAV_DB_DIR.
  for (auto& [k, v] : env) env_[k] = v;
  for (size_t i = 0; i + 1 < args_.size(); ++i)
    if (args_[i] == "--host") host_ = args_[i + 1];
  port_ = find_free_port();
  start();
}

ServiceProcess::~ServiceProcess() { stop(); }

void ServiceProcess::start() {
  ProcessOptions o;
  o.argv = {(bin_dir() / binary_).string(), "--port", std::to_string(port_), "--host", host_};
  o.argv.insert(o.argv.end(), args_.begin(), args_.end());
  o.env = env_;
  // Only the copy in o.env changes; env_ keeps the placeholder for the next start().
  for (auto& [name, value] : o.env)  // a variable may name the service's own port
    if (value) *value = replace_all(*value, "{port}", std::to_string(port_));
  o.cwd = data_.path().string();
  o.merge_stderr = true;
  o.output_file = (data_.path() / "service.log").string();
  auto child = ChildProcess::spawn(o);
  if (!child) throw std::runtime_error("cannot start " + binary_ + ": " + child.error());
  child_.emplace(std::move(*child));
  // The 200 tries sleep 25 ms each, about 5 seconds in sum plus the time of the requests; a child
  // that has exited ends the wait early.
  for (int i = 0; i < 200; ++i) {
    auto r = http_request("GET", base_url() + "/health", {}, std::nullopt, 1000);
    if (r && r->status == 200) return;
    if (!child_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const std::string out = output();
  // A throw out of the constructor skips the destructor, so the child is ended here.
  stop();
  throw std::runtime_error(binary_ + " did not become healthy: " + out);
}

std::string ServiceProcess::output() { return read_text(data_.path() / "service.log"); }

void ServiceProcess::stop() {
  if (!child_) return;
  child_->cancel(std::chrono::milliseconds(3000));
  child_.reset();
}

void ServiceProcess::kill9() {
  if (!child_) return;
  child_->signal_group(SIGKILL);
  child_->wait();
  child_.reset();
}

HttpCall ServiceProcess::raw(const std::string& method, const std::string& target,
                             const std::optional<std::string>& body, http::HeaderList headers) const {
  HttpCall out;
  auto r = http_request(method, base_url() + target, headers, body, 30000);
  // Without a reply the status stays 0 and the body holds the error message, so a test that prints
  // the body shows the cause.
  if (!r) {
    out.body = r.error().message;
    return out;
  }
  out.status = r->status;
  out.body = r->body;
  out.headers = r->headers;
  if (auto j = parse_json(r->body)) out.json = *j;
  return out;
}

HttpCall ServiceProcess::call(const std::string& method, const std::string& target, const std::optional<Json>& body,
                              http::HeaderList headers, bool auth) const {
  if (auth) headers.emplace_back("X-Internal-Key", TEST_SERVICE_KEY);
  std::optional<std::string> payload;
  if (body) {
    payload = dump_line(*body);
    headers.emplace_back("Content-Type", "application/json");
  }
  return raw(method, target, payload, headers);
}

}  // namespace kav::test
