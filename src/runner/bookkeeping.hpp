#pragma once
// What a finished session leaves behind: its run's outcome and token counts
// in Execution, the tokens shared over the work it touched, the refinement
// queue item it served, its worktree merged or discarded, its token revoked.
#include <functional>
#include <string>

#include "common/json.hpp"
#include "runner/session.hpp"

namespace kav::runner {

// Called for a run stored `completed` (the refinement review hook):
// project, run id, skill name, and {"run_id", "skill_name", "prompt", "notes",
// "duration_seconds", "tokens_total"}.
using RefinementTrigger = std::function<void(const std::string& project, int64_t run_id, const std::string& skill,
                                             const Json& run)>;
void set_refinement_trigger(RefinementTrigger trigger);

// Runs once the tool has ended. Never throws; every failure is one log line.
void finish_session(Session& session);

// One share of `total` for each of `parts` (0 when there are none).
double share_of(double total, size_t parts);

}  // namespace kav::runner
