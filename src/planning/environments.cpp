/*
 * Keeps the environments, product modes and platforms, the pairings that join them, and the
 * actions, gates and epic promotion steps read through those pairings. A Table constant describes
 * each updatable table, and the shared helpers for reading, updating, inserting and deleting work
 * from it. Request bodies are checked before the write transaction opens; checks that depend on
 * other rows of the same table, such as a taken name, run inside it, just before the write. The
 * last part reads: it resolves an environment, walks its active pairings and weighs their enabled
 * gates against the check results a caller sends, both to report a status and to refuse a step.
 */
#include "planning/environments.hpp"

#include <algorithm>
#include <map>
#include <span>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "planning/fields.hpp"
#include "planning/rules.hpp"
#include "runtime/profile.hpp"
#include "runtime/sql.hpp"

namespace kav::planning {
namespace {

// The same list is spelled out again in the choices of ACTION_UPDATE and in the refusal texts of
// the action and step functions, so a new type has to be added in all of them.
// epic_promotion_status also loops over it to give one step entry per type.
constexpr std::string_view ACTION_TYPES[] = {"deploy", "test", "promote"};
// The refusal text in record_promotion_step repeats these words; keep the two in step.
constexpr std::string_view STEP_STATUSES[] = {"pending", "passed", "failed"};

// Exact, case-sensitive comparison: "Deploy" is not in ACTION_TYPES.
bool one_of(std::span<const std::string_view> set, const std::string& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// A string id is put in as it stands, without JSON quotes, and other values as their JSON text: id
// 12 gives "environment not found: 12".
std::unexpected<Error> missing(const std::string& what, const Json& id) {
  return fail(404, what + " not found: " + (id.is_string() ? id.get<std::string>() : id.dump()));
}

// One updatable table of this area: what a PATCH may set and how its row is named.
struct Table {
  // Goes into the SQL text by concatenation, as a table name can't be a bound parameter, so it has
  // to be a fixed name from this code.
  std::string_view name;       // SQL table
  std::string_view noun;       // "environment", as the 404 text names it
  std::string_view reply_key;  // "environment"
  // Points at one of the constant arrays below, which live as long as the program, so copying a
  // Table is cheap and leaves no dangling span.
  std::span<const Column> updatable;
  // Written by hand for the 400 text and not derived from updatable: a column added to the array
  // has to be added here too, or the message leaves it out.
  std::string_view allowed;           // "active, description, name, promotion_order"
  // Left empty, as for pairings and actions, it switches off the name check in read_updates.
  std::string_view name_column = {};  // a column that may not be emptied
};

// project_name is not among these columns, so a PATCH can't move an environment to another
// project. The name check in update_named relies on that, since it looks for duplicates in the
// project of the stored row.
constexpr Column ENV_UPDATE[] = {{.name = "active", .type = ColType::flag_any, .nullable = false},
                                 {.name = "description"},
                                 {.name = "name", .trim = Trim::strip},
                                 {.name = "promotion_order", .type = ColType::integer_any}};
// Shared by product modes and platforms. Neither the project of a mode nor the tenant of a
// platform is listed, so the scope in which a name is unique stays as it was set on creation.
constexpr Column NAMED_UPDATE[] = {{.name = "active", .type = ColType::flag_any, .nullable = false},
                                   {.name = "description"},
                                   {.name = "name", .trim = Trim::strip}};
// The two ends of a pairing, environment_id and product_mode_id, can't be changed here. That keeps
// the rule checked by create_env_product_mode, that both belong to one project, true for the life
// of the row.
constexpr Column PAIRING_UPDATE[] = {{.name = "active", .type = ColType::flag_any, .nullable = false},
                                     {.name = "platform_id", .type = ColType::integer_any}};
// The pairing an action belongs to is not updatable; to move an action, delete it and create it
// under the other pairing.
constexpr Column ACTION_UPDATE[] = {{.name = "action_type", .nullable = false, .choices = "deploy|test|promote"},
                                    {.name = "enabled", .type = ColType::flag_any, .nullable = false},
                                    {.name = "instructions", .nullable = false}};
// Differs from GATE_CREATE in create_env_gate, which has no gate_name because that function reads,
// trims and checks the name itself.
constexpr Column GATE_UPDATE[] = {{.name = "description"},
                                  {.name = "enabled", .type = ColType::flag_any, .nullable = false},
                                  {.name = "gate_name", .nullable = false, .trim = Trim::strip},
                                  {.name = "required", .type = ColType::flag_any, .nullable = false}};

constexpr Table ENVIRONMENTS{
    "environments", "environment", "environment", ENV_UPDATE, "active, description, name, promotion_order", "name"};
constexpr Table PRODUCT_MODES{
    "product_modes", "product mode", "product_mode", NAMED_UPDATE, "active, description, name", "name"};
constexpr Table PLATFORMS{"platforms", "platform", "platform", NAMED_UPDATE, "active, description, name", "name"};
// Has no name_column: a pairing is known by its two ends, so there is no name that could be
// emptied.
constexpr Table PAIRINGS{"environment_product_modes", "environment product mode", "environment_product_mode",
                         PAIRING_UPDATE, "active, platform_id"};
constexpr Table ACTIONS{"environment_actions", "environment action", "environment_action", ACTION_UPDATE,
                        "action_type, enabled, instructions"};
constexpr Table GATES{"environment_promotion_gates",
                      "environment promotion gate",
                      "environment_promotion_gate",
                      GATE_UPDATE,
                      "description, enabled, gate_name, required",
                      "gate_name"};

// Selects every column, so a column added to the table shows up in the replies without a change
// here. Returns nullopt when no row has this id, which the callers turn into a 404.
std::optional<Json> row_of(Db& db, const Table& t, int64_t id) {
  return query_row(db, "SELECT * FROM " + std::string(t.name) + " WHERE id = ?", {id});
}

// Wraps the row under the table's reply_key, e.g. {"environment": {...}}. The writing helpers end
// with it too, so a reply shows the stored row with its stamps and column defaults, not an echo of
// the request.
Result<Json> reply_row(Db& db, const Table& t, int64_t id) {
  auto row = row_of(db, t, id);
  if (!row) return missing(std::string(t.noun), id);
  return Json{{std::string(t.reply_key), *row}};
}

// A conflict a write would cause, or nullopt.
using Check = std::function<std::optional<Error>(const Json& current, const ColumnValues& sets)>;

// PATCH: only the allowed members present, each checked; nothing left is 400.
Result<ColumnValues> read_updates(const Table& t, const Json& body) {
  // Reads the columns listed in updatable; the error of the first stage is passed on unchanged.
  auto sets = read_columns(body, t.updatable);
  if (!sets) return std::unexpected(sets.error());
  if (sets->empty()) return fail(400, "no valid fields to update (allowed: " + std::string(t.allowed) + ")");
  // Runs on the value read_columns returns. The name columns are declared with Trim::strip, so a
  // name of blanks is refused like an empty one. A body without the name column passes, since a
  // PATCH need not rename.
  if (!t.name_column.empty())
    if (const Json* n = sets->find(t.name_column); n && (n->is_null() || n->get<std::string>().empty()))
      return fail(400, std::string(t.name_column) + " is required");
  return sets;
}

// Shared end of the updates. The row is read again inside the transaction, so the 404 and the
// check judge the state being written over, not one read earlier. An early return leaves before
// commit. sets is taken by value because updated_at is added to it.
Result<Json> write_updates(Db& db, const Table& t, int64_t id, ColumnValues sets, const Check& check = {}) {
  WriteTx tx(db);
  auto row = row_of(db, t, id);
  if (!row) return missing(std::string(t.noun), id);
  // The check sees the stored row and the new values together, which lets it take the scope, such
  // as project_name, from the row when the body doesn't carry it.
  if (check)
    if (auto refusal = check(*row, sets)) return std::unexpected(*refusal);
  // Set after the values from the body, and updated_at is in none of the updatable lists, so a
  // caller can't choose the stamp.
  sets.set("updated_at", local_seconds(now()));
  update_rows(db, t.name, sets, Where().add("id = ?", id));
  tx.commit();
  return reply_row(db, t, id);
}

// Stamps and the given members for an insert; returns the new row.
Result<Json> insert_and_reply(Db& db, const Table& t, ColumnValues row) {
  // Taken once, so that created_at and updated_at of a new row are equal; a later updated_at then
  // shows that the row was changed.
  const std::string stamp = local_seconds(now());
  row.set("created_at", stamp);
  row.set("updated_at", stamp);
  insert_row(db, t.name, row);
  // Has to follow the insert directly: another insert on this connection in between would make it
  // name a different row. The callers hold the transaction open around this function and commit
  // after it.
  const int64_t id = last_insert_id(db);
  return reply_row(db, t, id);
}

// A name another row of the same project (or platform scope) already holds.
bool name_held(Db& db, std::string_view table, std::string_view scope_sql, const Params& scope, const Json& name,
               int64_t except_id) {
  // The order of the parameters follows the placeholders: first those of scope_sql, then the name,
  // then the id to leave out. Creation passes -1, as there is no row of its own yet; an update
  // passes its own id, so that saving a row under its present name is no conflict.
  Params params = scope;
  params.push_back(name);
  params.push_back(except_id);
  return query_row(
             db,
             "SELECT 1 FROM " + std::string(table) + " WHERE " + std::string(scope_sql) + " AND name = ? AND id <> ?",
             params)
      .has_value();
}

// ---- cascades (foreign keys are off in planning.db) ----

void delete_pairings(Db& db, std::string_view where_column, int64_t id) {
  // where_column is concatenated into the SQL, so callers pass a fixed column name:
  // "environment_id" or "product_mode_id". The pairings must go last, because the first two
  // statements find their rows through them; deleted first, they would leave their actions and
  // gates behind with no way to reach them.
  const std::string ids = "SELECT id FROM environment_product_modes WHERE " + std::string(where_column) + " = ?";
  exec_sql(db, "DELETE FROM environment_actions WHERE environment_product_mode_id IN (" + ids + ")", {id});
  exec_sql(db, "DELETE FROM environment_promotion_gates WHERE environment_product_mode_id IN (" + ids + ")", {id});
  exec_sql(db, "DELETE FROM environment_product_modes WHERE " + std::string(where_column) + " = ?", {id});
}

// Deletes a row with what hangs off it, in one transaction. The row is looked up first, so an
// unknown id gives a 404 and children() is not run. children must not open or commit a transaction
// of its own, since it runs inside this one.
Result<Json> delete_with(Db& db, const Table& t, int64_t id, const std::function<void()>& children) {
  WriteTx tx(db);
  if (!row_of(db, t, id)) return missing(std::string(t.noun), id);
  children();
  exec_sql(db, "DELETE FROM " + std::string(t.name) + " WHERE id = ?", {id});
  tx.commit();
  return Json{{"ok", true}};
}

// ---- pairings with details ----

Json with_details(Db& db, Json pairing) {
  // Both lookups are by id and ignore the active flag. A mode or platform that is not found
  // becomes null instead of an error, as does a pairing without a platform, so readers have to
  // expect null in either member.
  auto mode = query_row(db, "SELECT * FROM product_modes WHERE id = ?", {pairing["product_mode_id"]});
  auto platform = pairing["platform_id"].is_null()
                      ? std::nullopt
                      : query_row(db, "SELECT * FROM platforms WHERE id = ?", {pairing["platform_id"]});
  pairing["product_mode"] = mode ? *mode : Json(nullptr);
  pairing["platform"] = platform ? *platform : Json(nullptr);
  return pairing;
}

// Needs a pairing that has been through with_details, which adds "product_mode". A pairing whose
// mode is null gets the name "", which sorts before the others.
std::string mode_name(const Json& pairing) {
  const Json& m = pairing["product_mode"];
  return m.is_object() ? json_str(m, "name") : "";
}

// Sorting happens here and not in SQL because the name comes from another table and is added after
// the query. The sort is stable, so rows with equal names keep the id order of the query. Names
// compare byte by byte: "Web" comes before "desktop".
void sort_by_mode_name(std::vector<Json>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) { return mode_name(a) < mode_name(b); });
}

// Looks at the flag of the pairing itself; whether its mode or platform is active is not
// consulted. The environment's own flag is also left to the caller. The context and both promotion
// status functions build on this list.
std::vector<Json> active_pairings(Db& db, int64_t environment_id) {
  std::vector<Json> out;
  for (auto& p : query_rows(db,
                            "SELECT * FROM environment_product_modes WHERE environment_id = ? AND active = 1 "
                            "ORDER BY id",
                            {environment_id}))
    out.push_back(with_details(db, std::move(p)));
  sort_by_mode_name(out);
  return out;
}

// A platform the caller may use: it exists and is global or of one of its tenants.
std::optional<Error> platform_usable(Db& db, const Access& caller, const Json& platform_id) {
  // No platform is a valid choice for a pairing, so null passes.
  if (platform_id.is_null()) return std::nullopt;
  auto p = query_row(db, "SELECT tenant_id FROM platforms WHERE id = ?", {platform_id});
  // An unknown platform and one of a tenant the caller can't see get the same 404, so the reply
  // doesn't tell them apart.
  if (!p || !caller.can_see_tenant((*p)["tenant_id"]))
    return error_of(404, "platform not found: " + platform_id.dump());
  return std::nullopt;
}

// ---- platforms ----

Result<Json> visible_platform(Db& db, const Access& caller, int64_t id) {
  // Used by get, update and delete, so an id outside the caller's tenants looks the same as one
  // that doesn't exist.
  auto row = row_of(db, PLATFORMS, id);
  if (!row || !caller.can_see_tenant((*row)["tenant_id"])) return missing("platform", id);
  return *row;
}

// In a hosted installation the global catalog is shared by every tenant: only admins change it.
std::optional<Error> platform_write_role(const Access& caller, const Json& tenant_id) {
  // Bites when three things hold together: a hosted installation, a platform without a tenant, and
  // a caller below admin. A platform with a tenant passes here; whether the caller may see that
  // tenant is checked by the functions that call this.
  if (IS_SAAS() && tenant_id.is_null() && !caller.has_role("admin"))
    return error_of(403, "Role 'admin' or higher required for global platforms");
  return std::nullopt;
}

// One wording for both places that refuse a tenant on a desktop installation: listing and creating
// platforms.
std::unexpected<Error> platform_refusal() {
  return desktop_tenant_refusal("tenant-scoped platforms");
}

// The detail is stored as text: a string stays as it is, anything else becomes compact JSON, so
// {"build": 7} is kept as {"build":7}. decoded_detail turns it back when the step is read.
std::string step_detail_text(const Json& detail) {
  return detail.is_string() ? detail.get<std::string>() : dump_compact(detail);
}

// Text that parses as JSON comes back as that value and other text as the string itself. The
// stored text doesn't record which it was, so a detail sent as the string "42" is returned as the
// number 42, while "build ok" stays a string.
Json decoded_detail(const Json& stored) {
  if (!stored.is_string()) return stored;
  if (auto j = parse_json(stored.get<std::string>())) return *j;
  return stored;
}

}  // namespace

