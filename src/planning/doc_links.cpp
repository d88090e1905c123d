/*
 * Links a project's custom documents to skill categories, milestones and epics, and builds the
 * context text from the documents bound to a target. Each toggle opens a WriteTx, looks at what is
 * stored to choose between removing and adding, and commits only when it succeeds, so an error
 * return leaves with nothing committed. A BindTarget picks the binding table and the matching
 * filter, which lets epics and both kinds of milestone share the same queries. Those two pieces
 * agree on the table alias b and must change together. The map functions group ordered rows under
 * their id, so the ORDER BY of each query decides the order inside each list.
 */
#include "planning/doc_links.hpp"

#include "common/clock.hpp"
#include "common/text.hpp"
#include "planning/fields.hpp"
#include "runtime/sql.hpp"

namespace kav::planning {
namespace {

// Appended after a cut and not counted in the limit that caused it: its 15 characters come on top
// of that limit.
constexpr std::string_view TRUNCATED = "\n...[truncated]";
// Below this many characters a cut section would say nothing useful.
constexpr int64_t MIN_CUT_SECTION = 100;

// Stripping makes " x " and "x" the same category, and turns a blank value into the empty string
// that both toggles refuse with 400.
std::string skill_category_of(const Json& body) {
  return strip(json_str(body, "skill_category"));
}

Json names_of(const Json& rows, const char* column) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r[column]);
  return out;
}

// {id: [values]} from rows ordered by id, then value.
Json grouped(const Json& rows, const char* key_column, const char* value_column) {
  // JSON object keys are strings, so the id is dumped to text: the integer 7 becomes the key "7".
  // An id without rows gets no key at all, not an empty list.
  Json out = Json::object();
  for (const auto& r : rows) {
    const std::string key = r[key_column].dump();
    if (!out.contains(key)) out[key] = Json::array();
    out[key].push_back(r[value_column]);
  }
  return out;
}

// {id: [rows without the id]} from rows ordered as they should be listed.
Json grouped_rows(Json rows, const char* key_column) {
  Json out = Json::object();
  for (auto& r : rows) {
    // The key has to be read before the erase on the next line removes its column. The rows were
    // taken by value, so they can be stripped and moved from here.
    const std::string key = r[key_column].dump();
    r.erase(key_column);
    if (!out.contains(key)) out[key] = Json::array();
    out[key].push_back(std::move(r));
  }
  return out;
}

// Meant for milestones only: anything that is not wip comes out as "active", an epic included, so
// callers test for epic first.
std::string_view type_of(const BindTarget& t) {
  return t.kind == BindTarget::wip ? "wip" : "active";
}

// Bindings of the target in the project (fixed SQL per kind, values bound).
Where binding_where(const std::string& project, const BindTarget& t) {
  // A milestone needs both type and id, because active 3 and wip 3 are different milestones in
  // different tables. Every column is written with the alias b, so a query using this filter must
  // give the binding table that alias.
  Where where;
  if (t.kind == BindTarget::epic)
    where.add("b.epic_id = ?", t.epic_id);
  else
    where.add("b.milestone_type = ?", std::string(type_of(t))).add("b.milestone_id = ?", t.milestone_id);
  where.add("b.project_name = ?", project);
  return where;
}

std::string binding_table(const BindTarget& t) {
  // Carries the alias b that binding_where relies on. A statement that needs the plain table name
  // has to spell it out itself, as the delete in toggle_binding does.
  return t.kind == BindTarget::epic ? "epic_doc_bindings b" : "milestone_doc_bindings b";
}

