// Project templates and file-tree merges.
#include "common/files.hpp"
#include "infrastructure/file_tree.hpp"
#include "infrastructure/routes/handlers.hpp"
#include "infrastructure/templates.hpp"

namespace kav::infrastructure::handlers {
namespace {

// Skills are known as the library holds them at the time of the request.
std::set<std::string> skills_now() { return known_skill_ids(skill_library_dir()); }

}  // namespace

// The infrastructure:: qualifier is needed: handlers here share their names with the functions
// they call, and the plain name would find the handler itself.
Result<Json> list_templates(Call& c) { return infrastructure::list_templates(c.db()); }

// Templates in the table were validated when written.
Result<Json> get_validation_report(Call&) { return Json::array(); }

Result<Json> get_template(Call& c) { return infrastructure::get_template(c.db(), c.param("id")); }

Result<Json> create_template(Call& c) { return infrastructure::create_template(c.db(), c.body(), skills_now()); }

// Only members present in the body change; the answer is the whole template as stored afterwards.
Result<Json> update_template(Call& c) {
  return infrastructure::update_template(c.db(), c.param("id"), c.body(), skills_now());
}

Result<Json> delete_template(Call& c) { return infrastructure::delete_template(c.db(), c.param("id")); }

Result<Json> get_merged_tree(Call& c) {
  const auto id = c.query("template_id");
  // Only a missing parameter is refused here; an id the table does not hold comes back as the 404
  // of get_template.
  if (!id) return fail(400, "template_id query parameter is required");
  // Text that is not JSON counts as an empty global tree.
  const Json global = parse_json(c.query("global_nodes").value_or("[]")).value_or(Json::array());
  // Text that parses to something else is refused, so "{}" gives 400 while "{" counts as an empty
  // tree.
  if (!global.is_array()) return fail(400, "global_nodes must be a JSON array");
  auto tmpl = infrastructure::get_template(c.db(), *id);
  if (!tmpl) return std::unexpected(tmpl.error());
  // A template stored without a tree has no file_tree member, so it merges as an empty array.
  auto merged = infrastructure::merge_trees(global, tmpl->value("file_tree", Json::array()));
  if (!merged) return std::unexpected(merged.error());
  return Json{{"nodes", std::move(*merged)}, {"template_id", *id}};
}

Result<Json> merge_trees(Call& c) {
  const Json& body = c.body();
  // Both members are checked before any merging, and the first bad one, base before overlay, names
  // the error.
  for (const char* key : {"base", "overlay"})
    if (!body.contains(key) || !body[key].is_array())
      return fail(400, "missing or invalid field: " + std::string(key) + " (must be an array)");
  auto merged = infrastructure::merge_trees(body["base"], body["overlay"]);
  if (!merged) return std::unexpected(merged.error());
  // Conflicts are worked out from the two inputs, not from the merged result.
  return Json{{"merged", std::move(*merged)}, {"conflicts", merge_conflicts(body["base"], body["overlay"])}};
}

Result<Json> get_global_tree(Call&) {
  // Read again on each request; an unreadable file, invalid JSON or a value that is not an array
  // all give empty nodes.
  const auto text = read_file(default_templates_dir() / "global-file-tree.json");
  const Json nodes = text ? parse_json(*text).value_or(Json::array()) : Json::array();
  return Json{{"nodes", nodes.is_array() ? nodes : Json::array()}};
}

}  // namespace kav::infrastructure::handlers
