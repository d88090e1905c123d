/*
 * Builds a project's skill graph from its skills_map rows: a mapped skill whose SKILL.md can be
 * read becomes a node, the calls in its skill-meta block become edges, and find_cycles then
 * searches both for loops. skills_graph settles the project's working tree first if a row needs
 * it, and merges in invocation counts before drawing edges, because an edge's weight is the count
 * of the skill it points to. generate_skills_graph runs the same build without bounds on the
 * counts and saves the JSON before adding doc_id, so the saved text lacks that field.
 */
#include "skills/graph.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/files.hpp"
#include "skills/library.hpp"

namespace kav::skills {

Json find_cycles(const Json& nodes, const Json& edges) {
  std::map<std::string, std::vector<std::string>> next;  // node id -> targets, in edge order
  std::map<std::string, std::string> names;
  for (const auto& n : nodes) {
    // Registers the node even without outgoing edges, so that the search also starts from it.
    next[json_str(n, "id")];
    names[json_str(n, "id")] = json_str(n, "name");
  }
  for (const auto& e : edges) next[json_str(e, "source")].push_back(json_str(e, "target"));

  std::set<std::string> visited, on_path;
  std::vector<std::string> path;
  std::set<std::vector<std::string>> seen;
  Json cycles = Json::array();
  auto visit = [&](auto& self, const std::string& id) -> void {
    visited.insert(id);
    on_path.insert(id);
    path.push_back(id);
    // next[id] may insert an empty entry for a target that is no node. std::map keeps references
    // to its other entries valid, so the loops further up the recursion are not disturbed.
    for (const auto& target : next[id]) {
      if (on_path.contains(target)) {
        // An edge back onto the path closes a cycle: with path a, b, c and target b, the cycle is
        // b, c.
        std::vector<std::string> cycle(std::find(path.begin(), path.end(), target), path.end());
        // Rotation gives a loop one spelling wherever it was entered: c, a, b becomes a, b, c, so
        // seen can recognise a repeat, such as one from a callee listed twice.
        std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
        if (!seen.insert(cycle).second) continue;
        Json cycle_names = Json::array();
        for (const auto& c : cycle) cycle_names.push_back(names[c]);
        cycles.push_back(Json{{"node_ids", cycle}, {"names", cycle_names}});
      } else if (!visited.contains(target)) {
        self(self, target);
      }
    }
    // Leaves the path but stays in visited, so a finished node is not searched again.
    path.pop_back();
    on_path.erase(id);
  };
  std::vector<std::string> ids;
  for (const auto& [id, _] : next) ids.push_back(id);  // std::map: sorted
  for (const auto& id : ids)
    if (!visited.contains(id)) visit(visit, id);
  return cycles;
}

Result<Json> skills_graph(Db& db, const SkillsEnv& env, const std::string& project,
                          const std::optional<std::string>& from, const std::optional<std::string>& to) {
  const Json rows = query_rows(
      db, "SELECT bucket_id, skill_id, source FROM skills_map WHERE project_name = ? ORDER BY bucket_id, skill_id",
      {project});
  // Looked up once, at the first project-sourced row, since the rows share one project. The node
  // loop dereferences tree for such rows and relies on this loop having set it or returned an
  // error.
  std::optional<std::filesystem::path> tree;
  for (const auto& r : rows) {
    if (json_str(r, "source") != "project") continue;
    auto rec = env.core_project(project);
    if (!rec) return fail(400, rec.error().text);
    if (rec->path.empty() && rec->github_url.empty())
      return fail(400, "project '" + project +
                           "' has project-sourced skills but no local path or github_url registered");
    auto path = env.workspace(project, *rec);
    if (!path) return fail(400, path.error());
    tree = *path;
    break;
  }

  const Json counts = env.invocation_counts ? env.invocation_counts(project, from, to) : Json::object();
  Json nodes = Json::array();
  for (const auto& r : rows) {
    const std::string bucket = json_str(r, "bucket_id"), skill = json_str(r, "skill_id"),
                      source = json_str(r, "source", "system");
    if (!is_plain_name(bucket) || !is_plain_name(skill)) continue;
    std::optional<std::filesystem::path> file;
    if (source == "project") {
      const auto candidate = *tree / ".claude" / "skills" / skill / "SKILL.md";
      if (is_within(*tree, candidate)) file = candidate;
    } else if (auto dir = resolve_skill_dir(env.library, bucket, skill)) {
      file = *dir / "SKILL.md";
    }
    const auto text = file ? read_file(*file) : std::nullopt;
    // A skill with no readable definition is left out of the graph without an error.
    if (!text) continue;
    const SkillInfo info = read_skill_info(*text, skill);
    const SkillMeta meta = read_skill_meta(*text);
    // Counts are keyed by skill id alone, so the same id in two buckets shows the same count.
    const Json count = counts.is_object() ? counts.value(skill, Json::object()) : Json::object();
    nodes.push_back(Json{{"id", bucket + "/" + skill},
                         {"skill_id", skill},
                         {"category", bucket},
                         {"name", info.name},
                         {"description", info.description},
                         {"intro", info.intro},
                         {"source", source},
                         {"node_type", meta.type},
                         {"calls", meta.calls},
                         {"called_by", meta.called_by},
                         {"invoke_count", count.is_object() ? count.value("count", Json(0)) : Json(0)},
                         {"last_invoked", count.is_object() ? count.value("last_invoked", Json(nullptr)) : Json(nullptr)}});
  }

  // Calls name a skill id without its bucket, and emplace keeps the first node. With a/lint and
  // b/lint, a call to lint points to a/lint. The pointers lead into nodes, which must not change
  // until the edges are built.
  std::map<std::string, const Json*> by_skill;
  for (const auto& n : nodes) by_skill.emplace(json_str(n, "skill_id"), &n);
  Json edges = Json::array();
  for (const auto& n : nodes)
    for (const auto& callee : n["calls"]) {
      if (!callee.is_string()) continue;
      const auto it = by_skill.find(callee.get<std::string>());
      if (it == by_skill.end()) continue;
      edges.push_back(Json{{"source", n["id"]}, {"target", (*it->second)["id"]}, {"weight", (*it->second)["invoke_count"]}});
    }
  Json cycles = find_cycles(nodes, edges);
  return Json{{"nodes", std::move(nodes)}, {"edges", std::move(edges)}, {"cycles", std::move(cycles)}};
}

Result<Json> generate_skills_graph(Db& db, const SkillsEnv& env, const std::string& project) {
  auto graph = skills_graph(db, env, project);
  if (!graph) return graph;
  auto saved = env.save_graph(project, dump_compact(*graph));
  if (!saved) return fail(400, "graph generated but failed to save: " + saved.error());
  Json out = std::move(*graph);
  out["doc_id"] = *saved;
  return out;
}

}  // namespace kav::skills