// The type test sits in each ON clause, so a binding can match only one of the two milestone
// tables and COALESCE takes the name from that one. The joins are LEFT, so a binding whose
// milestone is gone is still listed, with a null name and abbreviation.
constexpr std::string_view MILESTONE_BINDING_SELECT =
    "SELECT b.custom_doc_id, b.milestone_type, b.milestone_id, COALESCE(m.name, w.name) AS name, "
    "COALESCE(m.abbreviation, w.abbreviation) AS abbreviation FROM milestone_doc_bindings b "
    "LEFT JOIN milestones m ON b.milestone_type = 'active' AND m.id = b.milestone_id "
    "LEFT JOIN wip_milestones w ON b.milestone_type = 'wip' AND w.id = b.milestone_id";
// Epics are matched by project as well as epic_id. A binding whose epic is gone stays in the
// result with a null epic_name.
constexpr std::string_view EPIC_BINDING_SELECT =
    "SELECT b.custom_doc_id, b.epic_id, e.name AS epic_name FROM epic_doc_bindings b "
    "LEFT JOIN epics e ON e.project_name = b.project_name AND e.epic_id = b.epic_id";

}  // namespace

// ---- checklists ----

Json doc_skill_categories(Db& db, const std::string& project, int64_t doc_id) {
  return names_of(query_rows(db,
                             "SELECT skill_category FROM custom_doc_skill_categories WHERE custom_doc_id = ? AND "
                             "project_name = ? ORDER BY skill_category",
                             {doc_id, project}),
                  "skill_category");
}

// Switches one skill category on or off for a document. Removing is allowed whatever the parent
// category grants; only adding is checked against it.
Result<Json> toggle_doc_skill_category(Db& db, const std::string& project, int64_t doc_id, const Json& body) {
  const std::string skill = skill_category_of(body);
  if (skill.empty()) return fail(400, "skill_category is required");
  WriteTx tx(db);
  // Both category columns are read because the parent category is found by name and library
  // together, not by an id.
  auto doc = query_row(db, "SELECT category, library_category FROM custom_docs WHERE id = ? AND project_name = ?",
                       {doc_id, project});
  if (!doc) return fail(404, "custom doc not found");
  // The delete is also the test of the current state: a removed row means the category was on and
  // the toggle is done, while zero rows means it was off and the code goes on to add it.
  if (exec_sql(db,
               "DELETE FROM custom_doc_skill_categories WHERE custom_doc_id = ? AND skill_category = ? AND "
               "project_name = ?",
               {doc_id, skill, project}) > 0) {
    tx.commit();
    return Json{{"action", "removed"}};
  }
  // A document whose category is a real row may only carry what that row grants;
  // a category that exists only as document text constrains nothing.
  if (auto parent = query_row(db,
                              "SELECT id FROM custom_doc_categories WHERE project_name = ? AND name = ? AND "
                              "library_category = ?",
                              {project, (*doc)["category"], (*doc)["library_category"]});
      parent && !query_row(db,
                           "SELECT 1 FROM custom_doc_category_skill_categories WHERE category_id = ? AND "
                           "skill_category = ?",
                           {(*parent)["id"], skill}))
    return fail(400,
                "skill_category '" + skill + "' is not permitted: the document's parent category does not have it set");
  // Reached when the parent category grants the skill category or when no parent row exists. The
  // check and this insert share one transaction.
  exec_sql(db,
           "INSERT INTO custom_doc_skill_categories (custom_doc_id, skill_category, project_name, created_at) "
           "VALUES (?, ?, ?, ?)",
           {doc_id, skill, project, utc_iso_micro_tz(now())});
  tx.commit();
  return Json{{"action", "added"}};
}

