/*
 * Picks the credential a command sends and makes its calls: cli_credential gives the header choice
 * to the policies, and request runs a peer call under COMMAND, with request_or_exit ending the
 * process on failure.
 */
#include "cli/client.hpp"

#include "cli/credentials.hpp"
#include "cli/output.hpp"
#include "common/url.hpp"
#include "runtime/internal_key.hpp"

namespace kav::cli {

std::optional<std::pair<std::string, std::string>> resolve_auth_header(std::string_view url) {
  if (auto token = load_kav_token()) return std::make_pair("Authorization", "Bearer " + *token);
  const InternalKey key = resolve_internal_key_with_source();
  if (key.value.empty()) return std::nullopt;
  if (key.from_env_file) {
    // A key lying in some .env file above the working directory is never sent off this machine.
    const auto u = parse_url(url);
    // An empty URL skips the host check; one that does not parse counts as remote.
    if (!url.empty() && (!u || !is_loopback_host(u->host))) return std::nullopt;
  }
  return std::make_pair("X-Internal-Key", key.value);
}

Credential cli_credential(std::string_view url, const PeerRequest&) { return resolve_auth_header(url); }

Result<Json> request(const Peer& p, PeerRequest r) { return call(p, r, COMMAND); }

Json request_or_exit(const Peer& p, PeerRequest r) {
  auto reply = request(p, std::move(r));
  if (!reply) _err(http_error_text(reply.error()));
  // _err does not return, so a value is present here.
  return std::move(*reply);
}

}  // namespace kav::cli