// ---- owners ----

std::optional<std::string> environment_project(Db& db, int64_t id) {
  // The owner lookups of this group give the project an id belongs to, or nullopt when the id
  // leads to none; create_env_product_mode uses the first two to test what the caller may see.
  return query_text(db, "SELECT project_name FROM environments WHERE id = ?", {id});
}
std::optional<std::string> product_mode_project(Db& db, int64_t id) {
  return query_text(db, "SELECT project_name FROM product_modes WHERE id = ?", {id});
}
// A pairing has no project column of its own, so the project is taken from its environment. With
// the inner join, a pairing whose environment is gone has no project.
std::optional<std::string> pairing_project(Db& db, int64_t id) {
  return query_text(db,
                    "SELECT e.project_name FROM environment_product_modes p JOIN environments e ON e.id = "
                    "p.environment_id WHERE p.id = ?",
                    {id});
}
// Two steps up: from the action to its pairing, then from the pairing to the environment's
// project. An unknown action stops at the first step with nullopt.
std::optional<std::string> action_project(Db& db, int64_t id) {
  auto pairing = query_value(db, "SELECT environment_product_mode_id FROM environment_actions WHERE id = ?", {id});
  return pairing.is_null() ? std::nullopt : pairing_project(db, pairing.get<int64_t>());
}
// Takes the same way up as action_project, starting from the gates table.
std::optional<std::string> gate_project(Db& db, int64_t id) {
  auto pairing =
      query_value(db, "SELECT environment_product_mode_id FROM environment_promotion_gates WHERE id = ?", {id});
  return pairing.is_null() ? std::nullopt : pairing_project(db, pairing.get<int64_t>());
}