// The two directions are not symmetrical. Switching a category off also takes the skill category
// from its documents, but switching it on again gives it back to none of them.
Result<Json> toggle_category_skill_category(Db& db, const std::string& project, int64_t category_id, const Json& body) {
  const std::string skill = skill_category_of(body);
  if (skill.empty()) return fail(400, "skill_category is required");
  WriteTx tx(db);
  auto category =
      query_row(db, "SELECT name, library_category FROM custom_doc_categories WHERE id = ? AND project_name = ?",
                {category_id, project});
  if (!category) return fail(404, "category not found");
  if (exec_sql(db,
               "DELETE FROM custom_doc_category_skill_categories WHERE category_id = ? AND skill_category = ? AND "
               "project_name = ?",
               {category_id, skill, project}) > 0) {
    // The category no longer grants it, so its documents lose it too.
    exec_sql(
        db,
        "DELETE FROM custom_doc_skill_categories WHERE skill_category = ? AND project_name = ? AND custom_doc_id IN "
        "(SELECT id FROM custom_docs WHERE project_name = ? AND category = ? AND library_category = ?)",
        {skill, project, project, (*category)["name"], (*category)["library_category"]});
    // One commit covers both deletes, so a grant is not removed while its documents keep the skill
    // category.
    tx.commit();
    return Json{{"action", "removed"}};
  }
  // This only permits the skill category; no document row is written. Each document still has to
  // be switched on through toggle_doc_skill_category.
  exec_sql(db,
           "INSERT INTO custom_doc_category_skill_categories (category_id, skill_category, project_name, created_at) "
           "VALUES (?, ?, ?, ?)",
           {category_id, skill, project, utc_iso_micro_tz(now())});
  tx.commit();
  return Json{{"action", "added"}};
}

Json doc_skill_category_map(Db& db, const std::string& project) {
  // The join leaves out rows whose document no longer exists in the project. Documents with
  // nothing checked have no key, so a reader must take a missing id as an empty list.
  return grouped(query_rows(db,
                            "SELECT s.custom_doc_id, s.skill_category FROM custom_doc_skill_categories s "
                            "JOIN custom_docs d ON d.id = s.custom_doc_id AND d.project_name = s.project_name "
                            "WHERE s.project_name = ? ORDER BY s.custom_doc_id, s.skill_category",
                            {project}),
                 "custom_doc_id", "skill_category");
}

Json category_skill_category_map(Db& db, const std::string& project) {
  return grouped(query_rows(db,
                            "SELECT category_id, skill_category FROM custom_doc_category_skill_categories "
                            "WHERE project_name = ? ORDER BY category_id, skill_category",
                            {project}),
                 "category_id", "skill_category");
}

namespace {
// Documents of the project checked for the skill category, with their update signal on.
Json skill_docs(Db& db, const std::string& project, const std::string& skill_category, const Json* categories) {
  Where where;
  where.add("d.project_name = ?", project).add("s.skill_category = ?", skill_category);
  where.add("d.update_signal_enabled = ?", 1);
  // Null means no category filter. An empty array is a different case: it still goes through
  // add_in, with no names.
  if (categories) {
    Params names;
    for (const auto& c : *categories) names.push_back(c["name"]);
    where.add_in("d.category", names);
  }
  return select_rows(db,
                     "SELECT d.id, d.name, d.doc_type, d.category, d.library_category, d.update_signal "
                     "FROM custom_docs d JOIN custom_doc_skill_categories s ON s.custom_doc_id = d.id AND "
                     "s.project_name = d.project_name",
                     where, "ORDER BY d.name, d.id");
}
}  // namespace

Json skill_category_docs(Db& db, const std::string& project, const std::string& skill_category) {
  return Json{{"docs", skill_docs(db, project, skill_category, nullptr)}};
}

// Stage one: the categories checked for the skill category; stage two: their documents
// (by category name, any library) that are checked for it too.
Json skill_category_docs_two_stage(Db& db, const std::string& project, const std::string& skill_category) {
  Json categories = query_rows(db,
                               "SELECT c.id, c.name, c.library_category, c.update_signal, c.content_structure "
                               "FROM custom_doc_categories c JOIN custom_doc_category_skill_categories s "
                               "ON s.category_id = c.id AND s.project_name = c.project_name "
                               "WHERE c.project_name = ? AND s.skill_category = ? ORDER BY c.name, c.id",
                               {project, skill_category});
  // Compared with skill_category_docs, this drops documents whose category name is not among those
  // found in stage one. The update signal filter applies to documents only, so a category is
  // listed even if none of its documents qualify.
  Json docs = skill_docs(db, project, skill_category, &categories);
  return Json{{"categories", categories}, {"docs", docs}};
}

