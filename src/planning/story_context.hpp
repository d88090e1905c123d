#pragma once
// What an agent reads before it works a story: the story, its comments, its
// epic, whether its dependencies are finished, and which service folder it
// works in. Also the comments and completion summaries themselves.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "planning/peers.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::planning {

// Comma-separated story ids, trimmed and upper-cased; order and repeats kept.
// NULL, "", "none", "n/a" and "-" mean no dependencies.
std::vector<std::string> parse_dependencies(const Json& text);

struct DependencyGate {
  bool met = true;
  std::vector<std::string> unmet;  // missing or unfinished, in parsed order
};
DependencyGate dependency_gate(Db& db, const std::string& project, const Json& dependencies_text);

// GET /check-deps and GET /context; both need project and story.
Result<Json> check_deps(Db& db, const std::string& project, const std::string& story_id);
using ServiceResolver = std::function<ServiceContext(const Json& service_id, std::string_view project)>;
Result<Json> story_context(Db& db, const std::string& project, const std::string& story_id,
                        const ServiceResolver& resolve);

// Every comment of the project, oldest first.
Result<Json> list_comments(Db& db, const std::string& project);
// A story's comments in every project, oldest first, each with its project_name.
Json story_comments(Db& db, const std::string& story_id);
Result<Json> add_comment(Db& db, const std::string& project, const std::string& story_id, const Json& body);

Result<Json> get_task_summaries(Db& db, const std::string& project, const std::optional<std::string>& story_id,
                             const std::optional<std::string>& epic_id);
Result<Json> put_task_summary(Db& db, const std::string& project, const Json& body);

}  // namespace kav::planning