// ---- environments and product modes ----

Json list_environments(Db& db, const std::string& project, std::optional<int64_t> active) {
  Where where;
  where.add("project_name = ?", project).add_if("active = ?", active);
  // "promotion_order IS NULL" is 0 for environments with an order and 1 for those without, so the
  // latter come last: orders 2, none, 1 are listed as 1, 2, none. Name and id settle ties.
  return Json{{"environments", select_rows(db, "SELECT * FROM environments", where,
                                           "ORDER BY promotion_order IS NULL, promotion_order, name, id")}};
}

Result<Json> get_environment(Db& db, int64_t id) {
  return reply_row(db, ENVIRONMENTS, id);
}

namespace {
// Environments and product modes: a name unique per project, on creation and on rename.
Result<Json> create_named(Db& db, const Table& t, const std::string& project, const Json& body,
                          std::span<const Column> extra, const std::string& taken) {
  // The name is trimmed before both the empty test and the duplicate test, so " Staging " and
  // "Staging" count as the same name.
  const std::string name = strip(json_str(body, "name"));
  if (project.empty() || name.empty()) return fail(400, "project_name and name are required");
  auto fields = read_columns(body, extra);
  if (!fields) return std::unexpected(fields.error());
  ColumnValues row;
  row.set("project_name", project);
  row.set("name", name);
  // extra must not list name or project_name, or a value from the body would replace the checked
  // ones set above.
  for (const auto& [column, value] : fields->items()) row.set(column, value);
  // A row is active unless the body says otherwise.
  if (!row.has("active")) row.set("active", 1);
  // The name test and the insert share this transaction. Testing before it would let another
  // writer take the name between the two steps.
  WriteTx tx(db);
  if (name_held(db, t.name, "project_name = ?", {project}, name, -1)) return fail(409, taken);
  auto reply = insert_and_reply(db, t, row);
  tx.commit();
  return reply;
}

// A rename is tested against the project of the stored row, which the request body can't change.
// Without "name" in the body the duplicate test is skipped. The lambda runs inside write_updates,
// before this function returns, so capturing by reference is fine.
Result<Json> update_named(Db& db, const Table& t, int64_t id, const Json& body, const std::string& taken) {
  auto sets = read_updates(t, body);
  if (!sets) return std::unexpected(sets.error());
  return write_updates(db, t, id, std::move(*sets),
                       [&](const Json& current, const ColumnValues& s) -> std::optional<Error> {
                         const Json* name = s.find("name");
                         if (name && name_held(db, t.name, "project_name = ?", {current["project_name"]}, *name, id))
                           return error_of(409, taken);
                         return std::nullopt;
                       });
}

// name and project_name are missing on purpose: create_named reads and checks them itself.
constexpr Column ENV_CREATE[] = {{.name = "promotion_order", .type = ColType::integer_any},
                                 {.name = "description"},
                                 {.name = "active", .type = ColType::flag_any, .nullable = false}};
// Used by create_platform as well, so a column added here also becomes settable on new platforms.
constexpr Column MODE_CREATE[] = {{.name = "description"},
                                  {.name = "active", .type = ColType::flag_any, .nullable = false}};
// Creation and rename refuse with the same words; the same goes for MODE_TAKEN.
constexpr std::string_view ENV_TAKEN = "an environment with this name already exists for this project";
constexpr std::string_view MODE_TAKEN = "a product mode with this name already exists for this project";
}  // namespace