Result<Json> doc_content_structure(Db& db, const std::string& project, int64_t doc_id) {
  auto row = query_row(db, "SELECT id, name, content_structure FROM custom_docs WHERE id = ? AND project_name = ?",
                       {doc_id, project});
  // A document of another project gives the same 404 as one that does not exist.
  if (!row) return fail(404, "custom doc not found");
  return *row;
}

Result<Json> category_field(Db& db, const std::string& project, int64_t category_id, const char* field) {
  // `field` is one of two fixed column names chosen by the route.
  const std::string column = std::string_view(field) == "update_signal" ? "update_signal" : "content_structure";
  // A column name cannot be a bound parameter, so it is joined into the SQL text. It is one of the
  // two literals above, since any field other than update_signal falls back to content_structure.
  auto row =
      query_row(db, "SELECT id, name, " + column + " FROM custom_doc_categories WHERE id = ? AND project_name = ?",
                {category_id, project});
  if (!row) return fail(404, "category not found");
  return *row;
}

// ---- bindings ----

Json bound_docs(Db& db, const std::string& project, const BindTarget& target) {
  // The target itself is not looked up, so an unknown milestone or epic gives an empty list and no
  // error. The inner join skips bindings whose document is gone.
  return Json{{"docs", select_rows(db,
                                   "SELECT d.id, d.name, d.doc_type, d.category, d.description, d.updated_at FROM " +
                                       binding_table(target) + " JOIN custom_docs d ON d.id = b.custom_doc_id",
                                   binding_where(project, target), "ORDER BY d.category, d.name, d.id")}};
}

// Binds the document to the target, or unbinds it if the binding exists, and returns the target's
// new document count.
Result<Json> toggle_binding(Db& db, const std::string& project, const BindTarget& target, const Json& body) {
  if (project.empty()) return fail(400, "project_name is required");
  // A missing or null doc_id is handled apart from one of the wrong type so that each gets its own
  // message.
  auto it = body.find("doc_id");
  if (it == body.end() || it->is_null()) return fail(400, "doc_id is required");
  const Json doc = int_member(body, "doc_id");
  if (doc.is_null()) return fail(400, "doc_id must be an integer");
  const std::string table = binding_table(target);
  // Target, project and document together identify the binding; the same filter drives both the
  // lookup and the delete.
  Where this_binding = binding_where(project, target);
  this_binding.add("b.custom_doc_id = ?", doc);

  // Opened only after the request has been checked, so malformed input never starts a write
  // transaction.
  WriteTx tx(db);
  std::string action = "removed";
  // Unbinding needs no target or document to exist, only the binding within this project.
  if (!select_rows(db, "SELECT b.id FROM " + table, this_binding).empty()) {
    // The filter names its columns through the alias b, so it runs in a subselect over the aliased
    // table, and the outer DELETE matches the ids found there under the plain name.
    const std::string bare_table = target.kind == BindTarget::epic ? "epic_doc_bindings" : "milestone_doc_bindings";
    exec_sql(db, "DELETE FROM " + bare_table + " WHERE id IN (SELECT b.id FROM " + table + this_binding.sql() + ")",
             this_binding.params());
  } else {
    action = "added";
    // Existence is checked within the project, so a binding cannot be added to another project's
    // epic or milestone. The kind also picks the milestone table, since the same id may exist in
    // both.
    const bool target_exists =
        target.kind == BindTarget::epic
            ? query_row(db, "SELECT 1 FROM epics WHERE project_name = ? AND epic_id = ?", {project, target.epic_id})
                  .has_value()
            : query_row(db,
                        target.kind == BindTarget::wip
                            ? "SELECT 1 FROM wip_milestones WHERE id = ? AND project_name = ?"
                            : "SELECT 1 FROM milestones WHERE id = ? AND project_name = ?",
                        {target.milestone_id, project})
                  .has_value();
    // Returning here, or at the document check below, leaves the transaction uncommitted; nothing
    // has been written yet.
    if (!target_exists) return fail(404, target.kind == BindTarget::epic ? "epic not found" : "milestone not found");
    if (!query_row(db, "SELECT 1 FROM custom_docs WHERE id = ? AND project_name = ?", {doc, project}))
      return fail(404, "document not found");
    // Bindings and skill category rows format created_at through different helpers, so their texts
    // should not be compared with each other.
    const std::string stamp = utc_seconds_space(now());
    if (target.kind == BindTarget::epic)
      exec_sql(db,
               "INSERT INTO epic_doc_bindings (epic_id, custom_doc_id, project_name, created_at) VALUES (?, ?, ?, ?)",
               {target.epic_id, doc, project, stamp});
    else
      exec_sql(db,
               "INSERT INTO milestone_doc_bindings (milestone_type, milestone_id, custom_doc_id, project_name, "
               "created_at) VALUES (?, ?, ?, ?, ?)",
               {std::string(type_of(target)), target.milestone_id, doc, project, stamp});
  }
  // Built afresh without the document condition, so it covers all bindings of the target. Counting
  // before the commit includes the change just made: with three documents bound, adding one
  // returns 4 and removing one returns 2.
  const Where all = binding_where(project, target);
  const Json count = query_value(db, "SELECT COUNT(*) FROM " + table + all.sql(), all.params());
  tx.commit();
  return Json{{"action", action}, {"doc_count", count}};
}

