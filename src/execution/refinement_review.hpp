#pragma once
// The refinement review's text: the prompt a reviewing skill gets about a
// finished run, and reading its answer back into suggestions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kav::execution {

// What the review checks: the project's enabled observations (active) and
// disabled ones (skipped), or the factory defaults when it has no settings.
struct ObservationSet {
  bool defaults = true;
  std::vector<Json> active, skipped;  // {"name", "type", "category"}
};
// From the project's categories and all its observations (each with
// "category_name"); no categories means the defaults.
ObservationSet observation_set(const Json& categories, const Json& observations);
ObservationSet default_observation_set();

std::string builtin_reviewer_instructions();

struct ReviewInput {
  std::string instructions, project, skill;
  Json context;  // run_id, prompt, notes, duration_seconds, tokens_total, output, tool_calls
  ObservationSet observations;
  std::optional<std::string> skill_definition;
};
std::string build_review_prompt(const ReviewInput& in);

struct ParsedEnhancement {
  std::string type, title, body;
  Json data = Json::object();
};
struct ParsedSuggestion {
  std::string category, body;
  std::vector<ParsedEnhancement> enhancements;
};
struct ParsedReview {
  Json quality_score = nullptr;
  std::vector<ParsedSuggestion> suggestions;
};
ParsedReview parse_review_answer(std::string_view text);

// What stands in for a review that could not run.
std::string stub_answer(const std::string& skill);

// Where a reviewed skill's definition may be, in order of preference; none
// when the skill name could leave the project's folder.
std::vector<std::string> skill_definition_paths(const std::string& project_path, const std::string& skill);

}  // namespace kav::execution