Result<Json> create_environment(Db& db, const std::string& project, const Json& body) {
  return create_named(db, ENVIRONMENTS, project, body, ENV_CREATE, std::string(ENV_TAKEN));
}

Result<Json> update_environment(Db& db, int64_t id, const Json& body) {
  return update_named(db, ENVIRONMENTS, id, body, std::string(ENV_TAKEN));
}

// The pairings of the environment go with it, and with them their actions and gates. The product
// modes and platforms they pointed to stay.
Result<Json> delete_environment(Db& db, int64_t id) {
  return delete_with(db, ENVIRONMENTS, id, [&] { delete_pairings(db, "environment_id", id); });
}

Json list_product_modes(Db& db, const std::string& project, std::optional<int64_t> active) {
  Where where;
  where.add("project_name = ?", project).add_if("active = ?", active);
  return Json{{"product_modes", select_rows(db, "SELECT * FROM product_modes", where, "ORDER BY name, id")}};
}

Result<Json> get_product_mode(Db& db, int64_t id) {
  return reply_row(db, PRODUCT_MODES, id);
}

Result<Json> create_product_mode(Db& db, const std::string& project, const Json& body) {
  return create_named(db, PRODUCT_MODES, project, body, MODE_CREATE, std::string(MODE_TAKEN));
}

Result<Json> update_product_mode(Db& db, int64_t id, const Json& body) {
  return update_named(db, PRODUCT_MODES, id, body, std::string(MODE_TAKEN));
}

// Mirror of delete_environment from the other end: removes the pairings of this mode in every
// environment, together with their actions and gates.
Result<Json> delete_product_mode(Db& db, int64_t id) {
  return delete_with(db, PRODUCT_MODES, id, [&] { delete_pairings(db, "product_mode_id", id); });
}

// ---- platforms ----

Result<Json> list_platforms(Db& db, const Access& caller, const std::optional<std::string>& tenant_id,
                            std::optional<int64_t> active) {
  // Without tenant_id the list holds the global platforms; with one it holds that tenant's own
  // platforms and leaves the global ones out. A caller who wants both has to ask twice.
  Where where;
  if (tenant_id) {
    // Comes before the id is parsed, so on a desktop installation a malformed tenant_id gets this
    // refusal too, not a parse error.
    if (IS_DESKTOP()) return platform_refusal();
    auto tenant = tenant_id_of(*tenant_id);
    if (!tenant) return std::unexpected(tenant.error());
    if (!caller.can_see_tenant(*tenant)) return tenant_mismatch("/platforms", *tenant);
    where.add("tenant_id = ?", std::to_string(*tenant));
  } else {
    where.add("tenant_id IS NULL", Params{});
  }
  where.add_if("active = ?", active);
  return Json{{"platforms", select_rows(db, "SELECT * FROM platforms", where, "ORDER BY name, id")}};
}

Result<Json> get_platform(Db& db, const Access& caller, int64_t id) {
  auto row = visible_platform(db, caller, id);
  if (!row) return std::unexpected(row.error());
  return Json{{"platform", *row}};
}

// Checks run from cheap to costly: name, tenant, role, remaining fields, and last the duplicate
// test inside the transaction. Unlike environments and modes, the scope of the name is the tenant,
// or the global catalog when there is none.
Result<Json> create_platform(Db& db, const Access& caller, const Json& body) {
  const std::string name = strip(json_str(body, "name"));
  if (name.empty()) return fail(400, "name is required");
  Json tenant = nullptr;
  // An absent tenant_id, null and "" all mean a global platform. tenant stays null then, and the
  // role check below decides whether the caller may create one.
  if (auto it = body.find("tenant_id");
      it != body.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty())) {
    if (IS_DESKTOP()) return platform_refusal();
    auto id = json_int(*it);
    if (!id) return fail(400, "tenant_id must be an integer");
    if (!caller.can_see_tenant(*id)) return tenant_mismatch("/platforms", *id);
    // Tenant ids are kept as decimal text, 7 as "7"; list_platforms builds its comparison value in
    // the same way.
    tenant = std::to_string(*id);
  }
  if (auto refusal = platform_write_role(caller, tenant)) return std::unexpected(*refusal);
  auto fields = read_columns(body, MODE_CREATE);
  if (!fields) return std::unexpected(fields.error());
  ColumnValues row;
  row.set("tenant_id", tenant);
  row.set("name", name);
  for (const auto& [column, value] : fields->items()) row.set(column, value);
  if (!row.has("active")) row.set("active", 1);
  WriteTx tx(db);
  // In SQL a comparison with NULL is not true, so "tenant_id = NULL" would find no global platform
  // and let duplicates in. COALESCE turns the missing tenant into "", and the parameter is "" for
  // a global platform as well.
  if (name_held(db, "platforms", "COALESCE(tenant_id, '') = ?",
                {tenant.is_null() ? std::string() : tenant.get<std::string>()}, name, -1))
    return fail(409, "a platform with this name already exists in this scope");
  auto reply = insert_and_reply(db, PLATFORMS, row);
  tx.commit();
  return reply;
}