Json milestone_binding_map(Db& db, const std::string& project) {
  // Within a document, "active" sorts before "wip", then by the joined name; the milestone id
  // settles equal names so the order stays stable.
  return Json{{"bindings", grouped_rows(query_rows(db,
                                                   std::string(MILESTONE_BINDING_SELECT) +
                                                       " WHERE b.project_name = ? ORDER BY b.custom_doc_id, "
                                                       "b.milestone_type, name, b.milestone_id",
                                                   {project}),
                                        "custom_doc_id")}};
}

Json epic_binding_map(Db& db, const std::string& project) {
  return Json{{"bindings", grouped_rows(query_rows(db,
                                                   std::string(EPIC_BINDING_SELECT) +
                                                       " WHERE b.project_name = ? ORDER BY b.custom_doc_id, b.epic_id",
                                                   {project}),
                                        "custom_doc_id")}};
}

Json doc_milestone_bindings(Db& db, const std::string& project, int64_t doc_id) {
  Json rows = query_rows(db,
                         std::string(MILESTONE_BINDING_SELECT) +
                             " WHERE b.project_name = ? AND b.custom_doc_id = ? ORDER BY b.milestone_type, name, "
                             "b.milestone_id",
                         {project, doc_id});
  // The id is the same in every row and the caller already has it. An unknown document gives an
  // empty array, not an error.
  for (auto& r : rows) r.erase("custom_doc_id");
  return rows;
}

Json doc_epic_bindings(Db& db, const std::string& project, int64_t doc_id) {
  Json rows = query_rows(db,
                         std::string(EPIC_BINDING_SELECT) +
                             " WHERE b.project_name = ? AND b.custom_doc_id = ? "
                             "ORDER BY b.epic_id",
                         {project, doc_id});
  for (auto& r : rows) r.erase("custom_doc_id");
  return rows;
}

// ---- document context ----

