/*
 * Creates a project from a template: fetches the template and the merged file tree from the
 * infrastructure service, lays the tree out on disk, then posts the project to core with a
 * snapshot of what was applied. The files come first, so a layout error leaves no project behind,
 * and a refused project has its layout removed again.
 */
#include "infrastructure/cli/project_template.hpp"

#include <filesystem>

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "infrastructure/file_tree.hpp"

namespace kav::infrastructure {
namespace {

using namespace kav::cli;

Json infra_or_exit(PeerRequest r) {
  r.env = "INFRA_SERVICE_URL";
  return request_or_exit(peer("infrastructure"), std::move(r));
}

// What a template preselects; all it lists when it preselects nothing itself.
Json preselected(const Json& tmpl, const char* chosen, const char* listed) {
  // An empty array counts as a choice and is returned as it is; only a missing or non-array value
  // falls back to the full list.
  if (tmpl.contains(chosen) && tmpl[chosen].is_array()) return tmpl[chosen];
  return tmpl.value(listed, Json::array());
}

}  // namespace

Json create_project_from_template(const std::string& template_id, Json body) {
  const std::string path = strip(json_str(body, "path"));
  if (path.empty()) _err("--path is required with --template: the template's files are laid out there");
  const Json tmpl = infra_or_exit({.path = "/templates/" + encode_path_segment(template_id)});
  const Json global = infra_or_exit({.path = "/file-tree/global"}).value("nodes", Json::array());
  // The global nodes travel as compact JSON text inside a query parameter.
  const Json merged = infra_or_exit({.path = "/file-tree/merged",
                                     .query = {{"template_id", template_id}, {"global_nodes", dump_compact(global)}}})
                          .value("nodes", Json::array());
  const Json documents = preselected(tmpl, "preselected_document_ids", "document_types");
  const Json skills = preselected(tmpl, "preselected_skill_ids", "skills");
  const Json version = tmpl.value("version", Json(1));
  body["applied_template_id"] = template_id;
  // The body carries the version as JSON text, so 3 becomes "3", while the result below returns
  // the original value. A template without a version counts as 1.
  body["applied_template_version"] = version.dump();
  body["applied_template_snapshot"] = dump_compact(
      Json{{"template", tmpl}, {"file_tree", merged}, {"document_types", documents}, {"skills", skills}});

  const std::filesystem::path root = std::filesystem::absolute(path);
  auto laid = lay_out_tree(root, merged);
  if (!laid) _err(error_message(laid.error()));
  auto created = request(peer("core"), {.method = "POST", .path = "/projects", .body = body});
  if (!created) {
    // Undoes the layout from the record lay_out_tree returned, and must run before _err ends the
    // command.
    remove_laid_out(root, *laid);
    _err(http_error_text(created.error()));
  }
  Json out = *created;
  out["template"] = Json{{"id", template_id},        {"version", version},         {"document_types", documents},
                         {"skills", skills},         {"created", laid->created}, {"existing", laid->existing}};
  return out;
}

}  // namespace kav::infrastructure