// The body is checked before the row is looked up, so a bad body gives 400 even for an unknown id.
// The row is read here for visibility and role, and again in write_updates, where the name test
// takes the tenant from that second reading.
Result<Json> update_platform(Db& db, const Access& caller, int64_t id, const Json& body) {
  auto sets = read_updates(PLATFORMS, body);
  if (!sets) return std::unexpected(sets.error());
  auto row = visible_platform(db, caller, id);
  if (!row) return std::unexpected(row.error());
  if (auto refusal = platform_write_role(caller, (*row)["tenant_id"])) return std::unexpected(*refusal);
  return write_updates(
      db, PLATFORMS, id, std::move(*sets), [&](const Json& current, const ColumnValues& s) -> std::optional<Error> {
        const Json* name = s.find("name");
        if (name &&
            name_held(db, "platforms", "COALESCE(tenant_id, '') = ?", {json_str(current, "tenant_id")}, *name, id))
          return error_of(409, "a platform with this name already exists in this scope");
        return std::nullopt;
      });
}

// Unlike deleting an environment or a mode, this keeps the pairings: they lose their platform and
// remain with their actions and gates, because a pairing is complete without a platform.
Result<Json> delete_platform(Db& db, const Access& caller, int64_t id) {
  auto row = visible_platform(db, caller, id);
  if (!row) return std::unexpected(row.error());
  if (auto refusal = platform_write_role(caller, (*row)["tenant_id"])) return std::unexpected(*refusal);
  return delete_with(db, PLATFORMS, id, [&] {
    exec_sql(db, "UPDATE environment_product_modes SET platform_id = NULL WHERE platform_id = ?", {id});
  });
}

// ---- pairings, actions, gates ----

Json list_env_product_modes(Db& db, int64_t environment_id, std::optional<int64_t> active) {
  // Inactive pairings are included unless the active filter excludes them, in contrast to
  // active_pairings. Sorted by mode name, then id.
  Where where;
  where.add("environment_id = ?", environment_id).add_if("active = ?", active);
  std::vector<Json> rows;
  for (auto& p : select_rows(db, "SELECT * FROM environment_product_modes", where, "ORDER BY id"))
    rows.push_back(with_details(db, std::move(p)));
  sort_by_mode_name(rows);
  return Json{{"environment_product_modes", rows}};
}

// Joins a product mode to an environment, with an optional platform. The lookups run inside the
// transaction, so the rows they rely on are read together with the insert. An environment or mode
// the caller can't see is reported as not found.
Result<Json> create_env_product_mode(Db& db, const Access& caller, const Json& body) {
  const Json env = int_member(body, "environment_id"), mode = int_member(body, "product_mode_id");
  if (env.is_null() || mode.is_null()) return fail(400, "environment_id and product_mode_id are required");
  const Json platform = int_member(body, "platform_id");
  const auto active = json_int(body.value("active", Json(1)));
  if (!active) return fail(400, "active must be an integer");
  WriteTx tx(db);
  auto env_project = environment_project(db, env.get<int64_t>());
  if (!env_project || !caller.can_see_project(*env_project)) return missing("environment", env);
  auto mode_project = product_mode_project(db, mode.get<int64_t>());
  if (!mode_project || !caller.can_see_project(*mode_project)) return missing("product mode", mode);
  // A pairing lives in one project: its environment's.
  if (*mode_project != *env_project)
    return fail(400, "product mode " + mode.dump() + " belongs to another project than environment " + env.dump());
  if (auto refusal = platform_usable(db, caller, platform)) return std::unexpected(*refusal);
  // The active flag isn't part of this test, so an inactive pairing also counts as a duplicate; it
  // is switched on again with update_env_product_mode. One pairing per environment and mode is
  // what lets record_promotion_step look up a single row.
  if (query_row(db, "SELECT 1 FROM environment_product_modes WHERE environment_id = ? AND product_mode_id = ?",
                {env, mode}))
    return fail(409, "this product mode is already activated for this environment");
  ColumnValues row;
  row.set("environment_id", env);
  row.set("product_mode_id", mode);
  row.set("platform_id", platform);
  // Any integer other than 0 is stored as 1, since the queries compare with active = 1: a sent 5
  // would otherwise match none of them.
  row.set("active", *active != 0 ? 1 : 0);
  auto reply = insert_and_reply(db, PAIRINGS, row);
  tx.commit();
  // insert_and_reply returns the bare row; the mode and platform objects are added here, so the
  // reply has the same shape as an entry of list_env_product_modes.
  if (reply) (*reply)["environment_product_mode"] = with_details(db, (*reply)["environment_product_mode"]);
  return reply;
}

// The platform is checked when the body names one; null passes and detaches the present platform.
// A body that changes just the active flag leaves platform_id and its check alone.
Result<Json> update_env_product_mode(Db& db, const Access& caller, int64_t id, const Json& body) {
  auto sets = read_updates(PAIRINGS, body);
  if (!sets) return std::unexpected(sets.error());
  if (const Json* platform = sets->find("platform_id"))
    if (auto refusal = platform_usable(db, caller, *platform)) return std::unexpected(*refusal);
  auto reply = write_updates(db, PAIRINGS, id, std::move(*sets));
  if (reply) (*reply)["environment_product_mode"] = with_details(db, (*reply)["environment_product_mode"]);
  return reply;
}

// Here the pairing id is known, so the children are found by it directly, without the subquery of
// delete_pairings. delete_with removes the pairing itself afterwards.
Result<Json> delete_env_product_mode(Db& db, int64_t id) {
  return delete_with(db, PAIRINGS, id, [&] {
    exec_sql(db, "DELETE FROM environment_actions WHERE environment_product_mode_id = ?", {id});
    exec_sql(db, "DELETE FROM environment_promotion_gates WHERE environment_product_mode_id = ?", {id});
  });
}

