// Cross-database references and cascades over every service's real schema.
#include "storage/cross_db.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/db/core_db.hpp"
#include "execution/db/execution_db.hpp"
#include "infrastructure/db/infrastructure_db.hpp"
#include "planning/db/planning_db.hpp"
#include "platform/db/platform_db.hpp"
#include "runtime/project_tables.hpp"
#include "runtime/sql.hpp"
#include "security/db/security_db.hpp"
#include "skills/db/skills_db.hpp"
#include "support/support.hpp"

namespace kav::storage {
namespace {

using State = DatabaseOutcome::State;

// Values for the few columns whose CHECK rules refuse an arbitrary text.
const std::map<std::string, Json> CHECKED_VALUES{{"test_runs.status", "pass"},
                                                 {"test_cases.status", "pass"},
                                                 {"environment_actions.action_type", "deploy"},
                                                 {"milestone_review_sessions.review_type", "code"},
                                                 {"epic_promotion_steps.action_type", "deploy"},
                                                 {"project_api_keys.provider", "github"}};

// Every service database with its real schema, under KAV_DB_DIR in a temp dir.
class CrossDb : public ::testing::Test {
 protected:
  // Declaration order matters here. env builds its path from tmp, and dbs is destroyed before
  // both, so the connections close while the directory and the variables are still in place.
  test::TempDir tmp;
  // Stays in force for the whole test, so default_db_path in SetUp, in the test bodies and in the
  // cascades under test resolves to the copies under tmp.
  test::EnvGuard env{
      {{"KAV_DB_DIR", (tmp / "db").string()}, {"PLANNING_DB", std::nullopt}, {"PLATFORM_DB", std::nullopt}}};
  // Keyed by service name. The transparent comparator lets fill_project look up entry.service
  // without first building a std::string.
  std::map<std::string, DbPtr, std::less<>> dbs;
  // Shared by the add calls of one test, so filler values differ across rows and tables and do not
  // trip UNIQUE rules.
  int64_t counter = 0;

  // Held by pointer so the directory is made in SetUpTestSuite and released in TearDownTestSuite,
  // not during static initialization.
  static inline std::unique_ptr<test::TempDir> schemas;  // one empty file per service, made once

  // Runs each service's own initializer once against a shared directory. SetUp then copies the
  // resulting files, which spares each test the cost of building eight schemas.
  static void SetUpTestSuite() {
    schemas = std::make_unique<test::TempDir>();
    // Needed because the fixture's env member does not exist yet at suite level. It lasts until
    // this function returns, long enough for the default_db_path calls below.
    test::EnvGuard at{
        {{"KAV_DB_DIR", (*schemas / "db").string()}, {"PLANNING_DB", std::nullopt}, {"PLATFORM_DB", std::nullopt}}};
    core::get_core_connection(default_db_path("core"));
    planning::init_planning_db(default_db_path("planning"));
    execution::init_execution_db(default_db_path("execution"));
    security::get_security_connection(default_db_path("security"));
    platform::get_platform_connection(default_db_path("platform"));
    skills::get_skills_connection(default_db_path("skills"));
    infrastructure::get_infrastructure_connection(default_db_path("infrastructure"));
    // The Design service keeps its two registries in design.db.
    Db design(default_db_path("design").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Both tables carry project_name, so they take part in the comparison with the shared list and
    // in the project cascades.
    for (const char* t : {"color_schemes", "flow_diagrams"})
      design.exec(std::string("CREATE TABLE ") + t +
                  " (id INTEGER PRIMARY KEY, project_name TEXT NOT NULL, custom_doc_id INTEGER NOT NULL, "
                  "name TEXT NOT NULL, UNIQUE (project_name, name))");
  }
  static void TearDownTestSuite() { schemas.reset(); }

  void SetUp() override {
    // Gives the test private copies, so rows it adds or files it removes cannot reach another
    // test.
    fs::copy(*schemas / "db", tmp / "db", fs::copy_options::recursive);
    for (auto service :
         {"core", "planning", "execution", "security", "platform", "skills", "infrastructure", "design"}) {
      // Opened without OPEN_CREATE, so a service whose schema file was not produced throws here
      // instead of starting as an empty database.
      dbs[service] = std::make_unique<Db>(default_db_path(service).string(), SQLite::OPEN_READWRITE);
      dbs[service]->exec("PRAGMA foreign_keys=OFF");
      dbs[service]->exec("PRAGMA synchronous=OFF");  // fixture rows only
    }
  }

  // A row of `table` with every required column filled (distinct values per
  // row) and `set` on top; returns its id.
  int64_t add(const std::string& service, const std::string& table, Json set) {
    Db& db = *dbs.at(service);
    ColumnValues row;
    for (const auto& col :
         query_rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table})) {
      const std::string name = col["name"];
      // Key columns, nullable columns and columns with a default are left to SQLite. A key that
      // SQLite does not assign itself must therefore come in through `set`.
      if (col["pk"] != 0 || col["notnull"] == 0 || !col["dflt_value"].is_null()) continue;
      ++counter;
      // A column listed in CHECKED_VALUES gets its accepted text, for example test_runs.status
      // becomes 'pass'. Otherwise, with counter at 7, a type containing INT gets the number 7 and
      // any other type gets 'v7'.
      if (auto v = CHECKED_VALUES.find(table + "." + name); v != CHECKED_VALUES.end())
        row.set(name, v->second);
      else
        row.set(name, col["type"].get<std::string>().find("INT") != std::string::npos
                          ? Json(counter)
                          : Json("v" + std::to_string(counter)));
    }
    // Runs after the filler so the caller's values win. It also reaches columns the loop skipped,
    // such as a nullable phase_id.
    for (const auto& [k, v] : set.items()) row.set(k, v);
    insert_row(db, table, row);
    return last_insert_id(db);
  }

