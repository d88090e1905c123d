#pragma once
// What the Execution service asks other services. Every call carries the
// service key, waits at most 10 seconds and comes back as (reply, error text);
// the error texts name the peer: "planning service returned 503: down",
// "skills service unavailable: connection refused".
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "runtime/peer.hpp"

namespace kav::execution {

struct PeerSpec {
  std::string_view label;    // "planning": the first word of every error text
  std::string_view url_env;  // PLANNING_SERVICE_URL
  std::string_view key;      // service key of the active context
  std::string_view local_default;
};

inline constexpr PeerSpec PLANNING{"planning", "PLANNING_SERVICE_URL", "planning", "http://localhost:7855"};
inline constexpr PeerSpec SECURITY{"security", "SECURITY_SERVICE_URL", "security", "http://localhost:7851"};
inline constexpr PeerSpec SKILLS{"skills", "SKILLS_SERVICE_URL", "skills", "http://localhost:7853"};

inline constexpr int PEER_TIMEOUT_MS = 10000;

struct PeerResult {
  Json data;          // the reply object on success
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// `path` is already encoded (encode_path_segment for every name in it).
PeerResult call_peer(const PeerSpec& peer, std::string_view method, std::string_view path,
                     const QueryParams& params = {});
// The error text of a failed call, from what peer_call saw.
std::string peer_error_text(std::string_view label, const PeerReply& reply);

// Planning
PeerResult planning_epics(std::string_view project);
PeerResult planning_stories(std::string_view project);
PeerResult planning_metrics_overview(std::string_view project);
PeerResult planning_token_usage_by_epic(std::string_view project);
// Security and Skills
PeerResult security_ticket_token_usage(std::string_view project);
PeerResult skills_enhancement_token_usage();

// Core: whether the project is registered (any failure or empty reply: no).
bool core_project_exists(std::string_view project);

}  // namespace kav::execution
