/*
 * Deletes, renames or unlinks the rows of a project, phase or service across several SQLite files,
 * which foreign keys cannot join. Each cascade is written as an ordered list of plans, one per
 * database, and a single runner counts the matching rows, backs up the files about to change and
 * then commits them one by one. A failure leaves earlier databases changed and later ones
 * untouched, so the order of plans decides what a second run can still find. The reference checks
 * use the same opener on the core and infrastructure files.
 */
#include "storage/cross_db.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <span>
#include <stdexcept>

#include "common/text.hpp"
#include "runtime/project_tables.hpp"
#include "storage/backup.hpp"

namespace kav::storage {
namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The services whose files a cascade may open (Core's registry included).
constexpr std::array<std::string_view, 8> CASCADE_SERVICES{"core",           "planning", "execution", "security",
                                                           "infrastructure", "platform", "skills",    "design"};

// One statement of a cascade: `table` is the table it changes; `where`
// selects the rows (its values are bound); `needs` are the other tables the
// condition reads. Table, column and condition texts are fixed in this file,
// never taken from input or from a database.
struct Change {
  std::string_view table;
  std::string where = "project_name = ?";
  Params params;
  // A subquery on a missing table would make SQLite reject the whole statement, so `applies` looks
  // for these first and drops the change when one is absent.
  std::vector<std::string_view> needs = {};
  // Columns that `table` itself must have. An empty list, as the child rows use, skips this check.
  std::vector<std::string_view> columns = {"project_name"};
  std::string_view set = {};  // an UPDATE's assignment instead of the plan's action
};

enum class Action { remove, clear_phase, clear_service, rename };

// The work for one database file. `changes` run in the order listed, so a change whose condition
// reads a parent table must stand before the one that deletes the parent's rows.
struct DbPlan {
  std::string service;
  Action action;
  std::vector<Change> changes;
  // The plan clears or deletes every dependent row itself, so the file's own
  // foreign-key actions are switched off for it: SQLite would otherwise scan
  // an unindexed child table once per deleted parent row.
  bool own_foreign_keys = false;
};

bool table_exists(Db& db, std::string_view table) {
  return !query_value(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).is_null();
}

// Tells whether the file's schema can carry the change. A database that lacks the table or a
// listed column gets the change left out rather than a failed cascade.
bool applies(Db& db, const Change& c) {
  if (!table_exists(db, c.table)) return false;
  for (auto col : c.columns)
    if (!has_column(db, c.table, col)) return false;
  return std::all_of(c.needs.begin(), c.needs.end(), [&](auto t) { return table_exists(db, t); });
}

// Uses the same condition and values as the write. A rename calls it again after its update, to
// count the rows that stayed behind.
int64_t matching_rows(Db& db, const Change& c) {
  return query_value(db, "SELECT COUNT(*) FROM " + quoted_name(c.table) + " WHERE " + c.where, c.params).get<int64_t>();
}

// Runs one change; returns the rows it changed.
int64_t apply(Db& db, Action action, const Change& c, const Params& extra) {
  const std::string t = quoted_name(c.table);
  // An explicit assignment wins over the plan's action, which lets a plan of deletes hold an
  // UPDATE.
  if (!c.set.empty()) return exec_sql(db, "UPDATE " + t + " SET " + std::string(c.set) + " WHERE " + c.where, c.params);
  switch (action) {
    case Action::remove: return exec_sql(db, "DELETE FROM " + t + " WHERE " + c.where, c.params);
    case Action::clear_phase: return exec_sql(db, "UPDATE " + t + " SET phase_id = NULL WHERE " + c.where, c.params);
    case Action::clear_service:
      return exec_sql(db, "UPDATE " + t + " SET service_id = NULL WHERE " + c.where, c.params);
    case Action::rename: {
      // Placeholders are filled left to right, SET before WHERE, so renaming a to b binds {b, a}.
      // A numbered `?1` in the condition would pick up the new name, so rename conditions have to
      // use plain `?`.
      Params p = extra;  // the new name first
      p.insert(p.end(), c.params.begin(), c.params.end());
      // A row whose move would break a uniqueness rule stays where it is.
      return exec_sql(db, "UPDATE OR IGNORE " + t + " SET project_name = ? WHERE " + c.where, p);
    }
  }
  return 0;
}

std::string state_name(DatabaseOutcome::State s) {
  switch (s) {
    case DatabaseOutcome::State::changed: return "changed";
    case DatabaseOutcome::State::unchanged: return "unchanged";
    case DatabaseOutcome::State::skipped: return "skipped";
    case DatabaseOutcome::State::failed: return "failed";
    case DatabaseOutcome::State::not_reached: return "not_reached";
  }
  return "";
}

// Backs up, then changes, each database of the plan in turn; see the header.
CascadeReport run_plans(const std::vector<DbPlan>& plans, const DatabasePaths& paths, const Params& extra = {}) {
  CascadeReport report;
  std::vector<DbPtr> conns;
  // The pointers lead into `plans`, which must not be altered while they are in use.
  std::vector<std::vector<const Change*>> todo;
  using State = DatabaseOutcome::State;
  auto stop_after = [&](size_t i) {
    for (size_t j = i + 1; j < report.databases.size(); ++j)
      if (report.databases[j].state == State::changed) report.databases[j].state = State::not_reached;
  };
  // 1. What each database holds to change, before anything is written.
  for (const auto& plan : plans) {
    DatabaseOutcome out{.service = plan.service, .path = paths.of(plan.service)};
    auto db = open_service_db(plan.service, paths);
    std::vector<const Change*> changes;
    if (!db) {
      out.state = State::failed;
      out.detail = db.error();
    } else if (!*db) {
      out.state = State::skipped;
      out.detail = "no database file at " + out.path.string();
    } else {
      try {
        int64_t rows = 0;
        for (const auto& c : plan.changes) {
          if (!applies(**db, c)) continue;
          const int64_t n = matching_rows(**db, c);
          if (n > 0) changes.push_back(&c);
          // The sum only decides whether there is work. It can count a row twice, as when a ticket
          // matches both its project and a scan run. With counts 0, 3 and 2, `rows` is 5 and
          // `changes` holds two entries.
          rows += n;
        }
        out.state = rows > 0 ? State::changed : State::unchanged;
      } catch (const std::exception& e) {
        out.state = State::failed;
        out.detail = e.what();
      }
    }
    report.databases.push_back(std::move(out));
    conns.push_back(db ? std::move(*db) : nullptr);
    todo.push_back(std::move(changes));
    if (report.databases.back().state == State::failed) {
      // Nothing has been written yet; the rest is not even looked at.
      for (size_t j = report.databases.size(); j < plans.size(); ++j)
        report.databases.push_back({.service = plans[j].service, .path = paths.of(plans[j].service)});
      for (auto& d : report.databases)
        if (d.state == State::changed) d.state = State::not_reached;
      return report;
    }
  }
  // 2. A copy of every file about to change, before the first change.
  for (size_t i = 0; i < report.databases.size(); ++i) {
    auto& d = report.databases[i];
    if (d.state != State::changed) continue;
    const fs::path dir = d.path.parent_path() / "backups";
    const auto started = std::chrono::steady_clock::now();
    auto copy = run_backup(dir, d.service, d.path);
    d.backup_ms = ms_since(started);
    if (!copy) {
      // The first write is still ahead, so a failed copy of the third file leaves the first two as
      // they were, and their state goes back from `changed` to `not_reached`.
      d.state = State::failed;
      d.detail = "backup failed, nothing changed: " + copy.error();
      for (auto& other : report.databases)
        if (other.state == State::changed) other.state = State::not_reached;
      return report;
    }
    prune_backups(dir);
    d.backup = copy->file;
  }
  // 3. The changes, one transaction per database, stopping at a failure.
  for (size_t i = 0; i < report.databases.size(); ++i) {
    auto& d = report.databases[i];
    if (d.state != State::changed) continue;
    Db& db = *conns[i];
    // Outside the transaction, where the pragma takes effect.
    if (plans[i].own_foreign_keys) db.exec("PRAGMA foreign_keys=OFF");
    const auto started = std::chrono::steady_clock::now();
    try {
      WriteTx tx(db);
      int64_t total = 0;
      for (const Change* c : todo[i]) {
        const int64_t n = apply(db, plans[i].action, *c, extra);
        total += n;
        // Adds up because a table can appear twice in a plan: 3 tickets deleted and 1 unlinked
        // give 4 for `security_tickets`.
        d.rows[std::string(c->table)] += n;
        // An ignored rename leaves its row under the old name. With 5 rows of which 2 collide,
        // `rows` gets 3 and `left` gets 2.
        if (plans[i].action == Action::rename)
          if (const int64_t left = matching_rows(db, *c); left > 0) d.left[std::string(c->table)] = left;
      }
      tx.commit();
      d.write_ms = ms_since(started);
      // Nothing moved after all, for instance when each rename met a uniqueness rule; `left` still
      // tells what stayed.
      if (total == 0) d.state = State::unchanged;
    } catch (const std::exception& e) {
      d.state = State::failed;
      d.detail = e.what();
      // The transaction was not committed, so the counts gathered before the exception would
      // report changes that do not exist.
      d.rows.clear();
      d.left.clear();
      // Databases committed earlier are not undone. When a delete is run again, it finds nothing
      // left in them and goes on with the rest.
      stop_after(i);
      return report;
    }
  }
  return report;
}

Change project_rows(std::string_view table, const std::string& project) {
  return {.table = table, .params = {project}};
}

// A project's rows of each database in the order they go: children before
// the rows they hang off, the registry last.
std::vector<DbPlan> delete_plans(const std::string& p) {
  auto rows = [&](std::string_view t) { return project_rows(t, p); };
  // For tables reached through their parent: the subquery finds the project there, so the parent
  // goes into `needs` and must still hold its rows. One value is bound, so a condition that uses
  // the project twice has to write `?1` both times.
  auto child = [&](std::string_view t, std::string where, std::vector<std::string_view> needs) {
    return Change{.table = t, .where = std::move(where), .params = {p}, .needs = std::move(needs), .columns = {}};
  };
  // Files are changed in list order, and core comes last so that the project stays registered
  // until the other databases are done. In security, tickets are unlinked before `scan_runs` is
  // emptied, because the unlinking finds them through that table.
  std::vector<DbPlan> plans{
      {"security",
       Action::remove,
       {child("scan_findings", "scan_run_id IN (SELECT id FROM scan_runs WHERE project_name = ?)", {"scan_runs"}),
        rows("security_tickets"),
        // what the tickets' foreign key would do for a ticket outside the project
        Change{.table = "security_tickets",
               .where = "scan_run_id IN (SELECT id FROM scan_runs WHERE project_name = ?)",
               .params = {p},
               .needs = {"scan_runs"},
               .columns = {"scan_run_id"},
               .set = "scan_run_id = NULL"},
        rows("scan_runs")},
       true},
      {"execution",
       Action::remove,
       {child("test_cases", "run_id IN (SELECT id FROM test_runs WHERE project_name = ?)", {"test_runs"}),
        child("refinement_observations", "category_id IN (SELECT id FROM refinement_categories WHERE project_name = ?)",
              {"refinement_categories"}),
        rows("code_review_bugs"), rows("approval_audit_log"), rows("approval_queue"), rows("token_events"),
        rows("token_usage"), rows("refinement_categories"), rows("skill_runs"), rows("test_runs"),
        rows("suite_registry"), rows("regression_runs"), rows("research_run_log"), rows("ut_settings"),
        rows("project_start_state")}},
      {"planning",
       Action::remove,
       {rows("story_comments"),
        rows("stories"),
        rows("epics"),
        rows("intake_entries"),
        rows("task_summaries"),
        rows("milestone_ideas"),
        rows("milestone_epics"),
        rows("milestone_doc_bindings"),
        rows("milestone_review_sessions"),
        rows("milestones"),
        child("wip_milestone_ideas", "wip_milestone_id IN (SELECT id FROM wip_milestones WHERE project_name = ?)",
              {"wip_milestones"}),
        rows("wip_milestones"),
        rows("milestone_categories"),
        rows("custom_doc_category_skill_categories"),
        rows("custom_doc_skill_categories"),
        rows("custom_doc_categories"),
        rows("doc_versions"),
        child("custom_doc_versions", "doc_id IN (SELECT id FROM custom_docs WHERE project_name = ?)", {"custom_docs"}),
        rows("epic_doc_bindings"),
        rows("custom_docs"),
        rows("session_queue"),
        rows("session_groups"),
        rows("research_sessions"),
        rows("plan_items"),
        rows("schedule_items"),
        child("guideline_buckets", "guideline_id IN (SELECT id FROM guidelines WHERE project_name = ?)",
              {"guidelines"}),
        rows("guidelines"),
        rows("standards"),
        rows("epic_promotion_steps")}},
      {"skills", Action::remove, {rows("skills_map")}},
      {"infrastructure", Action::remove, {rows("service_dependencies"), rows("services")}},
      {"platform",
       Action::remove,
       {child("notes_pages",
              "book_id IN (SELECT id FROM notes_books WHERE group_id IN "
              "(SELECT id FROM notes_groups WHERE project_name = ?))",
              {"notes_books", "notes_groups"}),
        child("notes_books", "group_id IN (SELECT id FROM notes_groups WHERE project_name = ?)", {"notes_groups"}),
        rows("notes_groups"), rows("project_databases"), rows("project_access"), rows("db_schema_docs"),
        rows("db_schema_snapshots"), rows("schema_diff_history"), rows("project_api_keys")}},
      {"design", Action::remove, {rows("color_schemes"), rows("flow_diagrams")}},
      {"core",
       Action::remove,
       {child("phase_sequence_counters", "phase_id IN (SELECT id FROM phases WHERE project_name = ?)", {"phases"}),
        rows("phases"), Change{.table = "projects", .where = "name = ?", .params = {p}, .columns = {"name"}}}},
  };
  // An environment's mode links, and their actions and gates, hang off the
  // project's environments and product modes.
  const std::string links =
      "(SELECT id FROM environment_product_modes WHERE environment_id IN (SELECT id FROM environments WHERE "
      "project_name = ?1) OR product_mode_id IN (SELECT id FROM product_modes WHERE project_name = ?1))";
  // Index 2 is planning, after security and execution, so reordering the list above has to change
  // it too. Actions and gates go before the links, and the links before environments and product
  // modes, since each condition reads the tables emptied later.
  auto& planning = plans[2].changes;
  for (auto t : {"environment_actions", "environment_promotion_gates"})
    planning.push_back(child(t, "environment_product_mode_id IN " + links,
                             {"environment_product_modes", "environments", "product_modes"}));
  // A link goes when either end belongs to the project, so one between this project's environment
  // and another project's product mode is removed as well.
  planning.push_back(child("environment_product_modes",
                           "environment_id IN (SELECT id FROM environments WHERE project_name = ?1) OR "
                           "product_mode_id IN (SELECT id FROM product_modes WHERE project_name = ?1)",
                           {"environments", "product_modes"}));
  planning.push_back(rows("environments"));
  planning.push_back(rows("product_modes"));
  return plans;
}

// Turns a flat list of references into plans, one per run of adjacent entries with the same
// service: planning, planning, execution gives two plans, with two changes and one. A service's
// entries have to stay together, or it would get a second plan with its own connection and backup.
std::vector<DbPlan> reference_plans(Action action, std::span<const ReferenceColumn> refs, std::string where,
                                    const Params& params, std::vector<std::string_view> columns) {
  std::vector<DbPlan> plans;
  for (const auto& ref : refs) {
    if (plans.empty() || plans.back().service != ref.service) plans.push_back({std::string(ref.service), action, {}});
    plans.back().changes.push_back({.table = ref.table, .where = where, .params = params, .columns = columns});
  }
  return plans;
}

}  // namespace

// ---- validation ----

RefCheck validate_project(const std::string& project_name, Db& core) {
  if (project_name.empty()) return std::unexpected(CrossRefError{"project_name is required"});
  if (query_value(core, "SELECT 1 FROM projects WHERE name = ?", {project_name}).is_null())
    return std::unexpected(CrossRefError{"project not found in core registry: '" + project_name + "'"});
  return {};
}

RefCheck validate_phase(const Json& phase_id, Db& core) {
  if (phase_id.is_null()) return {};
  if (query_value(core, "SELECT 1 FROM phases WHERE id = ?", {phase_id}).is_null())
    return std::unexpected(CrossRefError{"phase_id not found in core registry: " + dump_compact(phase_id)});
  return {};
}

RefCheck validate_service(const Json& service_id, const std::string& project_name, Db& infrastructure) {
  if (service_id.is_null()) return {};
  // With a project name, the service has to belong to that project; an empty name accepts any
  // project's. Service 7 of project a is found for a and for an empty name, but not for b.
  const Json found = project_name.empty()
                         ? query_value(infrastructure, "SELECT 1 FROM services WHERE id = ?", {service_id})
                         : query_value(infrastructure, "SELECT 1 FROM services WHERE id = ? AND project_name = ?",
                                       {service_id, project_name});
  if (found.is_null())
    return std::unexpected(CrossRefError{"service_id not found in registry: " + dump_compact(service_id)});
  return {};
}

DatabasePaths& DatabasePaths::set(std::string_view service, fs::path path) {
  overrides_[std::string(service)] = std::move(path);
  return *this;
}

fs::path DatabasePaths::of(std::string_view service) const {
  if (auto it = overrides_.find(service); it != overrides_.end()) return it->second;
  return default_db_path(service, false);
}

DatabasePaths& DatabasePaths::wait_ms(int ms) {
  // Replaces the busy timeout of the services opened with these paths; when not set, the one in
  // the service's `database_file` entry applies.
  wait_ms_ = ms;
  return *this;
}

RefCheck validate_refs(const std::string& project_name, const Json& phase_id, const Json& service_id,
                       const DatabasePaths& paths) {
  auto core = open_service_db("core", paths);
  // A core file that is missing or cannot be opened gives the same errors as a project that is not
  // registered.
  if (!core || !*core) {
    if (project_name.empty()) return std::unexpected(CrossRefError{"project_name is required"});
    return std::unexpected(CrossRefError{"project not found in core registry: '" + project_name + "'"});
  }
  if (auto ok = validate_project(project_name, **core); !ok) return ok;
  if (auto ok = validate_phase(phase_id, **core); !ok) return ok;
  // Without a service id the check ends here, and the infrastructure file is not opened at all.
  if (service_id.is_null()) return {};
  auto infra = open_service_db("infrastructure", paths);
  if (!infra || !*infra)
    return std::unexpected(CrossRefError{"service_id not found in registry: " + dump_compact(service_id)});
  return validate_service(service_id, project_name, **infra);
}

std::expected<DbPtr, std::string> open_service_db(std::string_view service, const DatabasePaths& paths) {
  // Only listed names get as far as a path. The copy is sorted just for the message, which then
  // starts with 'core', 'design', 'execution'.
  if (std::find(CASCADE_SERVICES.begin(), CASCADE_SERVICES.end(), service) == CASCADE_SERVICES.end()) {
    std::vector<std::string> names(CASCADE_SERVICES.begin(), CASCADE_SERVICES.end());
    std::sort(names.begin(), names.end());
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "'" : ", '") + n + "'";
    return std::unexpected("no per-service connection helper registered for '" + std::string(service) +
                           "' -- expected one of [" + list + "]");
  }
  const DatabaseFile& f = database_file(service);
  const fs::path path = paths.of(service);
  std::error_code ec;
  // An absent file gives a null pointer and not an error, so a cascade can skip it yet stop at a
  // file that exists but cannot be opened. Callers have to test both the result and the pointer.
  if (!fs::is_regular_file(path, ec)) return DbPtr{};
  auto db = open_existing_db(path, paths.wait_ms().value_or(f.busy_timeout_ms));
  if (!db) return std::unexpected("cannot open " + path.string());
  // Set outside any transaction, where it takes effect.
  db->exec(f.foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF");
  return db;
}

// ---- reports ----

bool CascadeReport::ok() const {
  // Unchanged and skipped databases count as success, and so does a report with no databases.
  return std::none_of(databases.begin(), databases.end(), [](const auto& d) {
    return d.state == DatabaseOutcome::State::failed || d.state == DatabaseOutcome::State::not_reached;
  });
}

std::vector<std::string> CascadeReport::changed() const {
  // After a failure in the write pass this names the databases already committed, since the later
  // ones were moved to `not_reached`.
  std::vector<std::string> out;
  for (const auto& d : databases)
    if (d.state == DatabaseOutcome::State::changed) out.push_back(d.service);
  return out;
}

Json CascadeReport::to_json() const {
  Json dbs = Json::object();
  std::optional<std::string> failed;
  for (const auto& d : databases) {
    Json one{{"status", state_name(d.state)}, {"path", d.path.string()}};
    if (!d.rows.empty()) one["rows"] = d.rows;
    if (!d.left.empty()) one["left"] = d.left;
    if (d.backup) one["backup"] = d.backup->string();
    // Timings appear only where a write was committed, rounded to one decimal: 12.34 ms becomes
    // round(123.4) / 10 = 12.3.
    if (d.state == DatabaseOutcome::State::changed)
      one["locked_ms"] =
          Json{{"backup", std::round(d.backup_ms * 10) / 10}, {"write", std::round(d.write_ms * 10) / 10}};
    if (!d.detail.empty()) one["detail"] = d.detail;
    if (d.state == DatabaseOutcome::State::failed) failed = d.service + ": " + d.detail;
    dbs[d.service] = std::move(one);
  }
  Json out{{"ok", ok()}, {"databases", std::move(dbs)}, {"changed", changed()}};
  if (failed) out["failed"] = *failed;
  return out;
}

std::string CascadeReport::failure_message(std::string_view what) const {
  // Meant for a report that holds a failure; otherwise the place stays "?" and the reason empty. A
  // lock met after two commits could read: delete failed at planning: database is locked; already
  // changed: [security, execution]; run it again to finish.
  std::string where = "?", why;
  for (const auto& d : databases)
    if (d.state == DatabaseOutcome::State::failed) {
      where = d.service;
      why = d.detail;
    }
  std::string changed_list;
  for (const auto& s : changed()) changed_list += (changed_list.empty() ? "" : ", ") + s;
  return std::string(what) + " failed at " + where + ": " + why + "; already changed: [" + changed_list +
         "]; run it again to finish";
}

// ---- cascades ----

const std::vector<std::string>& rename_services() {
  // Built once, on the first call, so the returned reference stays valid. The services keep the
  // order of the table.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& entry : PROJECT_SCOPED_TABLES) n.emplace_back(entry.service);
    return n;
  }();
  return names;
}

