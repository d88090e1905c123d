/*
 * Resolves a peer's URL, attaches the credential its policy picks, and sends the request with
 * retries. In call(), URL, credential and body are prepared once, so each attempt sends the same
 * request. A failed attempt is recorded as an Error, then may_retry decides whether to sleep and
 * go on; the caller gets the last failure. The sleep function is a process-wide pointer that tests
 * can swap.
 */
#include "runtime/peers.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "common/text.hpp"
#include "common/url.hpp"
#include "runtime/contexts.hpp"
#include "runtime/http_client.hpp"
#include "runtime/internal_key.hpp"

namespace kav {
namespace {

void real_sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
void (*g_sleep)(double) = real_sleep;

// Whether an attempt that failed this way may be made again.
bool may_retry(const Policy& policy, bool idempotent, int status, bool not_sent) {
  // Status 0 means no answer came. This case ignores retry_statuses, so a GET is repeated under
  // any policy with attempts left.
  if (status == 0) return idempotent || not_sent;  // a write goes again only when it surely never arrived
  if (!policy.retry_statuses) return false;
  // A POST answered with 502 is not repeated, because the peer may already have acted on it; 429
  // and 503 are taken as refusals before any work.
  return idempotent ? is_retryable_status(status) : (status == 429 || status == 503);
}

}  // namespace

// The reference points into the constant table and stays valid for the whole run.
const Peer& peer(std::string_view key) {
  for (const auto& p : PEERS)
    if (p.key == key) return p;
  throw std::invalid_argument("unknown service key: " + std::string(key));
}

bool is_peer_key(std::string_view key) {
  for (const auto& p : PEERS)
    if (p.key == key) return true;
  return false;
}

std::string peer_url(const Peer& p, std::string_view env) {
  if (env.empty()) env = p.env[0];
  // A row without variables, such as "screenshot", leaves env empty here; that is allowed and
  // passes an empty name on.
  bool listed = env.empty();
  // Unused slots of the array are empty views and must not count as a match. For "infrastructure",
  // INFRA_SERVICE_URL passes while CORE_SERVICE_URL throws.
  for (auto e : p.env) listed = listed || (!e.empty() && e == env);
  if (!listed) throw std::logic_error(std::string(env) + " is not a URL variable of " + std::string(p.key));
  return resolve_service_url(env, p.key, p.default_url);
}

Credential service_key_credential(std::string_view, const PeerRequest&) {
  auto headers = make_internal_headers();
  if (headers.empty()) return std::nullopt;
  // make_internal_headers yields at most one pair, so the front is the whole list.
  return headers.front();
}

Credential forwarded_credential(std::string_view, const PeerRequest& request) {
  if (request.forward.empty()) return std::nullopt;
  return request.forward.front();
}

Credential no_credential(std::string_view, const PeerRequest&) { return std::nullopt; }

bool is_retryable_status(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

void set_sleep_for_tests(void (*sleeper)(double)) { g_sleep = sleeper ? sleeper : real_sleep; }

std::string build_url(std::string_view base_url, std::string_view path, const QueryParams& query, bool form_query) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  std::string q;
  for (const auto& [k, v] : query) {
    if (!v) continue;
    // Without form_query the key is inserted unencoded, so it must already be fit for a URL; only
    // the value is escaped.
    q += (q.empty() ? "" : "&") + (form_query ? encode_query_value(k) : k) + "=" +
         (form_query ? encode_query_value(*v) : encode_path_segment(*v));
  }
  if (!q.empty()) url += "?" + q;
  return url;
}

Result<Json> call(const Peer& p, const PeerRequest& request, const Policy& policy) {
  const std::string base = request.base_url ? *request.base_url : peer_url(p, request.env);
  const std::string url = build_url(base, request.path, request.query, policy.form_query);
  http::HeaderList headers;
  if (auto credential = policy.credential(url, request)) {
    headers.push_back(std::move(*credential));
  } else if (policy.credential_required) {
    // Status 0, as for a connection failure, since nothing was sent.
    return std::unexpected(Error{0, Json{{"error", NO_CREDENTIAL}}});
  }
  std::optional<std::string> payload;
  if (request.body) {
    payload = dump_line(*request.body);
    headers.emplace_back("Content-Type", "application/json");
  }
  const bool idempotent = request.method == "GET";
  // A policy with zero or negative attempts still sends once; otherwise the loop would be skipped
  // and an empty Error returned.
  const int attempts = std::max(1, policy.attempts);
  Error last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto res = http_request(request.method, url, headers, payload, policy.timeout_ms);
    bool not_sent = false;
    if (!res) {
      last = Error{0, Json{{"error", res.error().message}}};
      not_sent = res.error().not_sent;
    } else if (res->status >= 200 && res->status < 300) {
      if (trim_ascii(res->body).empty()) return Json::object();
      if (auto j = parse_json(res->body)) return std::move(*j);
      // Returned at once and not retried, because the peer did accept the request. The 2xx status
      // is kept, which sets this apart from status 0.
      return std::unexpected(Error{res->status, Json{{"error", "invalid JSON in reply from " + url}}});
    } else {
      // The refusal's own body when it is a JSON object; its reason phrase otherwise.
      auto j = parse_json(res->body);
      // Errors are always objects for the caller: an HTML page or a bare string sent with a 502
      // becomes {"error": "Bad Gateway"}.
      const bool object = j && j->is_object();
      last = Error{res->status, object ? std::move(*j) : Json{{"error", std::string(http::reason_phrase(res->status))}}};
      // Only whole seconds are taken; the date form of the header does not parse as an integer.
      // The value is for the caller and does not alter the delay below.
      if (auto after = res->header("Retry-After"))
        if (auto s = parse_json(*after); s && s->is_number_integer()) last.retry_after = s->get<int>();
    }
    if (!may_retry(policy, idempotent, last.status, not_sent)) break;
    // No sleep after the final attempt. With a delay of 0.5 and backoff, the waits are 0.5, 1 and
    // 2 seconds.
    if (attempt + 1 < attempts)
      g_sleep(policy.backoff ? policy.retry_delay_s * std::pow(2.0, attempt) : policy.retry_delay_s);
  }
  return std::unexpected(std::move(last));
}

}  // namespace kav
