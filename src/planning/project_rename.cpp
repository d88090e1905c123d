/*
 * Moves every row of the project-scoped tables from one project name to another. The input checks
 * run before the write transaction opens, then each table gets an update and a count of what
 * stayed behind, and one commit ends the loop. The reply gives the total moved and, when rows
 * stayed, a count per table.
 */
#include "planning/project_rename.hpp"

#include "runtime/project_tables.hpp"

namespace kav::planning {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// With "EPIC-12-S3" the prefix goes, the mark is found at 2, and "12" and "3" are both digits.
// "EPIC-1-S2-S3" fails because the text after the first mark is "2-S3".
bool is_story_id(std::string_view text) {
  if (!text.starts_with("EPIC-")) return false;
  text.remove_prefix(5);
  const auto mark = text.find("-S");
  return mark != std::string_view::npos && all_digits(text.substr(0, mark)) && all_digits(text.substr(mark + 2));
}

Result<Json> rename_project(Db& db, const std::string& old_name, const Json& new_name_value) {
  const std::string new_name = new_name_value.is_string() ? new_name_value.get<std::string>() : "";
  if (old_name.empty() || new_name.empty()) return fail(400, "old_name and new_name are required");
  if (is_story_id(new_name)) return fail(400, "cannot rename project to a story ID: '" + new_name + "'");
  // Renaming to the same name moves nothing; every row "left behind" would
  // otherwise be reported as a conflict.
  if (new_name == old_name) return Json{{"ok", true}, {"rows_updated", 0}};
  WriteTx tx(db);
  int64_t total = 0;
  Json conflicts = Json::object();
  for (auto table : PLANNING_PROJECT_TABLES) {
    // table names come from the fixed list above
    const std::string t(table);
    // OR IGNORE skips a row that would break a uniqueness constraint under the new name and
    // carries on with the rest, so one collision does not abort the rename.
    total +=
        exec_sql(db, "UPDATE OR IGNORE " + t + " SET project_name = ? WHERE project_name = ?", {new_name, old_name});
    // Counted after the update and in the same transaction, so what still bears the old name is
    // what the update skipped.
    const int64_t left =
        query_value(db, "SELECT COUNT(*) FROM " + t + " WHERE project_name = ?", {old_name}).get<int64_t>();
    if (left > 0) conflicts[t] = left;
  }
  tx.commit();
  Json out{{"ok", true}, {"rows_updated", total}};
  if (!conflicts.empty()) out["conflicts"] = conflicts;
  return out;
}

}  // namespace kav::planning