Json list_env_actions(Db& db, int64_t pairing, const std::optional<std::string>& action_type) {
  Where where;
  where.add("environment_product_mode_id = ?", pairing).add_if("action_type = ?", action_type);
  return Json{
      {"environment_actions", select_rows(db, "SELECT * FROM environment_actions", where, "ORDER BY action_type, id")}};
}

namespace {
// Actions and gates hang off an existing pairing.
std::optional<Error> pairing_exists(Db& db, const Json& pairing) {
  // pairing must be a non-null integer, as get<int64_t> needs a number; both callers refuse null
  // before they get here. They call it inside their transaction, because foreign keys don't
  // enforce the link.
  if (!row_of(db, PAIRINGS, pairing.get<int64_t>())) return missing("environment product mode", pairing).error();
  return std::nullopt;
}
}  // namespace

// Several actions of one type may exist under a pairing; no duplicate test is made.
// environment_context then picks the enabled one with the highest id.
Result<Json> create_env_action(Db& db, const Json& body) {
  const Json pairing = int_member(body, "environment_product_mode_id");
  if (pairing.is_null()) return fail(400, "environment_product_mode_id is required");
  const std::string type = json_str(body, "action_type");
  if (!one_of(ACTION_TYPES, type)) return fail(400, "action_type must be one of deploy, test, promote");
  // An absent member is read as "", and a null is turned into "" at the insert below, so the
  // stored instructions are text in both cases.
  auto instructions = read_value(body.value("instructions", Json("")), Column{.name = "instructions"});
  if (!instructions) return std::unexpected(instructions.error());
  const auto enabled = json_int(body.value("enabled", Json(1)));
  if (!enabled) return fail(400, "enabled must be an integer");
  WriteTx tx(db);
  if (auto refusal = pairing_exists(db, pairing)) return std::unexpected(*refusal);
  ColumnValues row;
  row.set("environment_product_mode_id", pairing);
  row.set("action_type", type);
  row.set("instructions", instructions->is_null() ? Json("") : *instructions);
  // Reduced to 0 or 1, because environment_context selects actions with enabled = 1.
  row.set("enabled", *enabled != 0 ? 1 : 0);
  auto reply = insert_and_reply(db, ACTIONS, row);
  tx.commit();
  return reply;
}

Result<Json> update_env_action(Db& db, int64_t id, const Json& body) {
  // Tested ahead of read_updates so that a wrong type gets the same text as on creation. A present
  // value that isn't a string, null included, is refused here; an absent one passes.
  if (auto it = body.find("action_type"); it != body.end() && !(it->is_string() && one_of(ACTION_TYPES, *it)))
    return fail(400, "action_type must be one of deploy, test, promote");
  auto sets = read_updates(ACTIONS, body);
  if (!sets) return std::unexpected(sets.error());
  return write_updates(db, ACTIONS, id, std::move(*sets));
}

Result<Json> delete_env_action(Db& db, int64_t id) {
  // Nothing hangs off an action, so there are no children to remove first; the same holds for
  // gates.
  return delete_with(db, ACTIONS, id, [] {});
}

Json list_env_gates(Db& db, int64_t pairing) {
  return Json{{"environment_promotion_gates",
               query_rows(db,
                          "SELECT * FROM environment_promotion_gates WHERE environment_product_mode_id = ? "
                          "ORDER BY gate_name, id",
                          {pairing})}};
}

// gate_name is the key under which callers send a result, so it is matched exactly by
// evaluate_gates after being trimmed here.
Result<Json> create_env_gate(Db& db, const Json& body) {
  const Json pairing = int_member(body, "environment_product_mode_id");
  if (pairing.is_null()) return fail(400, "environment_product_mode_id is required");
  const std::string gate = strip(json_str(body, "gate_name"));
  if (gate.empty()) return fail(400, "gate_name is required");
  constexpr Column GATE_CREATE[] = {{.name = "description"},
                                    {.name = "required", .type = ColType::flag_any, .nullable = false},
                                    {.name = "enabled", .type = ColType::flag_any, .nullable = false}};
  auto fields = read_columns(body, GATE_CREATE);
  if (!fields) return std::unexpected(fields.error());
  WriteTx tx(db);
  if (auto refusal = pairing_exists(db, pairing)) return std::unexpected(*refusal);
  ColumnValues row;
  row.set("environment_product_mode_id", pairing);
  row.set("gate_name", gate);
  for (const auto& [column, value] : fields->items()) row.set(column, value);
  // A gate made from a name alone is required and enabled, so it starts to block promotion at once
  // until a "pass" is sent for it.
  if (!row.has("required")) row.set("required", 1);
  if (!row.has("enabled")) row.set("enabled", 1);
  auto reply = insert_and_reply(db, GATES, row);
  tx.commit();
  return reply;
}

// Setting enabled to 0 takes a gate out of the evaluation altogether, while setting required to 0
// keeps it in the report but stops it from blocking.
Result<Json> update_env_gate(Db& db, int64_t id, const Json& body) {
  auto sets = read_updates(GATES, body);
  if (!sets) return std::unexpected(sets.error());
  return write_updates(db, GATES, id, std::move(*sets));
}

Result<Json> delete_env_gate(Db& db, int64_t id) {
  return delete_with(db, GATES, id, [] {});
}

// ---- reading and recording promotion ----

namespace {

// An environment_id wins over project and name, and there is no fallback: an id that isn't a
// number or isn't found gives 404 even when a name was sent too. With project and name, the lowest
// id is taken if several rows match. A project the caller can't see gives the same 404 as a
// missing row, with the label as the caller wrote it.
Result<Json> resolve_environment(Db& db, const Access& caller, const EnvRef& ref) {
  std::optional<Json> row;
  std::string label;
  if (ref.environment_id) {
    label = *ref.environment_id;
    if (auto id = json_int(Json(*ref.environment_id)))
      row = query_row(db, "SELECT * FROM environments WHERE id = ?", {*id});
  } else if (ref.project && ref.name) {
    label = *ref.project + "/" + *ref.name;
    row = query_row(db, "SELECT * FROM environments WHERE project_name = ? AND name = ? ORDER BY id LIMIT 1",
                    {*ref.project, *ref.name});
  } else {
    return fail(400, "either environment_id, or both project and environment, are required");
  }
  if (!row || !caller.can_see_project(json_str(*row, "project_name")))
    return fail(404, "environment not found: " + label);
  return *row;
}

}  // namespace