Json doc_context(Db& db, const std::string& project, const BindTarget& target, int64_t total_budget,
                 int64_t per_doc_budget) {
  // The document's project is tested as well as the binding's, because the join below matches on
  // the document id alone.
  Where where = binding_where(project, target);
  where.add("d.project_name = ?", project);
  // Contents are read one by one, and only while the budget lasts.
  const Json docs = select_rows(db,
                                "SELECT d.id, d.name, d.content_type FROM " + binding_table(target) +
                                    " JOIN custom_docs d ON d.id = b.custom_doc_id",
                                where, "ORDER BY d.category, d.name, d.id");
  Json images = Json::array();
  std::vector<std::string> sections;
  // Once set, no further text is read, but the loop runs on so that images later in the order are
  // still listed.
  bool budget_spent = false;
  int64_t used = 0;
  for (const auto& d : docs) {
    std::string name = json_str(d, "name");
    if (name.empty()) name = "Untitled";
    // Comes before the budget test, so images are reported even when the text budget is used up,
    // and they take nothing from it.
    if (json_str(d, "content_type") == "image") {
      images.push_back(Json{{"id", d["id"]}, {"name", name}});  // never inlined
      continue;
    }
    if (budget_spent) continue;
    // Lengths and cuts are in code points, so a cut never splits a character.
    std::string content = strip(query_text(db, "SELECT content FROM custom_docs WHERE id = ?", {d["id"]}).value_or(""));
    // A document with null or blank content gets no section, so its heading costs no budget
    // either.
    if (content.empty()) continue;
    // With a per_doc_budget of 1000, a text of 1200 characters becomes its first 1000 plus the 15
    // of the marker. The resulting 1015 are what count towards the total below.
    if (static_cast<int64_t>(cp_length(content)) > per_doc_budget)
      content = cp_slice(content, 0, static_cast<size_t>(per_doc_budget)) + std::string(TRUNCATED);
    const std::string header = "### " + name + "\n";
    const auto header_len = static_cast<int64_t>(cp_length(header));
    const auto length = header_len + static_cast<int64_t>(cp_length(content));
    // The first section that does not fit is cut and ends the text, even if a later, shorter one
    // would fit; an exact fit is kept whole. Take a total of 1000 with 700 used, a 9-character
    // heading and 500 of content: 1209 is too long, 300 remain, and 291 characters of content are
    // kept. With 950 used, only 50 remain, below MIN_CUT_SECTION, and the section is dropped.
    if (used + length > total_budget) {
      budget_spent = true;
      const int64_t remaining = total_budget - used;
      if (remaining < MIN_CUT_SECTION) continue;
      // Zero or negative when a long name makes the heading fill the space left; the section is
      // then just heading and marker. It is always less than the content length here, so something
      // is really cut.
      const int64_t keep = remaining - header_len;
      sections.push_back(header + (keep > 0 ? cp_slice(content, 0, static_cast<size_t>(keep)) : "") +
                         std::string(TRUNCATED));
      continue;
    }
    sections.push_back(header + content);
    // Counts headings and contents only. The introduction, the blank lines between sections, the
    // final cut's marker and the image note are extra, so the returned text can be longer than
    // total_budget.
    used += length;
  }

  const bool epic = target.kind == BindTarget::epic;
  std::string text;
  if (!sections.empty())
    text = std::string(epic ? "# Epic Context Documents" : "# Milestone Context Documents") + "\n\n" +
           (epic ? "The following documents are bound to this epic directly and provide guidance for this task:"
                 : "The following documents are bound to the active milestone and provide guidance for this task:") +
           "\n\n" + join(sections, "\n\n");
  // The images are named with their ids so that the reader can fetch them. If no section was
  // written, this note is the whole text, without the heading above.
  if (!images.empty()) {
    std::vector<std::string> listed;
    for (const auto& img : images) listed.push_back(py_repr(img["name"]) + " (doc id " + img["id"].dump() + ")");
    const std::string note = std::string("Image documents also bound to ") + (epic ? "this epic" : "this milestone") +
                             " (fetch and view separately): " + join(listed, ", ");
    text = text.empty() ? note : text + "\n\n" + note;
  }
  // With nothing bound, or only blank documents, the context is an empty string and images an
  // empty array.
  return Json{{"context", text}, {"images", images}};
}

}  // namespace kav::planning
