#include "planning/work_items.hpp"

#include <algorithm>
#include <span>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "planning/fields.hpp"
#include "planning/peers.hpp"

namespace kav::planning {
namespace {

using Tx = SQLite::Transaction;
constexpr auto IMMEDIATE = SQLite::TransactionBehavior::IMMEDIATE;

// Priority order: smaller first, no priority as 999, then the id text.
constexpr std::string_view EPIC_ORDER = " ORDER BY COALESCE(priority, 999), epic_id";
constexpr std::string_view STORY_ORDER = " ORDER BY COALESCE(priority, 999), story_id";

using Reader = FieldResult (*)(const Json&, std::string_view);

struct Field {
  std::string_view name;  // body member and column: only these names reach SQL
  Reader read;
};

// The optional members of a body that `fields` lists, read and checked, in
// the order of `fields`.
std::expected<std::vector<std::pair<std::string_view, Json>>, ApiError> read_present(const Json& body,
                                                                                     std::span<const Field> fields) {
  std::vector<std::pair<std::string_view, Json>> out;
  for (const auto& f : fields) {
    const auto it = body.find(f.name);
    if (it == body.end()) continue;
    auto v = f.read(*it, f.name);
    if (!v) return std::unexpected(v.error());
    out.emplace_back(f.name, std::move(*v));
  }
  return out;
}

std::optional<ApiError> check_refs(const Json& body, const RefChecks& checks) {
  if (body.contains("phase_id") && checks.phase)
    if (auto bad = checks.phase(body["phase_id"])) return bad;
  if (body.contains("service_id") && checks.service)
    if (auto bad = checks.service(body["service_id"])) return bad;
  return std::nullopt;
}

bool exists(Db& db, std::string_view sql, const Params& params) {
  return query_row(db, sql, params).has_value();
}

// INSERT of the fixed leading columns plus the optional ones read from the body.
void insert_row(Db& db, std::string_view table, std::vector<std::pair<std::string_view, Json>> cols) {
  std::string names, marks;
  Params values;
  for (auto& [name, value] : cols) {
    names += (names.empty() ? "" : ", ") + std::string(name);
    marks += marks.empty() ? "?" : ", ?";
    values.push_back(std::move(value));
  }
  exec_sql(db, "INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + marks + ")", values);
}

struct ItemTable {
  std::string_view table, id_column, noun;  // "epics", "epic_id", "epic"
};

// Creation of an epic or story: optional fields read and checked, peer ids
// validated, then the id must be free in the project.
ApiResult insert_new(Db& db, const ItemTable& t, const std::string& project, const std::string& id,
                     std::vector<std::pair<std::string_view, Json>> leading, const Json& body,
                     std::span<const Field> optional, const RefChecks& checks) {
  auto fields = read_present(body, optional);
  if (!fields) return std::unexpected(fields.error());
  if (auto bad = check_refs(body, checks)) return std::unexpected(*bad);
  Tx tx(db, IMMEDIATE);
  const std::string table(t.table), id_column(t.id_column);
  if (exists(db, "SELECT 1 FROM " + table + " WHERE project_name = ? AND " + id_column + " = ?", {project, id}))
    return api_error(409, std::string(t.noun) + " '" + id + "' already exists in project '" + project + "'");
  leading.insert(leading.begin(), {{"project_name", project}, {t.id_column, id}});
  leading.insert(leading.end(), std::make_move_iterator(fields->begin()), std::make_move_iterator(fields->end()));
  insert_row(db, t.table, std::move(leading));
  tx.commit();
  return Json{{"ok", true}, {id_column, id}};
}

// "EPIC-1-S03" starts with "EPIC-1-S": every rename below matches ids by this
// literal prefix, so no character of an id acts as a pattern.
constexpr std::string_view PREFIX_MATCH = "substr(story_id, 1, length(?1)) = ?1";

}  // namespace

RefChecks peer_ref_checks() {
  return {check_phase_id, check_service_id};
}

bool is_finished_status(const Json& status) {
  return status == "in_review" || status == "completed" || status == "archive";
}

// ---- epics ----

Json list_epics(Db& db, const std::string& project, const EpicFilter& filter) {
  std::string sql =
      "SELECT epic_id, name, priority, done, notes, service_id, phase_id, dependencies, token_usage FROM epics "
      "WHERE project_name = ?";
  Params params{project};
  if (filter.done) {
    sql += " AND done = ?";
    params.push_back(*filter.done);
  }
  if (filter.phase_id) {
    sql += " AND phase_id = ?";
    params.push_back(*filter.phase_id);
  }
  return Json{{"epics", query_rows(db, sql + std::string(EPIC_ORDER), params)}};
}

ApiResult get_epic(Db& db, const std::string& project, const std::string& epic_id) {
  auto row = query_row(db, "SELECT * FROM epics WHERE project_name = ? AND epic_id = ?", {project, epic_id});
  if (!row) return api_error(404, "epic not found: " + epic_id);
  return Json{{"epic", *row}};
}

ApiResult create_epic(Db& db, const std::string& project, const Json& body, const RefChecks& checks) {
  const std::string epic_id = required_text(body, "epic_id"), name = required_text(body, "name");
  if (project.empty() || epic_id.empty() || name.empty())
    return api_error(400, "project_name, epic_id, and name are required");
  static constexpr Field OPTIONAL[] = {{"description", text_value},
                                       {"priority", int_value},
                                       {"phase_id", int_value},
                                       {"service_id", text_value},
                                       {"dependencies", text_value}};
  return insert_new(db, {"epics", "epic_id", "epic"}, project, epic_id, {{"name", name}}, body, OPTIONAL, checks);
}

ApiResult update_epic(Db& db, const std::string& project, const std::string& epic_id, const Json& body,
                      const RefChecks& checks) {
  if (project.empty()) return api_error(400, "project_name is required");
  static constexpr Field FIELDS[] = {{"description", text_value},
                                     {"service_id", text_value},
                                     {"dependencies", text_value},
                                     {"token_usage", number_value},
                                     {"priority", int_value}};
  auto fields = read_present(body, FIELDS);
  if (!fields) return std::unexpected(fields.error());
  if (fields->empty())
    return api_error(400, "at least one of description, service_id, dependencies, token_usage, priority is required");
  if (body.contains("service_id") && checks.service)
    if (auto bad = checks.service(body["service_id"])) return std::unexpected(*bad);
  std::string sets;
  Params params;
  Json updated = Json::array();
  for (auto& [name, value] : *fields) {
    sets += (sets.empty() ? "" : ", ") + std::string(name) + " = ?";
    params.push_back(std::move(value));
    updated.push_back(name);
  }
  params.push_back(project);
  params.push_back(epic_id);
  if (exec_sql(db, "UPDATE epics SET " + sets + " WHERE project_name = ? AND epic_id = ?", params) == 0)
    return api_error(404, "epic not found: " + epic_id);
  return Json{{"ok", true}, {"epic_id", epic_id}, {"updated", updated}};
}

ApiResult archive_epic(Db& db, const std::string& project, const std::string& epic_id) {
  if (project.empty()) return api_error(400, "project_name is required");
  Tx tx(db, IMMEDIATE);
  const int64_t active =
      query_value(db, "SELECT COUNT(*) FROM stories WHERE project_name = ? AND epic_id = ? AND active = 1",
                  {project, epic_id})
          .get<int64_t>();
  if (active > 0) return api_error(409, "epic has " + std::to_string(active) + " active stories — cannot archive");
  if (exec_sql(db, "UPDATE epics SET active = 0, done = 1 WHERE project_name = ? AND epic_id = ?",
               {project, epic_id}) == 0)
    return api_error(404, "epic not found: " + epic_id);
  tx.commit();
  return Json{{"ok", true}, {"epic_id", epic_id}};
}

std::string replace_id_mentions(const std::string& text, const std::string& old_id, const std::string& new_id) {
  if (old_id.empty()) return text;
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(old_id, pos);
    if (hit == std::string::npos) break;
    const size_t end = hit + old_id.size();
    const bool digit_follows = end < text.size() && text[end] >= '0' && text[end] <= '9';
    out.append(text, pos, hit - pos);
    out += digit_follows ? old_id : new_id;
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

ApiResult rename_epic(Db& db, const std::string& project, const std::string& old_id, const Json& new_id_value) {
  if (project.empty()) return api_error(400, "project_name is required");
  const std::string new_id = new_id_value.is_string() ? strip(new_id_value.get<std::string>()) : "";
  if (new_id.empty()) return api_error(400, "new_epic_id is required");
  Tx tx(db, IMMEDIATE);
  if (!exists(db, "SELECT 1 FROM epics WHERE project_name = ? AND epic_id = ?", {project, old_id}))
    return api_error(404, "epic not found: '" + old_id + "'");
  const std::string old_prefix = old_id + "-S", new_prefix = new_id + "-S";
  // Stories or summaries already under the new prefix would collide with the
  // renamed ones: the id is in use even without an epic row.
  const bool taken = exists(db, "SELECT 1 FROM epics WHERE project_name = ? AND epic_id = ?", {project, new_id}) ||
                     exists(db, "SELECT 1 FROM stories WHERE project_name = ?2 AND " + std::string(PREFIX_MATCH),
                            {new_prefix, project}) ||
                     exists(db, "SELECT 1 FROM task_summaries WHERE project_name = ?2 AND " + std::string(PREFIX_MATCH),
                            {new_prefix, project});
  if (taken) return api_error(409, "new epic id already in use: '" + new_id + "'");

  exec_sql(db, "UPDATE epics SET epic_id = ? WHERE project_name = ? AND epic_id = ?", {new_id, project, old_id});
  exec_sql(db, "UPDATE stories SET epic_id = ? WHERE project_name = ? AND epic_id = ?", {new_id, project, old_id});
  exec_sql(db, "UPDATE milestone_epics SET epic_id = ? WHERE project_name = ? AND epic_id = ?",
           {new_id, project, old_id});
  // ?1 old prefix, ?2 new prefix, ?3 project
  const std::string renamed = "?2 || substr(story_id, length(?1) + 1)";
  exec_sql(db, "UPDATE stories SET story_id = " + renamed + " WHERE project_name = ?3 AND " + std::string(PREFIX_MATCH),
           {old_prefix, new_prefix, project});
  exec_sql(db,
           "UPDATE story_comments SET story_id = " + renamed +
               " WHERE (project_name = ?3 OR project_name IS NULL) AND " + std::string(PREFIX_MATCH),
           {old_prefix, new_prefix, project});
  exec_sql(
      db,
      "UPDATE task_summaries SET story_id = " + renamed + " WHERE project_name = ?3 AND " + std::string(PREFIX_MATCH),
      {old_prefix, new_prefix, project});

  auto rewrite = [&](std::string_view select, std::string_view update) {
    for (const auto& row : query_rows(db, select, {project, old_id})) {
      const std::string before = row["text"].get<std::string>();
      const std::string after = replace_id_mentions(before, old_id, new_id);
      if (after != before) exec_sql(db, update, {after, row["id"]});
    }
  };
  rewrite("SELECT id, summary AS text FROM stories WHERE project_name = ? AND instr(summary, ?) > 0",
          "UPDATE stories SET summary = ? WHERE id = ?");
  rewrite(
      "SELECT id, body AS text FROM story_comments WHERE (project_name = ? OR project_name IS NULL) "
      "AND instr(body, ?) > 0",
      "UPDATE story_comments SET body = ? WHERE id = ?");
  tx.commit();
  return Json{{"ok", true}, {"old_epic_id", old_id}, {"new_epic_id", new_id}};
}

// ---- stories ----

Json list_stories(Db& db, const std::string& project, const StoryFilter& filter) {
  std::string sql =
      "SELECT story_id, epic_id, title, status, type, effort, priority, branch, dependencies, active, service_id, "
      "phase_id, token_usage FROM stories WHERE project_name = ?";
  Params params{project};
  auto add = [&](std::string_view clause, Json value) {
    sql += clause;
    params.push_back(std::move(value));
  };
  if (filter.epic) add(" AND epic_id = ?", *filter.epic);
  if (filter.status) add(" AND status = ?", *filter.status);
  if (filter.active) add(" AND active = ?", *filter.active);
  if (filter.phase_id) add(" AND phase_id = ?", *filter.phase_id);
  return Json{{"stories", query_rows(db, sql + std::string(STORY_ORDER), params)}};
}

ApiResult get_story(Db& db, const std::string& project, const std::string& story_id) {
  auto row = project.empty()
                 ? query_row(db, "SELECT * FROM stories WHERE story_id = ? ORDER BY id LIMIT 1", {to_upper(story_id)})
                 : query_row(db, "SELECT * FROM stories WHERE project_name = ? AND story_id = ?", {project, story_id});
  if (!row) return api_error(404, "story not found: " + story_id);
  return Json{{"story", *row}};
}

ApiResult create_story(Db& db, const std::string& project, const Json& body, const RefChecks& checks) {
  const std::string epic_id = required_text(body, "epic_id"), story_id = required_text(body, "story_id"),
                    title = required_text(body, "title");
  if (project.empty() || epic_id.empty() || story_id.empty() || title.empty())
    return api_error(400, "project_name, epic_id, story_id, and title are required");
  static constexpr Field OPTIONAL[] = {{"type", text_value},       {"effort", text_value},
                                       {"priority", int_value},    {"dependencies", text_value},
                                       {"user_story", text_value}, {"acceptance_criteria", text_value},
                                       {"phase_id", int_value},    {"service_id", text_value}};
  return insert_new(db, {"stories", "story_id", "story"}, project, story_id,
                    {{"epic_id", epic_id}, {"title", title}, {"status", "pending"}}, body, OPTIONAL, checks);
}

ApiResult update_story(Db& db, const std::string& project, const std::string& story_id, const Json& body,
                       const RefChecks& checks) {
  if (project.empty()) return api_error(400, "project_name is required");
  if (body.contains("service_id") && checks.service)
    if (auto bad = checks.service(body["service_id"])) return std::unexpected(*bad);
  Tx tx(db, IMMEDIATE);
  auto row = query_row(db, "SELECT status FROM stories WHERE project_name = ? AND story_id = ?", {project, story_id});
  if (!row) return api_error(404, "story not found: " + story_id);

  // Each present field is checked and queued in this order; the first refusal
  // answers before anything is written, so a request is applied whole or not at all.
  std::vector<std::pair<std::string, Json>> sets;
  Json updated = Json::array();
  Json status = (*row)["status"];
  const std::string today = local_day(now());
  auto take = [&](std::string_view name, Reader read) -> std::optional<ApiError> {
    auto v = read(body[name], name);
    if (!v) return v.error();
    sets.emplace_back(name, std::move(*v));
    updated.push_back(name);
    return std::nullopt;
  };
  static constexpr std::string_view ORDER[] = {
      "service_id",          "status",       "branch",     "title", "priority", "active", "summary", "user_story",
      "acceptance_criteria", "dependencies", "token_usage"};
  for (auto name : ORDER) {
    if (!body.contains(name)) continue;
    const Json& v = body[name];
    std::optional<ApiError> bad;
    if (name == "status") {
      if (!v.is_string() ||
          std::find(STORY_STATUSES.begin(), STORY_STATUSES.end(), v.get<std::string>()) == STORY_STATUSES.end())
        return api_error(400, "status must be one of: approved, completed, in_review, pending");
      status = v;
      sets.emplace_back("status", v);
      if (v == "approved") sets.emplace_back("approved_date", today);
      if (v == "completed") sets.emplace_back("completed_date", today);
      updated.push_back(name);
    } else if (name == "title") {
      if (!v.is_string() || strip(v.get<std::string>()).empty()) return api_error(400, "title must not be empty");
      bad = take(name, text_value);
    } else if (name == "active") {
      auto flag = flag_value(v, name);
      if (!flag) return std::unexpected(flag.error());
      if (*flag == 0 && status != "completed")
        return api_error(
            409, "cannot deactivate story with status '" + (status.is_string() ? status.get<std::string>() : "") + "'");
      bad = take(name, flag_value);
    } else if (name == "priority") {
      bad = take(name, int_value);
    } else if (name == "token_usage") {
      bad = take(name, number_value);
    } else {
      bad = take(name, text_value);
    }
    if (bad) return std::unexpected(*bad);
  }
  if (!sets.empty()) {
    std::string sql;
    Params params;
    for (auto& [name, value] : sets) {
      sql += (sql.empty() ? "" : ", ") + name + " = ?";
      params.push_back(std::move(value));
    }
    params.push_back(project);
    params.push_back(story_id);
    exec_sql(db, "UPDATE stories SET " + sql + " WHERE project_name = ? AND story_id = ?", params);
  }
  tx.commit();
  return Json{{"ok", true}, {"story_id", story_id}, {"updated", updated}};
}

ApiResult update_story_field(Db& db, const std::string& project, const std::string& story_id, const std::string& field,
                             const Json& body, const RefChecks& checks) {
  if (project.empty()) return api_error(400, "project_name is required");
  if (!body.contains(field) || body[field].is_null()) return api_error(400, field + " is required");
  return update_story(db, project, story_id, Json{{"project_name", project}, {field, body[field]}}, checks);
}

}  // namespace kav::planning
