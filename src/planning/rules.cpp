/*
 * Lists, merges, reads, creates, updates and deletes two kinds of planning rule, guidelines and
 * standards, with one set of functions. A RuleKind value supplies the table name, scope column,
 * allowed tiers and bucket support, so the SQL and the messages are built from it. Reads check
 * tenant visibility through the caller's Access. Writes check the body first, then role and
 * visibility, and do the name check and the change inside one WriteTx that counts only once commit
 * is reached. Failures come back as an Error with an HTTP status and are not thrown here.
 */
#include "planning/rules.hpp"

#include <map>

#include "common/clock.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "planning/fields.hpp"
#include "runtime/profile.hpp"
#include "runtime/sql.hpp"

namespace kav::planning {
namespace {

constexpr std::string_view GUIDELINE_TIERS[] = {"global", "tenant", "project"};
constexpr std::string_view STANDARD_TIERS[] = {"global", "tenant", "project", "domain"};

// Higher numbers are more specific and win name clashes in merged_rules. An unknown tier gives -1,
// so it ranks below all the known ones.
int tier_priority(std::string_view tier) {
  if (tier == "global") return 0;
  if (tier == "tenant") return 1;
  if (tier == "project") return 2;
  if (tier == "domain") return 3;
  return -1;
}

// Rules of these tiers are written by admins only: they reach beyond one project.
bool admin_tier(std::string_view tier) {
  return tier == "global" || tier == "tenant";
}

// These helpers copy the RuleKind views into strings so they can be joined with + into SQL and
// messages.
std::string table(const RuleKind& k) {
  return std::string(k.table);
}
std::string scope(const RuleKind& k) {
  return std::string(k.scope);
}
std::string noun(const RuleKind& k) {
  return std::string(k.noun);
}

// Also used for a rule the caller may not see, so the reply does not tell a hidden rule from an
// absent one.
std::unexpected<Error> rule_missing(const RuleKind& k, int64_t id) {
  return fail(404, noun(k) + " not found: " + std::to_string(id));
}

std::unexpected<Error> criticality_refusal() {
  return fail(400, "criticality must be one of: mandatory, advisory");
}
bool criticality_ok(const Json& v) {
  return v == "mandatory" || v == "advisory";
}

// A tenant id from a body: absent, null and "" are none; otherwise an integer.
Result<std::optional<int64_t>> body_tenant(const Json& body) {
  auto it = body.find("tenant_id");
  // A string that strips to nothing counts as no tenant, which is a success holding an empty
  // optional, not an error.
  if (it == body.end() || it->is_null() || (it->is_string() && strip(it->get<std::string>()).empty()))
    return std::optional<int64_t>{};
  if (auto id = json_int(*it)) return std::optional<int64_t>{*id};
  return fail(400, "tenant_id must be an integer");
}

// A table name cannot be bound as an SQL parameter, so it is joined in from the RuleKind, while
// the id is bound.
std::optional<Json> rule_row(Db& db, const RuleKind& k, int64_t id) {
  return query_row(db, "SELECT * FROM " + table(k) + " WHERE id = ?", {id});
}

// The rule when the caller may see it: a tenant-tier rule of another tenant reads as missing.
Result<Json> visible_rule(Db& db, const RuleKind& k, const Access& caller, int64_t id) {
  auto row = rule_row(db, k, id);
  if (!row || !caller.can_see_tenant((*row)["tenant_id"])) return rule_missing(k, id);
  return *row;
}

// Returns nothing when the caller may act. The action must bring its own trailing space: "for "
// with tier tenant on guidelines ends the message in "required for tenant-tier guidelines".
std::optional<Error> role_for_tier(const RuleKind& k, const Access& caller, const std::string& tier,
                                   std::string_view action) {
  const char* role = admin_tier(tier) ? "admin" : "member";
  if (caller.has_role(role)) return std::nullopt;
  return error_of(403, "Role '" + std::string(role) + "' or higher required " + std::string(action) + tier + "-tier " +
                           std::string(k.table));
}

// Another rule holding this name in the same scope (NULLs count as "").
bool scope_taken(Db& db, const RuleKind& k, const Json& row, int64_t except_id) {
  // In SQL, NULL = NULL is not true, so without COALESCE two global rules with no project, scope
  // or tenant would never be seen as clashing. except_id leaves out the rule being renamed.
  return query_row(db,
                   "SELECT 1 FROM " + table(k) + " WHERE tier = ? AND COALESCE(project_name, '') = ? AND COALESCE(" +
                       scope(k) + ", '') = ? AND name = ? AND COALESCE(tenant_id, '') = ? AND id <> ?",
                   {row["tier"], json_str(row, "project_name"), json_str(row, std::string(k.scope)), row["name"],
                    json_str(row, "tenant_id"), except_id})
      .has_value();
}

std::unexpected<Error> name_taken(const RuleKind& k) {
  return fail(409, "a " + noun(k) + " with this name already exists for the given scope");
}

// The enabled rules of one tier query, by name.
Json tier_rows(Db& db, const RuleKind& k, Where where, const MergeQuery& q) {
  where.add("r.enabled = ?", 1);
  std::string from = "SELECT r.* FROM " + table(k) + " r";
  if (k.has_buckets && q.bucket) {
    // The inner join keeps only guidelines linked to the asked bucket; a guideline with no bucket
    // link drops out.
    from += " JOIN guideline_buckets gb ON gb.guideline_id = r.id";
    where.add("gb.bucket_id = ?", *q.bucket);
  }
  // A rule with no skill category applies to all of them, so it stays in the result next to the
  // exact matches.
  if (q.skill_category) where.add("(r.skill_category IS NULL OR r.skill_category = ?)", *q.skill_category);
  return select_rows(db, from, where, "ORDER BY r.name, r.id");
}

}  // namespace

// The values are positional and must follow the field order of RuleKind. The third one names the
// column that narrows a rule: language here, domain for standards.
const RuleKind GUIDELINES{
    "guidelines", "guideline",  "language", GUIDELINE_TIERS, "tier must be global, tenant, or project",
    true,         "/guidelines"};
const RuleKind STANDARDS{
    "standards", "standard",  "domain", STANDARD_TIERS, "tier must be global, tenant, project, or domain",
    false,       "/standards"};

std::unexpected<Error> desktop_tenant_refusal(std::string_view what) {
  return fail(403, std::string(what) + " are a SaaS-only feature and are not available on the desktop profile");
}

// The body is an object instead of a plain message, so a client can read which tenant it needs for
// the resource.
std::unexpected<Error> tenant_mismatch(std::string_view resource_url, int64_t tenant_id) {
  return std::unexpected(Error{
      403, Json{{"error", "tenant_mismatch"}, {"resource_url", resource_url}, {"required_tenant_id", tenant_id}}, 0});
}

Result<int64_t> tenant_id_of(const std::string& text) {
  if (auto id = parse_int(text)) return *id;
  return fail(400, "tenant_id must be an integer");
}

// The tier condition makes this empty for rules of other tiers, even if their project_name is
// filled in.
std::optional<std::string> rule_project(Db& db, const RuleKind& k, int64_t id) {
  return query_text(db, "SELECT project_name FROM " + table(k) + " WHERE id = ? AND tier = 'project'", {id});
}

Result<Json> list_rules(Db& db, const RuleKind& k, const Access& caller, const RuleQuery& q) {
  // An empty tenant_id does not count as asking for tenant rules, so on the desktop profile it is
  // not refused at this point.
  const bool tenant_asked = (q.tier && *q.tier == "tenant") || (q.tenant_id && !q.tenant_id->empty());
  if (IS_DESKTOP() && tenant_asked) return desktop_tenant_refusal("tenant-tier " + std::string(k.table));
  Where where;
  // An explicit tenant the caller cannot see is refused outright with 403, whereas without the
  // parameter such rows are silently skipped in the loop below.
  if (q.tenant_id) {
    auto tenant = tenant_id_of(*q.tenant_id);
    if (!tenant) return std::unexpected(tenant.error());
    if (!caller.can_see_tenant(*tenant)) return tenant_mismatch(k.path, *tenant);
    where.add("r.tenant_id = ?", std::to_string(*tenant));
  }
  std::string from = "SELECT r.* FROM " + table(k) + " r";
  if (k.has_buckets && q.bucket) {
    from += " JOIN guideline_buckets gb ON gb.guideline_id = r.id";
    where.add("gb.bucket_id = ?", *q.bucket);
  }
  where.add_if("r.tier = ?", q.tier).add_if("r.project_name = ?", q.project);
  where.add_if("r." + scope(k) + " = ?", q.scope).add_if("r.enabled = ?", q.enabled);
  where.add_if("r.skill_category = ?", q.skill_category);
  Json out = Json::array();
  // Tenant-tier rules only for that tenant's members; project rules only where the project is visible.
  for (auto& r : select_rows(db, from, where, "ORDER BY r.tier, r.name, r.id")) {
    if (!caller.can_see_tenant(r["tenant_id"])) continue;
    if (r["tier"] == "project" && r["project_name"].is_string() &&
        !caller.can_see_project(r["project_name"].get<std::string>()))
      continue;
    out.push_back(std::move(r));
  }
  // The reply key is the table name, so the list sits under "guidelines" or "standards".
  return Json{{std::string(k.table), out}};
}

Result<Json> merged_rules(Db& db, const RuleKind& k, const Access& caller, const MergeQuery& q) {
  if (IS_DESKTOP() && q.tenant_id && !q.tenant_id->empty())
    return desktop_tenant_refusal("tenant-tier " + std::string(k.table));
  if (q.project.empty()) return fail(400, "project query param required");
  std::optional<int64_t> tenant;
  if (q.tenant_id) {
    auto t = tenant_id_of(*q.tenant_id);
    if (!t) return std::unexpected(t.error());
    if (!caller.can_see_tenant(*t)) return tenant_mismatch(std::string(k.path) + "/merged", *t);
    tenant = *t;
  }
  // (tier name, rows) in query order.
  std::vector<std::pair<std::string, Json>> queries;
  // The order of these queries matters: it runs from least to most specific, and within the domain
  // tier it follows q.domains, which decides who keeps a shared name.
  queries.emplace_back("global", tier_rows(db, k, Where().add("r.tier = ?", "global"), q));
  if (tenant)
    queries.emplace_back(
        "tenant",
        tier_rows(db, k, Where().add("r.tier = ?", "tenant").add("r.tenant_id = ?", std::to_string(*tenant)), q));
  queries.emplace_back("project",
                       tier_rows(db, k, Where().add("r.tier = ?", "project").add("r.project_name = ?", q.project), q));
  for (const auto& d : q.domains)
    queries.emplace_back("domain", tier_rows(db, k, Where().add("r.tier = ?", "domain").add("r.domain = ?", d), q));

  // by_tier keeps the rows as queried, including those that lose their name to another tier. A
  // queried tier gets an array even when it has no rows, and all domains share a single "domain"
  // array.
  Json by_tier = Json::object();
  std::map<std::string, Json> winners;  // name -> row
  for (const auto& [tier, rows] : queries) {
    if (!by_tier.contains(tier)) by_tier[tier] = Json::array();
    for (const auto& r : rows) {
      by_tier[tier].push_back(r);
      const std::string name = r["name"].get<std::string>();
      // If "naming" exists as global (0) and project (2), 2 > 0 and the project row replaces the
      // global one. If two domains both define it, 3 > 3 is false and the domain listed first
      // keeps it.
      auto it = winners.find(name);
      // A more specific tier takes the name; within a tier the first row met keeps it.
      if (it == winners.end() || tier_priority(tier) > tier_priority(json_str(it->second, "tier"))) winners[name] = r;
    }
  }
  std::vector<Json> merged;
  for (auto& [name, row] : winners) merged.push_back(std::move(row));
  // The map yields rows in name order, and the stable sort keeps that order among equal tiers, so
  // the result runs by tier and then by name.
  std::stable_sort(merged.begin(), merged.end(), [](const Json& a, const Json& b) {
    return tier_priority(json_str(a, "tier")) < tier_priority(json_str(b, "tier"));
  });
  return Json{{std::string(k.table), merged}, {"by_tier", by_tier}};
}

Result<Json> get_rule(Db& db, const RuleKind& k, const Access& caller, int64_t id) {
  auto row = visible_rule(db, k, caller, id);
  if (!row) return std::unexpected(row.error());
  return Json{{noun(k), *row}};
}

Result<Json> create_rule(Db& db, const RuleKind& k, const Access& caller, const Json& body) {
  const std::string tier = strip(json_str(body, "tier"));
  auto tenant = body_tenant(body);
  // The order of the tests matters: *tenant is read only when parsing succeeded. On the desktop
  // profile a malformed tenant_id therefore gets this 403, and elsewhere the 400 a few lines down.
  if (IS_DESKTOP() && (tier == "tenant" || !tenant || *tenant))
    return desktop_tenant_refusal("tenant-tier " + std::string(k.table));
  // An empty tier matches nothing in the list, so it is refused here too, before the role check
  // relies on the tier.
  if (std::find(k.tiers.begin(), k.tiers.end(), tier) == k.tiers.end()) return fail(400, k.tiers_message);
  if (!tenant) return std::unexpected(tenant.error());
  if (tier == "tenant" && !*tenant) return fail(400, "tenant_id is required for tenant-tier " + std::string(k.table));
  if (auto refusal = role_for_tier(k, caller, tier, "for ")) return std::unexpected(*refusal);
  // This applies to a tenant_id sent with any tier, not just the tenant tier.
  if (*tenant && !caller.can_see_tenant(**tenant)) return tenant_mismatch(k.path, **tenant);
  const std::string name = strip(json_str(body, "name"));
  if (name.empty()) return fail(400, "name is required");
  // The default covers only an absent key; an explicit null is passed on and refused.
  const Json criticality = body.value("criticality", Json("mandatory"));
  if (!criticality_ok(criticality)) return criticality_refusal();
  std::vector<int64_t> buckets;
  // For kinds without buckets the member is ignored, even if malformed. One bad element refuses
  // the whole request before anything is written.
  if (k.has_buckets && body.contains("buckets") && !body["buckets"].is_null()) {
    if (!body["buckets"].is_array()) return fail(400, "buckets must be a list of integers");
    for (const auto& b : body["buckets"]) {
      auto id = json_int(b);
      if (!id) return fail(400, "buckets must be a list of integers");
      buckets.push_back(*id);
    }
  }
  const auto enabled = json_int(body.value("enabled", Json(1)));
  if (!enabled) return fail(400, "enabled must be an integer");

  const std::string stamp = local_seconds(now());
  ColumnValues row;
  row.set("tier", tier);
  // Free-text members are stored as given, and must be text.
  for (std::string_view key :
       {std::string_view("project_name"), k.scope, std::string_view("body"), std::string_view("created_by")}) {
    auto v = read_value(body.value(std::string(key), Json(nullptr)), Column{.name = key});
    if (!v) return std::unexpected(v.error());
    // A missing or null body is stored as empty text, while the other three members stay null.
    row.set(key, key == "body" && v->is_null() ? Json("") : *v);
  }
  row.set("name", name);
  row.set("enabled", *enabled);
  row.set("created_at", stamp);
  row.set("updated_at", stamp);
  // Stored as decimal text, for example "42", the same form that the list and merge queries bind
  // when they filter by tenant.
  row.set("tenant_id", *tenant ? Json(std::to_string(**tenant)) : Json(nullptr));
  row.set("skill_category", trimmed_or_null(body, "skill_category"));
  row.set("criticality", criticality);
  // scope_taken reads a JSON row, so the column values are copied into one. The -1 means there is
  // no row to leave out, as the new rule has no id yet.
  Json probe = Json::object();
  for (const auto& [column, value] : row.items()) probe[column] = value;
  WriteTx tx(db);
  if (scope_taken(db, k, probe, -1)) return name_taken(k);
  insert_row(db, k.table, row);
  // Must be read before the bucket links are inserted, since those inserts can change the last id.
  const int64_t id = last_insert_id(db);
  for (int64_t b : buckets)
    exec_sql(db, "INSERT OR IGNORE INTO guideline_buckets (guideline_id, bucket_id) VALUES (?, ?)", {id, b});
  tx.commit();
  return Json{{noun(k), *rule_row(db, k, id)}};
}

Result<Json> update_rule(Db& db, const RuleKind& k, const Access& caller, int64_t id, const Json& body) {
  ColumnValues sets;
  // Other members are ignored, so tier, project, scope and tenant cannot change after creation,
  // and the role check on the stored tier covers the result as well.
  for (const char* key : {"body", "criticality", "name", "enabled"})
    if (body.contains(key)) sets.set(key, body[key]);
  if (sets.empty()) return fail(400, "no valid fields to update (allowed: body, criticality, enabled, name)");
  if (const Json* c = sets.find("criticality"); c && !criticality_ok(*c)) return criticality_refusal();
  if (const Json* n = sets.find("name")) {
    if (!n->is_string() || strip(n->get<std::string>()).empty()) return fail(400, "name is required");
    sets.set("name", strip(n->get<std::string>()));
  }
  if (const Json* b = sets.find("body"); b && !b->is_string()) return fail(400, "body must be a string");
  if (const Json* e = sets.find("enabled")) {
    // Booleans are turned into 1 or 0 because the merge query compares enabled with the number 1.
    if (e->is_boolean()) {
      sets.set("enabled", e->get<bool>() ? 1 : 0);
    } else if (auto n = json_int(*e)) {
      sets.set("enabled", *n);
    } else {
      return fail(400, "enabled must be an integer");
    }
  }
  // The body was checked before this point, so a bad one gets 400 even when the id does not exist.
  // Visibility comes before role, so a hidden rule reads as 404 and not 403.
  WriteTx tx(db);
  auto row = visible_rule(db, k, caller, id);
  if (!row) return std::unexpected(row.error());
  if (auto refusal = role_for_tier(k, caller, json_str(*row, "tier"), "to update ")) return std::unexpected(*refusal);
  if (const Json* n = sets.find("name")) {
    // The stored row with just the name swapped gives scope_taken the unchanged tier, project,
    // scope and tenant. Passing the rule's own id lets a rule be saved under the name it already
    // has.
    Json renamed = *row;
    renamed["name"] = *n;
    if (scope_taken(db, k, renamed, id)) return name_taken(k);
  }
  sets.set("updated_at", local_seconds(now()));
  update_rows(db, k.table, sets, Where().add("id = ?", id));
  tx.commit();
  // The row is read again so that the reply shows the stored values, with the new updated_at.
  return Json{{noun(k), *rule_row(db, k, id)}};
}

Result<Json> delete_rule(Db& db, const RuleKind& k, const Access& caller, int64_t id) {
  WriteTx tx(db);
  auto row = visible_rule(db, k, caller, id);
  if (!row) return std::unexpected(row.error());
  if (auto refusal = role_for_tier(k, caller, json_str(*row, "tier"), "to delete ")) return std::unexpected(*refusal);
  // The links go first and in the same transaction, so no bucket link is left pointing at a
  // deleted guideline.
  if (k.has_buckets) exec_sql(db, "DELETE FROM guideline_buckets WHERE guideline_id = ?", {id});
  exec_sql(db, "DELETE FROM " + table(k) + " WHERE id = ?", {id});
  tx.commit();
  return Json{{"ok", true}};
}

}  // namespace kav::planning
