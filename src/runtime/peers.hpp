#pragma once
// Every HTTP call to one of our services goes through here: one table of
// peers and one call(peer, request, policy).
//
//   auto r = call(peer("core"), {.path = "/phases/" + std::to_string(id)}, VALIDATION);
//   if (!r && r.error().status == 404) ...
//
// A policy says how long to wait, how often to try and which credential goes
// along; policies are named constants, never built ad hoc at a call site.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "runtime/error.hpp"
#include "runtime/http_types.hpp"

namespace kav {

struct Peer {
  std::string_view key;          // service key of the contexts ("core")
  int port;                      // default port on this machine
  std::string_view default_url;  // "http://localhost:<port>"
  // The variables that override its URL, by caller: [0] is the one services
  // read; the others belong to particular callers (the CLI, login).
  std::array<std::string_view, 2> env;
};

// The twelve peers in the contexts' fixed key order.
inline constexpr std::array<Peer, 12> PEERS{{
    {"core", 7848, "http://localhost:7848", {"CORE_SERVICE_URL"}},
    {"infrastructure", 7849, "http://localhost:7849", {"INFRASTRUCTURE_SERVICE_URL", "INFRA_SERVICE_URL"}},
    {"execution", 7850, "http://localhost:7850", {"EXECUTION_SERVICE_URL"}},
    {"security", 7851, "http://localhost:7851", {"SECURITY_SERVICE_URL"}},
    {"design", 7852, "http://localhost:7852", {"DESIGN_SERVICE_URL"}},
    {"skills", 7853, "http://localhost:7853", {"SKILLS_SERVICE_URL"}},
    {"platform", 7854, "http://localhost:7854", {"PLATFORM_SERVICE_URL", "KAV_PLATFORM_URL"}},
    {"planning", 7855, "http://localhost:7855", {"PLANNING_SERVICE_URL"}},
    {"learning-center", 7856, "http://localhost:7856", {"LEARNING_CENTER_URL"}},
    {"gamification", 7857, "http://localhost:7857", {"GAMIFICATION_SERVICE_URL"}},
    {"tavrel-ui", 7846, "http://localhost:7846", {"UI_SERVICE_URL"}},
    {"screenshot", 7847, "http://localhost:7847", {}},
}};

// The row of a key; throws std::invalid_argument for an unknown one.
const Peer& peer(std::string_view key);
bool is_peer_key(std::string_view key);

// The peer's base URL for this caller: `env` (one of the row's variables;
// the row's first when empty) when set, else the active context's URL.
std::string peer_url(const Peer& p, std::string_view env = {});

using QueryParams = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct PeerRequest {
  std::string_view method = "GET";
  std::string path;                     // already encoded (encode_path_segment for every value in it)
  QueryParams query = {};               // null values are dropped
  std::optional<Json> body = std::nullopt;
  std::string_view env = {};            // which URL variable this caller reads (see peer_url)
  std::optional<std::string> base_url = std::nullopt;  // an URL resolved beforehand
  http::HeaderList forward = {};        // the caller's own credential, for policies that forward it
};

// The credential header a call carries, or nothing.
using Credential = std::optional<std::pair<std::string, std::string>>;
using CredentialFn = Credential (*)(std::string_view url, const PeerRequest& request);

Credential service_key_credential(std::string_view url, const PeerRequest& request);  // X-Internal-Key
Credential forwarded_credential(std::string_view url, const PeerRequest& request);    // request.forward
Credential no_credential(std::string_view url, const PeerRequest& request);

struct Policy {
  int timeout_ms = 10000;  // connect and every read of one attempt
  int attempts = 1;
  double retry_delay_s = 0;
  bool backoff = false;          // the delay doubles after every attempt
  bool retry_statuses = false;   // retry 429/500/502/503/504 (a write only 429/503: it did not land)
  CredentialFn credential = service_key_credential;
  bool credential_required = false;  // none resolves: refuse before sending
  bool form_query = true;            // spaces in the query as "+" (else "%20")
};

// Service to service (2.2): the service key, 10 s, one attempt.
inline constexpr Policy PEER_CALL{};
// Existence checks before a write (a phase, a service id): 3 s, one attempt.
inline constexpr Policy VALIDATION{.timeout_ms = 3000};
// Tenant questions to the Platform service: 5 s.
inline constexpr Policy TENANT_LOOKUP{.timeout_ms = 5000};
// Events sent on the caller's behalf (badges): the caller's own credential, 3 s.
inline constexpr Policy ON_BEHALF{.timeout_ms = 3000, .credential = forwarded_credential};

inline constexpr std::string_view NO_CREDENTIAL =
    "no auth credential available -- run `kav login` to mint a personal access token, or set INTERNAL_SERVICE_KEY";

// One request under a policy. Success: the reply's JSON ({} for an empty
// body). Failure: Error{status, reply body} for an HTTP refusal (the body is
// {"error": reason} when the reply is not JSON); status 0 with
// {"error": what went wrong} when no answer came.
Result<Json> call(const Peer& p, const PeerRequest& request, const Policy& policy = PEER_CALL);

// base_url + path + "?" + query (null values dropped).
std::string build_url(std::string_view base_url, std::string_view path, const QueryParams& query,
                      bool form_query = true);

bool is_retryable_status(int status);  // 429, 500, 502, 503, 504

// Replaceable sleep, so retry tests need not wait.
void set_sleep_for_tests(void (*sleeper)(double seconds));

}  // namespace kav
