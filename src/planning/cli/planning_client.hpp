#pragma once
// How the Planning commands talk to the Planning service: the one peer call
// under the Planning commands' policy, plus the shared reading of replies.
#include <string>
#include <string_view>

#include "cli/client.hpp"
#include "common/json.hpp"
#include "runtime/error.hpp"

namespace kav::planning {

// One request. Network failures are retried (3 attempts, 2 s apart; a write
// only when it surely never arrived); when the service stays unreachable this
// throws cli::ConnectionError "Planning service unreachable at {url}: {reason}".
// Refusals are returned, never retried. The path must already be encoded.
Result<Json> planning_call(PeerRequest request);

// A single GET of another service with the CLI credential; any failure,
// a refusal included, counts as nothing found.
std::optional<Json> look_up(const Peer& p, PeerRequest request);

// A refusal's message: the reply's `error` member, else "HTTP {code}".
std::string refusal_text(const Error& e);
// The reply's data, or exit with the refusal's message.
Json data_or_exit(const Result<Json>& r);
// A member of the reply when present and not null, else the fallback.
Json member_or(const Json& data, const char* key, Json fallback);

// An integer option as query text, or nullopt when not given.
std::optional<std::string> opt_int_text(const cli::Args& args, const char* name);
// POSTs the command's body to `path`; an existing row (409) counts as done, so
// the command can be repeated. Prints {"ok": true, id_key: the --id_option value}.
void create_once(const cli::Args& args, const char* path, const char* id_option, const char* id_key);

// The first active milestone of the project whose id or abbreviation (upper-cased)
// matches the reference, or, with `by_name`, whose name is exactly it.
std::optional<Json> find_milestone(const std::string& project, const std::string& reference, bool by_name);

// A command's option fields (args.body()) as a query: empty values left out,
// a repeated option as one value each.
QueryParams as_query(const Json& fields);

// "/stories/{id}" with the id percent-encoded: an id can never reshape the path or the query.
std::string seg(std::string_view value);
// A story id trimmed and upper-cased.
std::string normalised(const std::string& story);

}  // namespace kav::planning
