#pragma once
// How `kav` calls the services: through the one peer call (runtime/peers.hpp)
// with the CLI's policies and the caller's credential.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/command.hpp"
#include "common/json.hpp"
#include "runtime/peers.hpp"

namespace kav::cli {

inline constexpr int DEFAULT_TIMEOUT = 10;       // seconds per attempt
inline constexpr int DEFAULT_RETRIES = 3;        // attempts in total
inline constexpr double DEFAULT_RETRY_DELAY = 2.0;

// The header to send to `url`: Authorization with the personal access token,
// else X-Internal-Key with the service key, else nothing. A key found only in a
// .env file goes to loopback hosts only.
std::optional<std::pair<std::string, std::string>> resolve_auth_header(std::string_view url = "");
Credential cli_credential(std::string_view url, const PeerRequest& request);

// Every command: 3 attempts, waits of 2 s then 4 s, retryable statuses
// retried (a write only when it surely did not land); no credential, no call.
inline constexpr Policy COMMAND{.timeout_ms = DEFAULT_TIMEOUT * 1000,
                                .attempts = DEFAULT_RETRIES,
                                .retry_delay_s = DEFAULT_RETRY_DELAY,
                                .backoff = true,
                                .retry_statuses = true,
                                .credential = cli_credential,
                                .credential_required = true};
// The Planning commands' client: network failures retried 3 times, 2 s apart;
// refusals returned at once; sent even without a credential.
inline constexpr Policy PLANNING_COMMAND{.timeout_ms = DEFAULT_TIMEOUT * 1000,
                                         .attempts = DEFAULT_RETRIES,
                                         .retry_delay_s = DEFAULT_RETRY_DELAY,
                                         .credential = cli_credential,
                                         .form_query = false};
// A single look-up whose failure only leaves a field empty.
inline constexpr Policy LOOKUP{.timeout_ms = DEFAULT_TIMEOUT * 1000, .credential = cli_credential};
// Sign-in and minting: one plain attempt with the header the command names.
inline constexpr Policy LOGIN{.timeout_ms = 15000, .credential = forwarded_credential};

// One command request under COMMAND.
Result<Json> request(const Peer& p, PeerRequest request);
// The data of a successful request; on failure prints {"error": "HTTP {code}: {detail}"} and exits 1.
Json request_or_exit(const Peer& p, PeerRequest request);

}  // namespace kav::cli
