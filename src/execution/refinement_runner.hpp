#pragma once
// The refinement runner: after a skill run completes in a project that asks
// for it, a reviewing skill reads the run and its answer becomes a block of
// suggestions on that run. It runs in the process that hosts the agent
// runner's sessions, on a thread of its own per review.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "execution/refinement_review.hpp"
#include "runner/provider.hpp"

namespace kav::execution {

// What the runner needs from the process hosting it.
struct RefinementHost {
  // The project's Core row ({"path", "provider_name", "refinement_enabled"}), or nullopt.
  std::function<std::optional<Json>(const std::string& project)> project;
  // The provider of that name, or nullptr.
  std::function<runner::LLMProvider*(const std::string& name)> provider;
  // A new skill run: (run id, error text).
  std::function<std::pair<std::optional<int64_t>, std::string>(const std::string& project, const std::string& skill,
                                                               const std::string& session_id)>
      start_run;
  // Sets the run's status, and its notes when `notes` is non-empty.
  std::function<void(const std::string& project, int64_t run_id, const std::string& status, const std::string& notes)>
      update_run;
  // Marks the reviewed run as one refinement looked at.
  std::function<void(const std::string& project, int64_t run_id)> stamp_reviewed;
  // The project's categories and all its observations; throws when they cannot be read.
  std::function<std::pair<Json, Json>(const std::string& project)> settings;
  // Stores the block and its rows for the reviewed run.
  std::function<void(const std::string& project, int64_t run_id, const ParsedReview& review)> store_review;
};

struct RefinementTimings {
  std::chrono::milliseconds poll{2000}, limit{300000};
  // How long to wait for the session's own end-of-run bookkeeping before the
  // runner writes its verdict, so neither overwrites the other.
  std::chrono::milliseconds bookkeeping{30000};
};

// The review itself, on the calling thread. Never throws.
void run_refinement_review(const RefinementHost& host, const RefinementTimings& timings, const std::string& project,
                           int64_t run_id, const std::string& skill, const Json& context);

// Looks the project up and, when refinement is on for it, starts the review
// on its own thread. Returns at once; never throws.
void trigger_execution_refinement(const RefinementHost& host, const std::string& project, int64_t run_id,
                                  const std::string& skill, const Json& context);
inline void maybe_trigger_refinement(const RefinementHost& host, const std::string& project, int64_t run_id,
                                     const std::string& skill, const Json& context) {
  trigger_execution_refinement(host, project, run_id, skill, context);
}

// The host over HTTP: Core for projects, Execution for runs, settings and
// blocks, and this process's claude provider.
RefinementHost service_refinement_host();

// Hooks the runner to the agent runner's end-of-run bookkeeping.
void install_refinement_trigger();

}  // namespace kav::execution
