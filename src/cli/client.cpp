#include "cli/client.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "cli/command.hpp"
#include "cli/credentials.hpp"
#include "cli/output.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "runtime/http_client.hpp"
#include "runtime/internal_key.hpp"

namespace kav::cli {
namespace {

void real_sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
void (*g_sleep)(double) = real_sleep;

}  // namespace

void set_sleep_for_tests(void (*sleeper)(double)) { g_sleep = sleeper ? sleeper : real_sleep; }
void sleep_seconds(double seconds) { g_sleep(seconds); }

bool is_retryable_status(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::optional<std::pair<std::string, std::string>> resolve_auth_header(std::string_view url) {
  if (auto token = load_kav_token()) return std::make_pair("Authorization", "Bearer " + *token);
  const InternalKey key = resolve_internal_key_with_source();
  if (key.value.empty()) return std::nullopt;
  if (key.from_env_file) {
    // A key lying in some .env file above the working directory is never sent off this machine.
    const auto u = parse_url(url);
    if (!url.empty() && (!u || !is_loopback_host(u->host))) return std::nullopt;
  }
  return std::make_pair("X-Internal-Key", key.value);
}

Reply request(std::string_view base_url, std::string_view method, std::string_view path,
              const std::optional<Json>& body, const QueryParams& params, const RequestOptions& options) {
  const std::string url = build_url(base_url, path, params);
  http::HeaderList headers;
  if (options.require_auth) {
    auto auth = resolve_auth_header(url);
    if (!auth) return {std::nullopt, std::string(NO_CREDENTIAL)};
    headers.push_back(*auth);
  }
  std::optional<std::string> payload;
  if (body) {
    payload = dump_line(*body);
    headers.emplace_back("Content-Type", "application/json");
  }
  const bool idempotent = method == "GET";
  const int attempts = std::max(1, options.retries);
  std::string last_error;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    bool retry = false;
    auto res = http_request(method, url, headers, payload, options.timeout * 1000);
    if (!res) {
      last_error = res.error().message;
      // A write is repeated only when it surely never reached the service.
      retry = idempotent || res.error().not_sent;
    } else if (res->status >= 200 && res->status < 300) {
      if (res->body.empty() || trim_ascii(res->body).empty()) return {Json::object(), std::nullopt};
      if (auto j = parse_json(res->body)) return {std::move(*j), std::nullopt};
      return {std::nullopt, "invalid JSON in reply from " + url};
    } else {
      last_error = http_error_text(*res);
      retry = idempotent ? is_retryable_status(res->status) : (res->status == 429 || res->status == 503);
    }
    if (!retry) break;
    if (attempt + 1 < attempts) sleep_seconds(options.retry_delay * std::pow(2.0, attempt));
  }
  return {std::nullopt, last_error};
}

}  // namespace kav::cli

namespace kav::cli {

Json request_or_exit(std::string_view base_url, std::string_view method, std::string_view path,
                     const std::optional<Json>& body, const QueryParams& params) {
  auto reply = request(base_url, method, path, body, params);
  if (reply.error) _err(*reply.error);
  return std::move(*reply.data);
}

namespace {
std::string option_label(std::string_view snake_name) {
  std::string s = "--" + std::string(snake_name);
  for (auto& c : s)
    if (c == '_') c = '-';
  return s;
}
}  // namespace

std::string required_str(const Args& args, std::string_view snake_name) {
  auto v = args.str(snake_name);
  if (!v || v->empty()) _err(option_label(snake_name) + " is required");
  return *v;
}

int64_t required_int(const Args& args, std::string_view snake_name) {
  auto v = args.integer(snake_name);
  if (!v) _err(option_label(snake_name) + " is required");
  return *v;
}

}  // namespace kav::cli
