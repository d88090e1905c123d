// Guidelines and standards: lists, the merged view, and rules by id.
#include "planning/routes/handlers.hpp"
#include "planning/rules.hpp"

namespace kav::planning::handlers {
namespace {

// Shared by both kinds of rule. The RuleKind decides which query parameters count, so the two
// public handlers stay identical apart from their constant.
Result<Json> list_of(Call& c, const RuleKind& kind) {
  RuleQuery q;
  q.tier = c.query("tier");
  // An empty project is left unset, so the filter tells "no project given" from a project with an
  // empty name.
  if (!c.project().empty()) q.project = c.project();
  // The name of the parameter itself comes from the kind, so guidelines and standards can each use
  // their own word for scope.
  q.scope = c.query(kind.scope);
  q.skill_category = c.query("skill_category");
  q.tenant_id = c.query("tenant_id");
  q.enabled = c.query_int("enabled");
  // For a kind without buckets the parameter is ignored, not rejected.
  if (kind.has_buckets) q.bucket = c.query_int("bucket");
  return list_rules(c.db(), kind, access(c), q);
}

Result<Json> merged_of(Call& c, const RuleKind& kind) {
  // Here the project is copied even when empty, unlike in list_of.
  MergeQuery q;
  q.project = c.project();
  q.skill_category = c.query("skill_category");
  q.tenant_id = c.query("tenant_id");
  if (kind.has_buckets) q.bucket = c.query_int("bucket");
  // Domains are the counterpart of buckets: a kind reads one or the other. `domain` may be
  // repeated, and empty values are dropped, so "domain=a&domain=&domain=b" gives [a, b].
  if (!kind.has_buckets)
    for (auto& d : c.query_all("domain"))
      if (!d.empty()) q.domains.push_back(std::move(d));
  return merged_rules(c.db(), kind, access(c), q);
}

}  // namespace

Result<Json> get_guidelines(Call& c) {
  return list_of(c, GUIDELINES);
}
Result<Json> get_standards(Call& c) {
  return list_of(c, STANDARDS);
}
Result<Json> get_merged_guidelines(Call& c) {
  return merged_of(c, GUIDELINES);
}
Result<Json> get_merged_standards(Call& c) {
  return merged_of(c, STANDARDS);
}
Result<Json> get_guideline(Call& c) {
  // access(c) goes along with the id, so the rule functions can judge tenant, project and role for
  // the rule they find.
  return get_rule(c.db(), GUIDELINES, access(c), c.int_param("n"));
}
Result<Json> get_standard(Call& c) {
  return get_rule(c.db(), STANDARDS, access(c), c.int_param("n"));
}
Result<Json> post_guideline(Call& c) {
  return create_rule(c.db(), GUIDELINES, access(c), c.body());
}
Result<Json> post_standard(Call& c) {
  return create_rule(c.db(), STANDARDS, access(c), c.body());
}
Result<Json> patch_guideline(Call& c) {
  return update_rule(c.db(), GUIDELINES, access(c), c.int_param("n"), c.body());
}
Result<Json> patch_standard(Call& c) {
  return update_rule(c.db(), STANDARDS, access(c), c.int_param("n"), c.body());
}
Result<Json> delete_guideline(Call& c) {
  return delete_rule(c.db(), GUIDELINES, access(c), c.int_param("n"));
}
Result<Json> delete_standard(Call& c) {
  return delete_rule(c.db(), STANDARDS, access(c), c.int_param("n"));
}

// The table uses this for the by-id rows of guidelines, before the handler applies access(c).
std::optional<std::string> guideline_owner(Call& c) {
  return rule_project(c.db(), GUIDELINES, c.int_param("n"));
}
std::optional<std::string> standard_owner(Call& c) {
  return rule_project(c.db(), STANDARDS, c.int_param("n"));
}

}  // namespace kav::planning::handlers
