#pragma once
// The skill dependency graph of a project, built from the skill-meta blocks
// of its skills' definitions, with how often each skill ran.
#include <optional>
#include <string>

#include "common/json.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"
#include "skills/sync.hpp"

namespace kav::skills {

// {"nodes", "edges", "cycles"}; `from` and `to` bound the invocation counts only.
Result<Json> skills_graph(Db& db, const SkillsEnv& env, const std::string& project,
                          const std::optional<std::string>& from = std::nullopt,
                          const std::optional<std::string>& to = std::nullopt);
// The graph, stored as the project's skill-graph document, plus its "doc_id".
Result<Json> generate_skills_graph(Db& db, const SkillsEnv& env, const std::string& project);

// Every cycle a depth-first search from each node id (sorted) meets, rotated
// to start at its smallest id, each once: [{"node_ids", "names"}].
Json find_cycles(const Json& nodes, const Json& edges);

}  // namespace kav::skills
