#pragma once
// The CLI's client of the Planning service, shared by every planning command.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "runtime/peer.hpp"

namespace kav::planning {

struct PlanningReply {
  std::optional<Json> data;            // a 2xx reply ({} when empty)
  std::optional<std::string> refusal;  // the service's `error` text, or "HTTP {code}"
  int status = 0;
};

class PlanningClient {
 public:
  explicit PlanningClient(std::string base_url);
  // The Planning service of the active context (PLANNING_SERVICE_URL overrides).
  static PlanningClient from_context();
  const std::string& base_url() const { return base_; }

  // One request. Network failures are retried (3 attempts, 2 s apart; a write
  // only when it surely never arrived); when the service stays unreachable this
  // throws cli::ConnectionError "Planning service unreachable at {url}: {reason}".
  // Refusals are returned, never retried. `path` must already be encoded.
  PlanningReply call(std::string_view method, std::string_view path, const std::optional<Json>& body = std::nullopt,
                     const QueryParams& params = {}) const;

 private:
  std::string base_;
};

// "/stories/{id}" with the id percent-encoded: an id can never reshape the path or the query.
std::string seg(std::string_view value);

}  // namespace kav::planning