CascadeReport rename_project_cross_service(const std::string& old_name, const std::string& new_name,
                                           const std::vector<std::string>& services, const DatabasePaths& paths) {
  std::vector<DbPlan> plans;
  for (const auto& service : services) {
    DbPlan plan{service, Action::rename, {}};
    for (auto table : project_scoped_tables(service)) plan.changes.push_back(project_rows(table, old_name));
    plans.push_back(std::move(plan));
  }
  // Equal names give an empty report, which counts as ok, and no backups are made for an update
  // that would change nothing.
  if (old_name == new_name) return CascadeReport{};
  return run_plans(plans, paths, {new_name});
}

std::map<std::string, int64_t> rename_leftovers(const CascadeReport& report) {
  // Keys join service and table, so two rows held back in planning's stories give
  // "planning.stories" the value 2.
  std::map<std::string, int64_t> out;
  for (const auto& d : report.databases)
    for (const auto& [table, n] : d.left) out[d.service + "." + table] = n;
  return out;
}

CascadeReport cascade_delete_project(const std::string& project_name, const DatabasePaths& paths) {
  return run_plans(delete_plans(project_name), paths);
}

CascadeReport cascade_delete_phase(int64_t phase_id, const DatabasePaths& paths) {
  // References are cleared first and the phase row goes last, so a failure on the way leaves the
  // phase in the registry and the call can be repeated.
  auto plans = reference_plans(Action::clear_phase, PHASE_REFERENCES, "phase_id = ?", {phase_id}, {"phase_id"});
  plans.push_back(
      {"core",
       Action::remove,
       {{.table = "phase_sequence_counters", .where = "phase_id = ?", .params = {phase_id}, .columns = {"phase_id"}},
        {.table = "phases", .where = "id = ?", .params = {phase_id}, .columns = {"id"}}}});
  return run_plans(plans, paths);
}

