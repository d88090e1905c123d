// Skill maps, enhancements and versions.
#include "common/text.hpp"
#include "skills/registry.hpp"
#include "skills/routes/handlers.hpp"

namespace kav::skills::handlers {
namespace {

// An absent parameter and a blank one both become "", which the registry functions for the map and
// the start check answer with a 400.
std::string query_or_empty(Call& c, std::string_view name) { return strip(c.query(name).value_or("")); }

// `limit` counts only when it is all digits.
std::optional<int64_t> digits_limit(Call& c) {
  const std::string v = query_or_empty(c, "limit");
  // Eighteen digits are at most 999999999999999999, which fits in 64 bits, so stoll cannot
  // overflow. "25" gives 25; "-1" or "abc" gives no limit at all, not an error.
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(v);
}

std::pair<std::string, std::string> skill_of(Call& c) { return {c.param("bucket"), c.param("skill")}; }

}  // namespace

// ---- skill maps ----

Result<Json> get_map(Call& c) { return list_map(c.db(), query_or_empty(c, "project")); }

Result<Json> post_map(Call& c) { return add_map_row(c.db(), c.body()); }

Result<Json> post_map_bulk(Call& c) { return replace_map(c.db(), c.body()); }

Result<Json> delete_map(Call& c) {
  return delete_map_row(c.db(), query_or_empty(c, "project"), query_or_empty(c, "bucket"), query_or_empty(c, "skill"));
}

Result<Json> get_skill_projects(Call& c) {
  auto visible = c.visible_projects();
  if (!visible) return std::unexpected(visible.error());
  Json rows = skill_projects(c.db(), c.param("skill"));
  // `visible` has three outcomes: an error, no list, which means no restriction, or the list of
  // projects to keep. The path names a skill and not a project, so the rows are filtered here.
  if (!*visible) return rows;
  Json out = Json::array();
  for (auto& r : rows)
    if (std::find((*visible)->begin(), (*visible)->end(), json_str(r, "project_name")) != (*visible)->end())
      out.push_back(std::move(r));
  return out;
}

Result<Json> get_project_skill_versions(Call& c) { return project_skill_versions(c.db(), c.project()); }

Result<Json> get_skills_activated(Call& c) { return skills_activated(c.db(), query_or_empty(c, "project_name")); }

// ---- enhancements ----

Result<Json> get_enhancements_token_usage(Call& c) { return enhancements_token_usage(c.db()); }

Result<Json> get_enhancements(Call& c) {
  const std::string bucket = query_or_empty(c, "bucket"), skill = query_or_empty(c, "skill");
  // Checked here because list_enhancements returns plain Json and has no way to refuse.
  if (bucket.empty() || skill.empty()) return fail(400, "bucket and skill query params required");
  return list_enhancements(c.db(), bucket, skill);
}

Result<Json> post_enhancement(Call& c) {
  // The names come from the body on this route and from the path in post_skill_enhancement;
  // add_enhancement refuses empty ones for both.
  return add_enhancement(c.db(), strip(json_str(c.body(), "bucket_id")), strip(json_str(c.body(), "skill_id")),
                         c.body());
}

// The qualifier is needed, since the unqualified name would find this handler. With nullopt the id
// alone decides, whichever skill the note belongs to.
Result<Json> delete_enhancement(Call& c) { return skills::delete_enhancement(c.db(), c.int_param("id"), std::nullopt); }

Result<Json> get_skill_enhancements(Call& c) {
  const auto [bucket, skill] = skill_of(c);
  return list_enhancements(c.db(), bucket, skill);
}

Result<Json> post_skill_enhancement(Call& c) {
  const auto [bucket, skill] = skill_of(c);
  return add_enhancement(c.db(), bucket, skill, c.body());
}

Result<Json> delete_skill_enhancement(Call& c) {
  // Passing the skill from the path makes an id that belongs to another skill a 404.
  return skills::delete_enhancement(c.db(), c.int_param("id"), skill_of(c));
}

// ---- versions ----

Result<Json> get_versions(Call& c) {
  const std::string skill = query_or_empty(c, "skill");
  if (skill.empty()) return fail(400, "skill query param required");
  return list_versions(c.db(), skill, digits_limit(c));
}

Result<Json> post_version(Call& c) { return add_version(c.db(), c.body()); }

Result<Json> get_version(Call& c) { return version_content(c.db(), c.param("skill"), c.int_param("n")); }

// Versions are keyed by skill name alone, so the bucket in this route's path plays no part in the
// lookup.
Result<Json> get_skill_version(Call& c) { return version_content(c.db(), c.param("skill"), c.int_param("n")); }

Result<Json> get_skill_versions(Call& c) {
  Json rows = list_versions(c.db(), c.param("skill"), std::nullopt);
  // Unlike get_versions, which answers an empty list, this route treats a skill without versions
  // as not found.
  if (rows.empty()) return fail(404, "no versions found");
  return rows;
}

Result<Json> get_skill_version_diff(Call& c) {
  // `a` is the old side of the diff and `b` the new one, in the order of the path.
  return version_diff(c.db(), c.param("skill"), c.int_param("a"), c.int_param("b"));
}

}  // namespace kav::skills::handlers
