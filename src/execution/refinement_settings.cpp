/*
 * Stores what refinement reviews check, in two tables: categories that belong to a project, and
 * observations that belong to a category and reach the project through it. Create and update
 * functions check the body before writing and return a 400 or 404 as an error value, while
 * database failures other than a duplicate category name propagate as exceptions. Observation
 * reads turn the stored enabled number into a boolean. Seeding copies the built-in defaults into a
 * project, after which they are ordinary rows that can be edited or deleted.
 */
#include "execution/refinement_settings.hpp"

#include "common/clock.hpp"
#include "common/text.hpp"
#include "runtime/sql.hpp"

namespace kav::execution {
namespace {

// observation_type_error spells this list out again in its message, so both change together.
// Custom is the one type that no default category uses.
constexpr std::string_view OBSERVATION_TYPES[] = {"completeness",   "correctness", "custom",       "efficiency",
                                                  "learned_lesson", "security",    "skill_health", "ux"};

constexpr const char* CATEGORY_SELECT =
    "SELECT id, project_name, name, description, sort_order, project_scope_key, created_at FROM refinement_categories";
constexpr const char* OBSERVATION_SELECT =
    "SELECT o.id, o.category_id, o.name, o.type, o.enabled, o.sort_order, o.created_at FROM refinement_observations o";

// The columns an update may change. The owning project is not among them, so a category cannot
// move to another project this way.
constexpr Column CATEGORY_EDIT[] = {
    {.name = "name", .nullable = false},
    {.name = "description", .type = ColType::text_any},
    {.name = "sort_order", .type = ColType::integer, .nullable = false},
    {.name = "project_scope_key", .type = ColType::text_any},
};

// `enabled` reads back as a boolean.
Json observation_row(Json row) {
  row["enabled"] = truthy(row["enabled"]);
  return row;
}

Json observation_rows(Json rows) {
  for (auto& r : rows) r = observation_row(std::move(r));
  return rows;
}

// Missing and null both mean 0, and ruling null out first is what lets the value be read as an
// integer at the end. On an observation update, a null therefore resets the order to 0.
Result<int64_t> sort_order_of(const Json& body) {
  if (!body.contains("sort_order") || body["sort_order"].is_null()) return 0;
  auto v = read_value(body["sort_order"], Column{.name = "sort_order", .type = ColType::integer});
  if (!v) return std::unexpected(v.error());
  return v->get<int64_t>();
}

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid; the
// views point at string literals. Position in the list becomes sort_order on seeding, and names
// must differ, since seeding skips a name that the project already has.
const std::vector<DefaultCategory>& default_categories() {
  static const std::vector<DefaultCategory> d{
      {"Correctness",
       "correctness",
       "Did the skill follow the right logic and produce correct results?",
       {"Correct branch and logic applied", "DB writes complete and accurate",
        "No unexpected errors or wrong values in output"}},
      {"Efficiency",
       "efficiency",
       "Were there unnecessary steps, redundant reads, or slow paths?",
       {"No redundant steps or repeated reads", "No dead code, N+1 queries, or missing indexes identified"}},
      {"Completeness",
       "completeness",
       "Did the skill fully address the prompt with no required steps skipped?",
       {"All required steps executed", "No missing error handling or API gaps worked around manually"}},
      {"UX",
       "ux",
       "Is the skill prompt clear and are API responses easy to parse?",
       {"Skill prompt phrasing clear and unambiguous", "API responses helpful and error messages descriptive"}},
      {"Skill Health",
       "skill_health",
       "Are the SKILL.md allowed-tools, paths, and steps still accurate?",
       {"No unused or misnamed tools in allowed-tools", "All document paths and sub-skill references current",
        "No steps consistently skipped or proven redundant"}},
      {"Learned Lessons",
       "learned_lesson",
       "Did the run reveal patterns that should become explicit skill steps?",
       {"No repeated workaround that should be an explicit skill step",
        "Edge cases (fallback, retry, empty result) handled or documented"}},
      {"Security",
       "security",
       "Did the execution reveal unsanitized input, missing auth, or exposed secrets?",
       {"No unsanitized input passed to queries or commands", "No sensitive data exposed in API responses",
        "No known-vulnerable dependencies observed"}},
  };
  return d;
}

// Flattens the table to one entry per observation, 17 in total: 3, 2, 2, 2, 3, 2 and 3 by
// category.
Json default_observations() {
  Json out = Json::array();
  for (const auto& c : default_categories())
    for (auto o : c.observations) out.push_back(Json{{"name", o}, {"type", c.scope_key}, {"category_name", c.name}});
  return out;
}

// A value that is not a string is never a valid type; it is dumped just for the message, so the
// number 5 gives "invalid type '5'".
std::optional<std::string> observation_type_error(const Json& type) {
  const std::string t = type.is_string() ? type.get<std::string>() : dump_line(type);
  if (type.is_string())
    for (auto ok : OBSERVATION_TYPES)
      if (t == ok) return std::nullopt;
  return "invalid type '" + t +
         "'; must be one of ['completeness', 'correctness', 'custom', 'efficiency', 'learned_lesson', 'security', "
         "'skill_health', 'ux']";
}

// ---- categories ----

Json list_categories(Db& db, const std::string& project) {
  // Categories created without a sort_order share the value 0, so id settles their order.
  return select_rows(db, CATEGORY_SELECT, Where().add("project_name = ?", project), "ORDER BY sort_order, id");
}

Result<Json> create_category(Db& db, const std::string& project, const Json& body) {
  const std::string name = strip(text_member(body, "name"));
  if (name.empty()) return fail(400, "name is required");
  auto sort = sort_order_of(body);
  if (!sort) return std::unexpected(sort.error());
  // Optional text is lenient: a wrong type or an empty string is stored as null rather than
  // refused.
  auto text_or_null = [&](std::string_view key) {
    return body.contains(key) && body[key].is_string() && !body[key].get<std::string>().empty() ? body[key]
                                                                                                : Json(nullptr);
  };
  try {
    exec_sql(db,
             "INSERT INTO refinement_categories (project_name, name, description, sort_order, project_scope_key, "
             "created_at) VALUES (?, ?, ?, ?, ?, ?)",
             {project, name, text_or_null("description"), *sort, text_or_null("project_scope_key"),
              utc_seconds_space(now())});
  } catch (const std::exception& e) {
    // The insert itself detects a duplicate, with no lookup beforehand, so two requests at once
    // cannot both slip past a check. Other database errors go on to the caller.
    if (is_unique_violation(e)) return fail(400, "category '" + name + "' already exists in project '" + project + "'");
    throw;
  }
  return Json{{"id", last_insert_id(db)}};
}

std::optional<Json> get_category(Db& db, int64_t id) {
  auto rows = select_rows(db, CATEGORY_SELECT, Where().add("id = ?", id));
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

// Also serves as the existence test in update_category and create_observation.
std::optional<std::string> category_project(Db& db, int64_t id) {
  return query_text(db, "SELECT project_name FROM refinement_categories WHERE id = ?", {id});
}

Result<Json> update_category(Db& db, int64_t id, const Json& body) {
  if (!category_project(db, id)) return fail(404, "category " + std::to_string(id) + " not found");
  auto values = read_columns(body, CATEGORY_EDIT);
  if (!values) return std::unexpected(values.error());
  if (values->empty()) return fail(400, "no updatable fields provided");
  try {
    update_rows(db, "refinement_categories", *values, Where().add("id = ?", id));
  } catch (const std::exception& e) {
    if (is_unique_violation(e)) return fail(400, "a category of that name already exists in the project");
    throw;
  }
  return Json{{"ok", true}};
}

Result<Json> delete_category(Db& db, int64_t id) {
  // The count of deleted rows tells whether the id existed, which saves a lookup.
  if (exec_sql(db, "DELETE FROM refinement_categories WHERE id = ?", {id}) == 0)
    return fail(404, "category " + std::to_string(id) + " not found");
  return Json{{"ok", true}};
}

// ---- observations ----

Json list_category_observations(Db& db, int64_t category_id, bool enabled_only) {
  Where w;
  w.add("o.category_id = ?", category_id);
  if (enabled_only) w.add("o.enabled = ?", 1);
  return observation_rows(select_rows(db, OBSERVATION_SELECT, w, "ORDER BY o.sort_order, o.id"));
}

// Checks run from the body to the database: type, name and sort_order, then the category. A
// missing category is a 400 here, whereas update_category and delete_category answer 404.
Result<Json> create_observation(Db& db, int64_t category_id, const Json& body) {
  const Json type = body.value("type", Json());
  if (auto bad = observation_type_error(type)) return fail(400, *bad);
  const std::string name = strip(text_member(body, "name"));
  if (name.empty()) return fail(400, "name is required");
  auto sort = sort_order_of(body);
  if (!sort) return std::unexpected(sort.error());
  if (!category_project(db, category_id)) return fail(400, "category " + std::to_string(category_id) + " not found");
  const bool enabled = !body.contains("enabled") || truthy(body["enabled"]);
  exec_sql(db,
           "INSERT INTO refinement_observations (category_id, name, type, enabled, sort_order, created_at) "
           "VALUES (?, ?, ?, ?, ?, ?)",
           {category_id, name, type, enabled ? 1 : 0, *sort, utc_seconds_space(now())});
  return Json{{"id", last_insert_id(db)}};
}

// Categories come first in the order, and c.id keeps two with the same sort_order from
// interleaving: with both at 0, the first one's observations are listed in full before the
// second's begin.
Json list_project_observations(Db& db, const std::string& project, bool enabled_only) {
  Where w;
  w.add("c.project_name = ?", project);
  if (enabled_only) w.add("o.enabled = ?", 1);
  // Repeats the columns of OBSERVATION_SELECT plus the category name, so a column added there has
  // to be added here to show up in both.
  Json rows = select_rows(db,
                          "SELECT o.id, o.category_id, o.name, o.type, o.enabled, o.sort_order, o.created_at, "
                          "c.name AS category_name FROM refinement_observations o "
                          "JOIN refinement_categories c ON c.id = o.category_id",
                          w, "ORDER BY c.sort_order, c.id, o.sort_order, o.id");
  return observation_rows(std::move(rows));
}

std::optional<Json> get_observation(Db& db, int64_t id) {
  auto rows = select_rows(db, OBSERVATION_SELECT, Where().add("o.id = ?", id));
  if (rows.empty()) return std::nullopt;
  return observation_row(rows[0]);
}

std::optional<std::string> observation_project(Db& db, int64_t id) {
  return query_text(db,
                    "SELECT c.project_name FROM refinement_observations o JOIN refinement_categories c "
                    "ON c.id = o.category_id WHERE o.id = ?",
                    {id});
}

// Fields present in the body are checked and collected, and the one write comes last, so a body
// with a valid name and a bad type changes nothing.
Result<Json> update_observation(Db& db, int64_t id, const Json& body) {
  if (!get_observation(db, id)) return fail(404, "observation " + std::to_string(id) + " not found");
  ColumnValues values;
  if (body.contains("name")) {
    const std::string name = body["name"].is_string() ? strip(body["name"].get<std::string>()) : "";
    if (name.empty()) return fail(400, "name must be non-empty text");
    values.set("name", name);
  }
  if (body.contains("type")) {
    if (auto bad = observation_type_error(body["type"])) return fail(400, *bad);
    values.set("type", body["type"]);
  }
  if (body.contains("enabled")) values.set("enabled", truthy(body["enabled"]) ? 1 : 0);
  if (body.contains("sort_order")) {
    auto sort = sort_order_of(body);
    if (!sort) return std::unexpected(sort.error());
    values.set("sort_order", *sort);
  }
  if (values.empty()) return fail(400, "no updatable fields provided");
  update_rows(db, "refinement_observations", values, Where().add("id = ?", id));
  return Json{{"ok", true}};
}

Result<Json> delete_observation(Db& db, int64_t id) {
  if (exec_sql(db, "DELETE FROM refinement_observations WHERE id = ?", {id}) == 0)
    return fail(404, "observation " + std::to_string(id) + " not found");
  return Json{{"ok", true}};
}

// A category that exists by name is left as it is, its observations included: missing ones are not
// added and edits survive. If a project lacks just Efficiency, the counts are 1 category and 2
// observations inserted and 6 skipped. With reset the delete clears the names first, so 7 and 17
// are inserted and none skipped.
SeedCounts seed_refinement_settings(Db& db, const std::string& project, bool reset) {
  SeedCounts n;
  if (reset) exec_sql(db, "DELETE FROM refinement_categories WHERE project_name = ?", {project});
  const std::string stamp = utc_seconds_space(now());
  int64_t sort = 0;
  for (const auto& c : default_categories()) {
    // Taken before the skip, so a category keeps its position in the defaults: Efficiency gets 1
    // whether or not Correctness was already there.
    const int64_t order = sort++;
    if (query_row(db, "SELECT 1 FROM refinement_categories WHERE project_name = ? AND name = ?", {project, c.name})) {
      ++n.skipped_categories;
      continue;
    }
    exec_sql(db,
             "INSERT INTO refinement_categories (project_name, name, description, sort_order, project_scope_key, "
             "created_at) VALUES (?, ?, ?, ?, ?, ?)",
             {project, c.name, c.description, order, c.scope_key, stamp});
    // Must be read before the observation inserts, which change the last insert id.
    const int64_t category = last_insert_id(db);
    ++n.inserted_categories;
    int64_t i = 0;
    for (auto o : c.observations) {
      exec_sql(db,
               "INSERT INTO refinement_observations (category_id, name, type, enabled, sort_order, created_at) "
               "VALUES (?, ?, ?, 1, ?, ?)",
               {category, o, c.scope_key, i++, stamp});
      ++n.inserted_observations;
    }
  }
  return n;
}

}  // namespace kav::execution