// Gives what someone working on an environment needs: its active pairings, each with mode,
// platform and enabled instructions by action type. A product_mode that matches nothing yields an
// empty list and not an error. A pairing stays in the list with an empty actions object when it
// has none enabled.
Result<Json> environment_context(Db& db, const Access& caller, const EnvRef& ref,
                                 const std::optional<std::string>& product_mode,
                                 const std::optional<std::string>& action_type) {
  auto env = resolve_environment(db, caller, ref);
  if (!env) return std::unexpected(env.error());
  Json modes = Json::array();
  for (const auto& p : active_pairings(db, (*env)["id"].get<int64_t>())) {
    if (product_mode && mode_name(p) != *product_mode) continue;
    Where where;
    where.add("environment_product_mode_id = ?", p["id"]).add("enabled = ?", 1).add_if("action_type = ?", action_type);
    Json actions = Json::object();
    // Several enabled actions of one type: the newest (highest id) is the one read.
    for (const auto& a :
         select_rows(db, "SELECT action_type, instructions FROM environment_actions", where, "ORDER BY id"))
      actions[a["action_type"].get<std::string>()] = a["instructions"];
    modes.push_back(Json{{"product_mode", p["product_mode"]}, {"platform", p["platform"]}, {"actions", actions}});
  }
  return Json{{"environment", *env}, {"product_modes", modes}};
}

namespace {

// Check results as callers send them: {product mode name: {gate name: result}}.
Result<Json> parse_checks(const std::optional<std::string>& text) {
  // No checks at all is valid and means no results, so each required gate counts as not passed.
  if (!text) return Json::object();
  auto parsed = parse_json(*text);
  if (!parsed)
    return fail(400, "checks must be a JSON object string, e.g. {\"Desktop App\": {\"unit_tests\":\"pass\"}}");
  if (!parsed->is_object()) return fail(400, "checks must be a JSON object");
  // The results of a mode may be null, which evaluate_gates treats like an empty object. The
  // values inside, one per gate, are not checked here; anything but "pass" simply doesn't pass.
  for (const auto& [mode, results] : parsed->items())
    if (!results.is_null() && !results.is_object())
      return fail(400, "checks for product mode '" + mode + "' must be a JSON object");
  return *parsed;
}

// gates is the full report and blocked the part of it that stops a promotion; an empty blocked
// means the pairing may be promoted.
struct GateResults {
  Json gates = Json::array();    // {"gate_name", "required", "passed", "description"}
  Json blocked = Json::array();  // names of required gates not passed
};

// The enabled gates of a pairing against the results given for its product mode.
GateResults evaluate_gates(Db& db, const Json& pairing_id, const Json& checks, const std::string& mode) {
  // A mode that is missing from checks, or null, gives no results. Mode names are matched exactly,
  // so results sent under "web" don't count for "Web".
  const Json results = checks.contains(mode) && checks[mode].is_object() ? checks[mode] : Json::object();
  GateResults out;
  for (const auto& g : query_rows(db,
                                  "SELECT gate_name, required, description FROM environment_promotion_gates "
                                  "WHERE environment_product_mode_id = ? AND enabled = 1 ORDER BY gate_name, id",
                                  {pairing_id})) {
    const std::string gate = g["gate_name"].get<std::string>();
    // Silence is not a pass: only the text "pass" passes a gate.
    const bool passed = results.contains(gate) && results[gate] == "pass";
    const bool required = g["required"] != 0;
    out.gates.push_back(
        Json{{"gate_name", gate}, {"required", required}, {"passed", passed}, {"description", g["description"]}});
    // An optional gate that fails is reported but doesn't block. With unit_tests and lint
    // required, docs optional, and {"unit_tests": "pass"} sent, docs and lint are both not passed
    // and blocked holds just "lint".
    if (required && !passed) out.blocked.push_back(gate);
  }
  return out;
}

}  // namespace

// Stores nothing: the verdict holds for the checks sent with this call. They are parsed before the
// environment is looked up, so malformed checks give 400 even for an unknown environment.
Result<Json> promotion_status(Db& db, const Access& caller, const EnvRef& ref,
                              const std::optional<std::string>& checks_text) {
  auto checks = parse_checks(checks_text);
  if (!checks) return std::unexpected(checks.error());
  auto env = resolve_environment(db, caller, ref);
  if (!env) return std::unexpected(env.error());
  Json modes = Json::array(), blocking = Json::array();
  // Starts true and is cleared by the first blocked pairing, so an environment without active
  // pairings, or whose pairings have no enabled required gates, can be promoted.
  bool can_promote = true;
  for (const auto& p : active_pairings(db, (*env)["id"].get<int64_t>())) {
    const std::string name = mode_name(p);
    GateResults r = evaluate_gates(db, p["id"], *checks, name);
    // The list for the whole environment names the mode with each gate, because two modes may have
    // gates of the same name; the list inside an entry holds bare gate names.
    for (const auto& gate : r.blocked) blocking.push_back(Json{{"product_mode", name}, {"gate_name", gate}});
    Json entry{{"product_mode", p["product_mode"]},
               {"platform", p["platform"]},
               {"gates", r.gates},
               {"can_promote", r.blocked.empty()}};
    if (!r.blocked.empty()) {
      entry["blocking_gates"] = r.blocked;
      can_promote = false;
    }
    modes.push_back(std::move(entry));
  }
  Json out{{"environment", *env}, {"product_modes", modes}, {"can_promote", can_promote}};
  // blocking_gates is present just when something blocks, here as in the entries, so readers
  // should go by can_promote and not by this member.
  if (!can_promote) out["blocking_gates"] = blocking;
  return out;
}