  int64_t count(const std::string& service, const std::string& sql, const Params& params = {}) {
    return query_value(*dbs.at(service), sql, params).get<int64_t>();
  }

  // One row of the project in every project-scoped table, and the rows that
  // hang off them in tables without a project column.
  void fill_project(const std::string& p) {
    // A service removed from dbs is passed over, which lets the missing-database test use this
    // helper after erasing design.
    for (const auto& entry : PROJECT_SCOPED_TABLES)
      for (auto table : entry.tables)
        if (dbs.contains(entry.service)) add(std::string(entry.service), std::string(table), {{"project_name", p}});
    // Core's tables are filled by hand because projects holds the project in name, not
    // project_name, and because the counter row needs the id of the new phase.
    add("core", "projects", {{"name", p}});
    const int64_t phase = add("core", "phases", {{"project_name", p}});
    add("core", "phase_sequence_counters", {{"phase_id", phase}});
    // Finds the parent row that the loop above made for this project. The answer is unambiguous as
    // long as fill_project runs once per project, since each parent table then holds one row for
    // it.
    auto id_of = [&](const std::string& service, const std::string& table) {
      return query_value(*dbs.at(service), "SELECT id FROM " + table + " WHERE project_name = ?", {p});
    };
    add("security", "scan_findings", {{"scan_run_id", id_of("security", "scan_runs")}});
    add("execution", "test_cases", {{"run_id", id_of("execution", "test_runs")}});
    add("execution", "refinement_observations", {{"category_id", id_of("execution", "refinement_categories")}});
    add("planning", "wip_milestone_ideas", {{"wip_milestone_id", id_of("planning", "wip_milestones")}});
    add("planning", "custom_doc_versions", {{"doc_id", id_of("planning", "custom_docs")}});
    add("planning", "guideline_buckets", {{"guideline_id", id_of("planning", "guidelines")}});
    // This link row is itself a child of environments, and the two rows below hang off it, so a
    // cascade has to go down two levels to clear them.
    const int64_t link = add("planning", "environment_product_modes",
                             {{"environment_id", id_of("planning", "environments")},
                              {"product_mode_id", id_of("planning", "product_modes")}});
    add("planning", "environment_actions", {{"environment_product_mode_id", link}});
    add("planning", "environment_promotion_gates", {{"environment_product_mode_id", link}});
    // Same depth on the platform side: a group owns a book and the book owns a page, and neither
    // the book nor the page is given a project.
    const int64_t book = add("platform", "notes_books", {{"group_id", id_of("platform", "notes_groups")}});
    add("platform", "notes_pages", {{"book_id", book}});
  }