CascadeReport clear_service_references(const std::string& project_name, int64_t service_id,
                                       const DatabasePaths& paths) {
  // Clears references only and leaves the `services` row in place. Rows of other projects do not
  // match, even with the same service id.
  return run_plans(reference_plans(Action::clear_service, SERVICE_REFERENCES, "service_id = ? AND project_name = ?",
                                   {service_id, project_name}, {"service_id", "project_name"}),
                   paths);
}

CascadeReport cascade_delete_service(int64_t service_id, const std::optional<fs::path>& infrastructure_path,
                                     const DatabasePaths& paths) {
  DatabasePaths where = paths;
  if (infrastructure_path) where.set("infrastructure", *infrastructure_path);
  // Read before anything is changed, because `service_dependencies` refers to services by name
  // while the caller gives only an id. The project found here also narrows the clearing of
  // references.
  std::optional<Json> row;
  if (auto infra = open_service_db("infrastructure", where); infra && *infra)
    row = query_row(**infra, "SELECT project_name, name FROM services WHERE id = ?", {service_id});
  // Without the row there is no project or name to cascade on. The report says `unchanged`, so
  // `ok()` is true and repeating a finished delete is no error.
  if (!row) {
    CascadeReport none;
    none.databases.push_back({.service = "infrastructure",
                              .path = where.of("infrastructure"),
                              .state = DatabaseOutcome::State::unchanged,
                              .detail = "service " + std::to_string(service_id) + " not found"});
    return none;
  }
  const std::string project = (*row)["project_name"].get<std::string>();
  const std::string name = (*row)["name"].get<std::string>();
  auto plans = reference_plans(Action::clear_service, SERVICE_REFERENCES, "service_id = ? AND project_name = ?",
                               {service_id, project}, {"service_id", "project_name"});
  // The `services` row goes last, so that a second run after a failure can still read its name and
  // project. `name` is bound twice, since the service may stand at either end of a dependency.
  plans.push_back({"infrastructure",
                   Action::remove,
                   {{.table = "service_dependencies",
                     .where = "project_name = ? AND (from_service = ? OR to_service = ?)",
                     .params = {project, name, name}},
                    {.table = "services", .where = "id = ?", .params = {service_id}, .columns = {"id"}}}});
  return run_plans(plans, where);
}

}  // namespace kav::storage