// Records where an epic stands for one environment, mode and action type. The caller names things
// by name, and the ids are looked up within the given project, so a name from another project
// gives 404.
Result<Json> record_promotion_step(Db& db, const Json& body) {
  const char* required[] = {"project", "epic", "environment", "product_mode", "action_type"};
  std::map<std::string, std::string> v;
  std::vector<std::string> absent;
  // Collects all absent fields before refusing, so one reply names them all. A value of blanks
  // counts as absent.
  for (const char* key : required) {
    v[key] = strip(json_str(body, key));
    if (v[key].empty()) absent.push_back(key);
  }
  if (!absent.empty()) return fail(400, "missing required field(s): " + join(absent, ", "));
  if (!one_of(ACTION_TYPES, v["action_type"]))
    return fail(400, "action_type must be one of ('deploy', 'test', 'promote')");
  // Absent or null means "pending". An empty string is neither, and is refused by the test below.
  const std::string status =
      body.contains("status") && !body["status"].is_null() ? strip(json_str(body, "status")) : "pending";
  if (!one_of(STEP_STATUSES, status)) return fail(400, "status must be one of ('pending', 'passed', 'failed')");
  const Json detail =
      !body.contains("detail") || body["detail"].is_null() ? Json(nullptr) : Json(step_detail_text(body["detail"]));
  const std::string& project = v["project"];
  const std::string in_project = " (project " + project + ")";
  WriteTx tx(db);
  if (!query_row(db, "SELECT 1 FROM epics WHERE project_name = ? AND epic_id = ?", {project, v["epic"]}))
    return fail(404, "epic not found: " + v["epic"] + in_project);
  auto env = query_value(db, "SELECT id FROM environments WHERE project_name = ? AND name = ? ORDER BY id LIMIT 1",
                         {project, v["environment"]});
  if (env.is_null()) return fail(404, "environment not found: " + v["environment"] + in_project);
  auto mode = query_value(db, "SELECT id FROM product_modes WHERE project_name = ? AND name = ? ORDER BY id LIMIT 1",
                          {project, v["product_mode"]});
  if (mode.is_null()) return fail(404, "product mode not found: " + v["product_mode"] + in_project);
  // A promote recorded as passed together with the check results it rests
  // on is refused while a required gate of that environment and mode fails.
  if (v["action_type"] == "promote" && status == "passed" && body.contains("checks") && !body["checks"].is_null()) {
    const Json& given = body["checks"];
    // checks may arrive as an object or as its JSON text. An object is written out and parsed
    // again, so both forms go through the same tests.
    auto checks = parse_checks(given.is_string() ? given.get<std::string>() : dump_compact(given));
    if (!checks) return std::unexpected(checks.error());
    auto pairing = query_value(db,
                               "SELECT id FROM environment_product_modes WHERE environment_id = ? AND "
                               "product_mode_id = ? AND active = 1",
                               {env, mode});
    // Gates hang off the pairing: when the mode has no active pairing in this environment there
    // are none to evaluate.
    if (!pairing.is_null()) {
      GateResults r = evaluate_gates(db, pairing, *checks, v["product_mode"]);
      std::vector<std::string> failing;
      // Prefixed with the mode, e.g. "Web/lint", as the refusal is read without the rest of the
      // status.
      for (const auto& gate : r.blocked) failing.push_back(v["product_mode"] + "/" + gate.get<std::string>());
      if (!failing.empty()) return fail(409, "BLOCKED -- failing required gate(s): " + join(failing, ", "));
    }
  }
  const std::string stamp = local_seconds(now());
  // One row per project, epic, environment, mode and action type; the upsert needs a unique index
  // on exactly these five columns. Recording again replaces status, detail and stamp, so a step
  // sent without detail clears the earlier one, and no history is kept.
  exec_sql(db,
           "INSERT INTO epic_promotion_steps (project_name, epic_id, environment_id, product_mode_id, action_type, "
           "status, detail, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
           "ON CONFLICT (project_name, epic_id, environment_id, product_mode_id, action_type) DO UPDATE SET "
           "status = excluded.status, detail = excluded.detail, updated_at = excluded.updated_at",
           {project, v["epic"], env, mode, v["action_type"], status, detail, stamp});
  // Dereferenced without a test, because the row was written just above in the same transaction.
  auto row =
      *query_row(db,
                 "SELECT * FROM epic_promotion_steps WHERE project_name = ? AND epic_id = ? AND environment_id = ? "
                 "AND product_mode_id = ? AND action_type = ?",
                 {project, v["epic"], env, mode, v["action_type"]});
  tx.commit();
  // The reply shows the detail as epic_promotion_status will, with JSON text turned back into its
  // value.
  row["detail"] = decoded_detail(row["detail"]);
  return Json{{"epic_promotion_step", row}};
}

// Lays the recorded steps over the present set-up: the active environments of the project and
// their active pairings decide what is listed, so a step recorded for a pairing since switched off
// stays stored but is not shown.
Result<Json> epic_promotion_status(Db& db, const std::string& project, const std::string& epic) {
  if (project.empty() || epic.empty()) return fail(400, "project and epic are required");
  if (!query_row(db, "SELECT 1 FROM epics WHERE project_name = ? AND epic_id = ?", {project, epic}))
    return fail(404, "epic not found: " + epic + " (project " + project + ")");
  Json environments = Json::array();
  for (const auto& env : query_rows(db,
                                    "SELECT * FROM environments WHERE project_name = ? AND active = 1 "
                                    "ORDER BY promotion_order IS NOT NULL, promotion_order, id",
                                    {project})) {
    Json modes = Json::array();
    for (const auto& p : active_pairings(db, env["id"].get<int64_t>())) {
      // Steps are keyed by mode, and without the mode's row there is no name to show them under.
      if (p["product_mode"].is_null()) continue;
      Json steps = Json::object();
      for (auto action : ACTION_TYPES) {
        auto step = query_row(db,
                              "SELECT status, detail, updated_at FROM epic_promotion_steps WHERE project_name = ? AND "
                              "epic_id = ? AND environment_id = ? AND product_mode_id = ? AND action_type = ?",
                              {project, epic, env["id"], p["product_mode_id"], std::string(action)});
        if (step) (*step)["detail"] = decoded_detail((*step)["detail"]);
        // A type with nothing recorded gets a placeholder with status "pending", so each mode has
        // the same three entries. A null updated_at tells the placeholder from a step that was
        // recorded as pending.
        steps[std::string(action)] =
            step ? *step : Json{{"status", "pending"}, {"detail", nullptr}, {"updated_at", nullptr}};
      }
      modes.push_back(Json{{"product_mode", p["product_mode"]}, {"platform", p["platform"]}, {"steps", steps}});
    }
    environments.push_back(Json{{"environment", env}, {"product_modes", modes}});
  }
  return Json{{"epic_id", epic}, {"environments", environments}};
}

}  // namespace kav::planning