  // Rows naming the project, per "<service>.<table>" of the shared list (only non-zero ones).
  std::map<std::string, int64_t> rows_naming(const std::string& p) {
    std::map<std::string, int64_t> out;
    for (const auto& entry : PROJECT_SCOPED_TABLES)
      for (auto table : entry.tables) {
        const std::string service(entry.service);
        if (!dbs.contains(service)) continue;
        // The condition drops zero counts, so a project with no rows left yields an empty map that
        // tests can compare directly.
        if (int64_t n = count(service, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE project_name = ?", {p}))
          out[service + "." + std::string(table)] = n;
      }
    return out;
  }
};

// Compares in both directions: a schema table with project_name that is not listed fails, and so
// does a listed table that lacks the column. fill_project and rows_naming walk the same list, so
// an unlisted table would go unnoticed by the other tests.
TEST_F(CrossDb, TheSharedListNamesEveryProjectTableOfEverySchema) {
  for (const auto& [service, db] : dbs) {
    if (service == "core") continue;  // the registry itself
    std::set<std::string> with_column;
    for (const auto& t : table_names(*db))
      if (has_column(*db, t, "project_name")) with_column.insert(t);
    // Copied into a set below so that the order of the list does not matter.
    const auto listed = project_scoped_tables(service);
    EXPECT_EQ(with_column, std::set<std::string>(listed.begin(), listed.end())) << service;
  }
}

TEST_F(CrossDb, DeleteLeavesNoRowOfTheProjectAndSparesTheOthers) {
  fill_project("alpha");
  fill_project("beta");
  // Taken before the delete, so the later comparison shows both lost and added rows of beta.
  const auto beta_rows = rows_naming("beta");
  const auto report = cascade_delete_project("alpha");
  // Asserted, because the row counts below mean little after a failed cascade; the report is
  // printed to show which database stopped it.
  ASSERT_TRUE(report.ok()) << dump_compact(report.to_json());
  EXPECT_EQ(rows_naming("alpha"), (std::map<std::string, int64_t>{}));
  EXPECT_EQ(rows_naming("beta"), beta_rows);
  EXPECT_EQ(count("core", "SELECT COUNT(*) FROM projects WHERE name = 'alpha'"), 0);
  // Children without a project column went with their parents; beta's stayed.
  const std::pair<const char*, const char*> children[] = {{"security", "scan_findings"},
                                                          {"execution", "test_cases"},
                                                          {"execution", "refinement_observations"},
                                                          {"planning", "wip_milestone_ideas"},
                                                          {"planning", "custom_doc_versions"},
                                                          {"planning", "guideline_buckets"},
                                                          {"planning", "environment_product_modes"},
                                                          {"planning", "environment_actions"},
                                                          {"planning", "environment_promotion_gates"},
                                                          {"platform", "notes_books"},
                                                          {"platform", "notes_pages"},
                                                          {"core", "phase_sequence_counters"},
                                                          {"core", "phases"}};
  // fill_project ran for two projects, so each of these tables held two rows. One left means a
  // single row went with alpha.
  for (const auto& [service, table] : children)
    EXPECT_EQ(count(service, std::string("SELECT COUNT(*) FROM ") + table), 1) << service << "." << table;
  // Every database was backed up before it changed.
  for (const auto& d : report.databases) {
    // fill_project put rows of alpha into each database, so none of them may report that it had
    // nothing to do.
    EXPECT_EQ(d.state, State::changed) << d.service;
    // Must be an assertion, since the next line dereferences the optional path.
    ASSERT_TRUE(d.backup) << d.service;
    EXPECT_TRUE(fs::exists(*d.backup)) << d.service;
  }
  // Running it again finds nothing left to do.
  const auto again = cascade_delete_project("alpha");
  EXPECT_TRUE(again.ok());
  // The second run succeeds with an empty list of changed databases, so repeating a finished
  // delete is harmless.
  EXPECT_TRUE(again.changed().empty());
}

TEST_F(CrossDb, RenameMovesEveryTableAndLeavesCollisionsBehind) {
  fill_project("alpha");
  // alpha now has two skills_map rows, this one and the filler row from fill_project. beta's row
  // below has the same bucket and skill, so this one cannot take beta's name.
  add("skills", "skills_map", {{"project_name", "alpha"}, {"bucket_id", "build"}, {"skill_id", "compile"}});
  add("skills", "skills_map", {{"project_name", "beta"}, {"bucket_id", "build"}, {"skill_id", "compile"}});
  const auto before = rows_naming("alpha");
  const auto report = rename_project_cross_service("alpha", "beta");
  // A collision is not a failure: the report stays ok and the row left behind is listed by
  // rename_leftovers.
  ASSERT_TRUE(report.ok()) << dump_compact(report.to_json());
  EXPECT_EQ(rename_leftovers(report), (std::map<std::string, int64_t>{{"skills.skills_map", 1}}));
  EXPECT_EQ(rows_naming("alpha"), (std::map<std::string, int64_t>{{"skills.skills_map", 1}}));
  EXPECT_EQ(report.to_json()["databases"]["skills"]["rows"]["skills_map"], 1);        // the other one moved
  EXPECT_EQ(count("core", "SELECT COUNT(*) FROM projects WHERE name = 'alpha'"), 1);  // Core's row is the caller's
  // Outside skills_map beta had no rows, so its counts must equal alpha's old ones. For skills_map
  // the 2 in `before` was alpha's two rows, while the 2 expected now is beta's own row plus the
  // one that moved.
  auto moved = before;
  moved["skills.skills_map"] = 2;  // alpha's other row joined beta's
  EXPECT_EQ(rows_naming("beta"), moved);
}

TEST_F(CrossDb, PhaseDeleteClearsItsReferencesOnly) {
  add("core", "projects", {{"name", "p"}});
  const int64_t gone = add("core", "phases", {{"project_name", "p"}});
  const int64_t kept = add("core", "phases", {{"project_name", "p"}});
  add("core", "phase_sequence_counters", {{"phase_id", gone}});
  // Each referencing table gets one row for the doomed phase and one for the surviving phase,
  // which gives the totals 2, 1 and 1 checked below.
  for (const auto& ref : PHASE_REFERENCES)
    for (int64_t phase : {gone, kept})
      add(std::string(ref.service), std::string(ref.table), {{"project_name", "p"}, {"phase_id", phase}});
  const auto report = cascade_delete_phase(gone);
  ASSERT_TRUE(report.ok()) << dump_compact(report.to_json());
  for (const auto& ref : PHASE_REFERENCES) {
    const std::string t(ref.table), s(ref.service);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM " + t), 2) << t;  // the rows stay
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM " + t + " WHERE phase_id IS NULL"), 1) << t;
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM " + t + " WHERE phase_id = ?", {kept}), 1) << t;
  }
  EXPECT_EQ(count("core", "SELECT COUNT(*) FROM phases"), 1);
  // The counter row belonged to the deleted phase, so it is removed and not merely detached.
  EXPECT_EQ(count("core", "SELECT COUNT(*) FROM phase_sequence_counters"), 0);
}

TEST_F(CrossDb, ServiceDeleteTouchesOnlyTheServicesProject) {
  // Service names repeat across projects: shop and blog both have an api. Dependencies refer to
  // services by name, so the cascade has to match the project too.
  const int64_t api = add("infrastructure", "services", {{"project_name", "shop"}, {"name", "api"}});
  add("infrastructure", "services", {{"project_name", "shop"}, {"name", "web"}});
  add("infrastructure", "services", {{"project_name", "blog"}, {"name", "api"}});
  const std::pair<const char*, const char*> edges[] = {
      {"shop", "web->api"}, {"shop", "api->db"}, {"shop", "web->db"}, {"blog", "web->api"}};
  for (const auto& [project, e] : edges) {
    // Splits an edge such as "web->api": '-' is at index 3, giving "web", and '>' is at index 4,
    // giving "api" from index 5 on.
    const std::string s(e);
    add("infrastructure", "service_dependencies",
        {{"project_name", project},
         {"from_service", s.substr(0, s.find('-'))},
         {"to_service", s.substr(s.find('>') + 1)}});
  }
  // The blog rows deliberately carry the id of shop's service. They must keep it, because
  // references are cleared only within the service's own project.
  for (const auto& ref : SERVICE_REFERENCES)
    for (const char* project : {"shop", "blog"})
      add(std::string(ref.service), std::string(ref.table), {{"project_name", project}, {"service_id", api}});
  const auto report = cascade_delete_service(api);
  ASSERT_TRUE(report.ok()) << dump_compact(report.to_json());
  for (const auto& ref : SERVICE_REFERENCES) {
    const std::string t(ref.table), s(ref.service);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM " + t + " WHERE project_name = 'shop' AND service_id IS NULL"), 1) << t;
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM " + t + " WHERE project_name = 'blog' AND service_id IS NOT NULL"), 1)
        << t;
  }
  // Of shop's three edges, web->api and api->db touch api and go, while web->db stays. blog's
  // web->api names its own api and stays. Ordering by id keeps the insertion order.
  EXPECT_EQ(
      query_rows(*dbs["infrastructure"],
                 "SELECT project_name || ':' || from_service || '->' || to_service AS e FROM service_dependencies "
                 "ORDER BY id"),
      Json::parse(R"([{"e": "shop:web->db"}, {"e": "blog:web->api"}])"));
  EXPECT_EQ(count("infrastructure", "SELECT COUNT(*) FROM services"), 2);
  // An unknown service changes nothing.
  EXPECT_TRUE(cascade_delete_service(api).changed().empty());
}

TEST_F(CrossDb, ALockedDatabaseStopsTheCascadeAndARerunFinishes) {
  fill_project("alpha");
  // A short wait keeps the test quick, as the lock below is held until the cascade has given up.
  const auto paths = DatabasePaths().wait_ms(50);
  {
    // A long writer holds planning.db.
    Db writer(default_db_path("planning").string(), SQLite::OPEN_READWRITE);
    // Holds the write lock until the block ends. tx is destroyed before writer, and planning.db is
    // free again for the rerun.
    WriteTx tx(writer);
    writer.exec("UPDATE stories SET title = 'busy'");
    const auto report = cascade_delete_project("alpha", paths);
    EXPECT_FALSE(report.ok());
    // The databases are changed one after another with no shared transaction, so those ahead of
    // planning keep their changes when it fails.
    EXPECT_EQ(report.changed(), (std::vector<std::string>{"security", "execution"}));
    const Json j = report.to_json();
    EXPECT_EQ(j["databases"]["planning"]["status"], "failed");
    EXPECT_EQ(j["databases"]["core"]["status"], "not_reached");
    // rfind with position 0 is a prefix test; the rest of the message is left open.
    EXPECT_EQ(report.failure_message("project delete").rfind("project delete failed at planning: ", 0), 0u)
        << report.failure_message("project delete");
    EXPECT_NE(report.failure_message("x").find("already changed: [security, execution]"), std::string::npos);
    EXPECT_EQ(count("core", "SELECT COUNT(*) FROM projects WHERE name = 'alpha'"), 1);  // the registry is last
  }
  // The rerun passes over the work already done in security and execution and carries on through
  // planning to core.
  const auto rerun = cascade_delete_project("alpha", paths);
  ASSERT_TRUE(rerun.ok()) << dump_compact(rerun.to_json());
  EXPECT_EQ(rows_naming("alpha"), (std::map<std::string, int64_t>{}));
}

TEST_F(CrossDb, AMissingDatabaseIsSkippedNotCreated) {
  // Closes the connection before the file is removed, and makes fill_project and rows_naming leave
  // design out.
  dbs.erase("design");
  fs::remove(default_db_path("design"));
  fill_project("alpha");
  const auto report = cascade_delete_project("alpha");
  ASSERT_TRUE(report.ok());
  // A missing file counts as skipped, not failed, which is why the report above is still ok.
  EXPECT_EQ(report.to_json()["databases"]["design"]["status"], "skipped");
  EXPECT_FALSE(fs::exists(default_db_path("design", false)));
  EXPECT_EQ(open_service_db("badges").error(),
            "no per-service connection helper registered for 'badges' -- expected one of ['core', 'design', "
            "'execution', 'infrastructure', 'planning', 'platform', 'security', 'skills']");
}

TEST_F(CrossDb, ReferencesAreValidatedAgainstTheirRegistries) {
  add("core", "projects", {{"name", "x"}});
  const int64_t phase = add("core", "phases", {{"project_name", "x"}});
  const int64_t service = add("infrastructure", "services", {{"project_name", "x"}, {"name", "api"}});
  add("infrastructure", "services", {{"project_name", "other"}, {"name", "api"}});
  // A null phase or service means no reference is given and passes. The ids 999 and 12345 match no
  // row. service + 1 is the api row of project other, added just after x's own, so it exists but
  // must be refused for x.
  const struct {
    std::string project;
    Json phase, service;
    std::string error;  // "" when valid
  } cases[] = {
      {"x", phase, service, ""},
      {"x", nullptr, nullptr, ""},
      {"", nullptr, nullptr, "project_name is required"},
      {"nope", nullptr, nullptr, "project not found in core registry: 'nope'"},
      {"x", 999, nullptr, "phase_id not found in core registry: 999"},
      {"x", 999, 12345, "phase_id not found in core registry: 999"},  // the first failure wins
      {"x", nullptr, 12345, "service_id not found in registry: 12345"},
      {"x", nullptr, service + 1,
       "service_id not found in registry: " + std::to_string(service + 1)},  // another project's
  };
  for (const auto& c : cases) {
    const auto r = validate_refs(c.project, c.phase, c.service);
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.project << " " << c.phase << " " << c.service;
  }
}

}  // namespace
}  // namespace kav::storage
