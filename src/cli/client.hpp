#pragma once
// The CLI's one HTTP client: URL and query building, the caller's credential,
// retries of transient failures, and every outcome as (data, error).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/command.hpp"
#include "common/json.hpp"
#include "runtime/peer.hpp"

namespace kav::cli {

inline constexpr int DEFAULT_TIMEOUT = 10;
inline constexpr int DEFAULT_RETRIES = 3;
inline constexpr double DEFAULT_RETRY_DELAY = 2.0;
bool is_retryable_status(int status);  // 429, 500, 502, 503, 504

struct RequestOptions {
  int timeout = DEFAULT_TIMEOUT;          // seconds per attempt
  int retries = DEFAULT_RETRIES;          // attempts in total
  double retry_delay = DEFAULT_RETRY_DELAY;
  bool require_auth = true;
};

struct Reply {
  std::optional<Json> data;
  std::optional<std::string> error;
};

// `path` must be encoded already (encode_path_segment for every value in it).
Reply request(std::string_view base_url, std::string_view method, std::string_view path,
              const std::optional<Json>& body = std::nullopt, const QueryParams& params = {},
              const RequestOptions& options = {});

// The header to send to `url`: Authorization with the personal access token,
// else X-Internal-Key with the service key, else nothing. A key found only in a
// .env file goes to loopback hosts only.
std::optional<std::pair<std::string, std::string>> resolve_auth_header(std::string_view url = "");

inline constexpr const char* NO_CREDENTIAL =
    "no auth credential available -- run `kav login` to mint a personal access token, or set INTERNAL_SERVICE_KEY";

// The data of a successful request; on failure prints {"error": ...} and exits 1.
Json request_or_exit(std::string_view base_url, std::string_view method, std::string_view path,
                     const std::optional<Json>& body = std::nullopt, const QueryParams& params = {});

// A required option: its value, or exit with "--{option} is required" (an empty value counts as missing).
std::string required_str(const Args& args, std::string_view snake_name);
int64_t required_int(const Args& args, std::string_view snake_name);

// Replaceable sleep, so retry tests need not wait.
void set_sleep_for_tests(void (*sleeper)(double seconds));
void sleep_seconds(double seconds);

}  // namespace kav::cli
