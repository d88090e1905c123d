#pragma once
// Guidelines (how a team works) and standards (how code in a domain is
// written): named texts in tiers, from the whole installation down to one
// project or domain, merged so that the most specific enabled rule of a name
// wins. Both kinds share one table layout and one set of routes.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "planning/access.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::planning {

struct RuleKind {
  std::string_view table;                   // "guidelines"
  std::string_view noun;                    // "guideline"
  std::string_view scope;                   // the column beside the project: "language" / "domain"
  std::span<const std::string_view> tiers;  // accepted on create, least specific first
  std::string_view tiers_message;           // "tier must be global, tenant, or project"
  bool has_buckets;
  std::string_view path;  // "/guidelines", as tenant refusals name it
};
extern const RuleKind GUIDELINES;
extern const RuleKind STANDARDS;

struct RuleQuery {
  std::optional<std::string> tier, project, scope, skill_category, tenant_id;
  std::optional<int64_t> bucket, enabled;
};
Result<Json> list_rules(Db& db, const RuleKind& kind, const Access& caller, const RuleQuery& q);

struct MergeQuery {
  std::string project;
  std::optional<int64_t> bucket;
  std::optional<std::string> skill_category, tenant_id;
  std::vector<std::string> domains;  // standards: one tier query per value, in order
};
// {"guidelines" | "standards": winners, "by_tier": {tier: rows}}.
Result<Json> merged_rules(Db& db, const RuleKind& kind, const Access& caller, const MergeQuery& q);

Result<Json> get_rule(Db& db, const RuleKind& kind, const Access& caller, int64_t id);
Result<Json> create_rule(Db& db, const RuleKind& kind, const Access& caller, const Json& body);
Result<Json> update_rule(Db& db, const RuleKind& kind, const Access& caller, int64_t id, const Json& body);
Result<Json> delete_rule(Db& db, const RuleKind& kind, const Access& caller, int64_t id);

// The project of a project-tier rule; other tiers belong to no project.
std::optional<std::string> rule_project(Db& db, const RuleKind& kind, int64_t id);

// The hosted-only refusal for tenant-scoped requests under the desktop profile.
std::unexpected<Error> desktop_tenant_refusal(std::string_view what);
// Another tenant's resource: 403 {"error": "tenant_mismatch", "resource_url", "required_tenant_id"}.
std::unexpected<Error> tenant_mismatch(std::string_view resource_url, int64_t tenant_id);
// A tenant id given as text: the integer, or 400 "tenant_id must be an integer".
Result<int64_t> tenant_id_of(const std::string& text);

}  // namespace kav::planning
