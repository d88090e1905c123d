// The Platform's smaller stores against a real platform.db: notes, settings
// with sealed credentials, project databases, schema documents and the
// export/import of its tables.
#include <gtest/gtest.h>

#include <thread>

#include "common/text.hpp"
#include "platform/notes.hpp"
#include "platform/project_databases.hpp"
#include "platform/schema_docs.hpp"
#include "platform/settings.hpp"
#include "platform/transfer.hpp"
#include "unit/platform/platform_env.hpp"

namespace kav::platform {
namespace {

using test::PlatformEnv;

// Drives the stores through their public functions and checks the returned JSON, the refusal texts
// and, where the reply is not enough, the rows themselves by SQL. Setup calls go through `ok`,
// which unwraps a result and records a failure if it was refused; expected refusals go through
// `detail`, which does the reverse. Tests that touch the database make their own `PlatformEnv`,
// while the diff and file tree checks work on plain values. Within a test the steps are
// cumulative, so ids, versions and counts depend on the calls before them.
Json ok(const Result<Json>& r) {
  EXPECT_TRUE(r) << (r ? "" : dump_line(r.error().body));
  return r ? *r : Json();
}
// On an unexpected success it returns a null Json, so the caller's comparison with the expected
// text fails as well instead of reading an error that is not there.
Json detail(const Result<Json>& r) {
  EXPECT_FALSE(r);
  return r ? Json() : r.error().body["detail"];
}
// A table name cannot be a bound parameter, so it is joined into the SQL; pass only fixed names
// from the tests.
int64_t count(Db& db, const std::string& table) {
  return query_value(db, "SELECT count(*) FROM " + table).get<int64_t>();
}

// ---------------------------------------------------------------- schema documents

TEST(SchemaDiff, EntitiesFieldsAndSummaries) {
  // The base text for several cases: two tables, A with two fields and B with one. The `erDiagram`
  // header must not be taken for a table, as the summary "2 added (A, B)" shows.
  const std::string ab = "erDiagram\n  A {\n    int id PK\n    text name\n  }\n  B {\n    int id\n  }\n";
  struct Case {
    const char* name;
    std::string before, after;
    std::string summary;
    Json modified;  // null: not checked
  };
  // An empty array in the last column asserts that no table was modified, whereas null skips that
  // check. In the summaries only added tables are named, and at most three of them: five give "5
  // added (A, B, C...)". Removed and modified tables are just counted, and parts with a zero count
  // are left out.
  const Case cases[] = {
      {"first document", "", ab, "Tables: 2 added (A, B)", Json::array()},
      {"same content", ab, ab, "No structural changes", Json::array()},
      {"one field's type", ab, replace_all(ab, "text name", "varchar name"), "Tables: 1 modified",
       Json::parse(
           R"([{"name": "A", "added": [], "removed": [], "modified": [{"old": "text name", "new": "varchar name"}]}])")},
      {"five at once", "", "A{\nx a\n}\nB{\nx b\n}\nC{\nx c\n}\nD{\nx d\n}\nE{\nx e\n}", "Tables: 5 added (A, B, C...)",
       nullptr},
      {"added, removed and a field gone", ab, "A {\n int id PK\n}\nC {\n int id\n}",
       "Tables: 1 added (C); 1 removed; 1 modified",
       Json::parse(R"([{"name": "A", "added": [], "removed": ["text name"], "modified": []}])")},
      {"spacing is not structure", "A{\n int   id\n}", "A   {\n\tint id\n}", "No structural changes", nullptr},
      {"a later block of one name replaces the earlier", "", "A { x one }\nA {\n int id\n}", "Tables: 1 added (A)",
       nullptr},
  };
  for (const auto& c : cases) {
    // The older text goes first. With an empty one there is nothing to compare against, so the
    // tables of the newer text count as added.
    const Json diff = structural_diff(parse_schema_entities(c.before), parse_schema_entities(c.after));
    EXPECT_EQ(diff_summary(diff), c.summary) << c.name;
    if (!c.modified.is_null()) {
      EXPECT_EQ(diff["modified"], c.modified) << c.name;
    }
  }
  // The summary above would read "1 added (A)" whichever block was kept, so the fields are checked
  // directly. Each is a pair of the field's name and its whole normalised text, here `id` and `int
  // id`.
  const auto replaced = parse_schema_entities("A { x one }\nA {\n int id\n}");
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].fields, (std::vector<std::pair<std::string, std::string>>{{"id", "int id"}}));
}

TEST(SchemaDocs, VersionsDiffHistoryAndRestore) {
  PlatformEnv env;
  Db& db = env.db();
  // Each step makes one kind of change: the first creates A, the second adds B, the third changes
  // the type of A's `id`. The history checks below rely on this order.
  const std::vector<std::string> versions = {"A {\n int id\n}", "A {\n int id\n}\nB {\n int id\n}",
                                             "A {\n bigint id\n}\nB {\n int id\n}"};
  Json ids = Json::array();
  for (const auto& content : versions)
    ids.push_back(ok(sync_cross_db_doc(db, "p", content, {"x.db"}))["diff_history_id"]);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids[2].is_null());
  // Unchanged content: no version, no history, but the time moves.
  const Json again = ok(sync_cross_db_doc(db, "p", versions[2], Json::array()));
  // A null history id is how a caller learns that the sync recorded no change.
  EXPECT_EQ(again["diff_history_id"], nullptr);
  EXPECT_EQ(again["summary"], "No structural changes");

  const Json snaps = list_schema_snapshots(db, "p", "cross_db", std::nullopt)["snapshots"];
  ASSERT_EQ(snaps.size(), 3u);
  // Snapshots come newest first, so index 0 is version 3 and index 2 the initial one.
  EXPECT_EQ(snaps[0]["version_num"], 3);
  EXPECT_EQ(snaps[2]["run_type"], "initial");
  EXPECT_EQ(snaps[1]["run_type"], "update");
  const Json history = list_schema_diffs(db, "p")["entries"];
  EXPECT_EQ(history.size(), 3u);
  // History is also newest first: entry 0 is the step from version 2 to 3, entry 1 the step from 1
  // to 2 that added B.
  EXPECT_EQ(history[0]["summary"], "Tables: 1 modified");
  EXPECT_EQ(ok(get_schema_diff(db, "p", history[1]["id"].get<int64_t>()))["diff"]["added"][0]["name"], "B");

  const int64_t first = snaps[2]["id"].get<int64_t>();
  // A snapshot is looked up by project and id together, so a valid id under another project's name
  // is not found and nothing is restored.
  EXPECT_EQ(detail(restore_schema_snapshot(db, "other", first)), "snapshot " + std::to_string(first) + " not found");
  // A restore does not rewind the numbering. The content of version 1 is stored again as version
  // 4, so versions 2 and 3 remain available.
  EXPECT_EQ(ok(restore_schema_snapshot(db, "p", first))["version_num"], 4);
  EXPECT_EQ(ok(get_cross_db_doc(db, "p"))["content"], versions[0]);
  EXPECT_EQ(ok(get_cross_db_doc(db, "p"))["databases"], Json::array());
  EXPECT_EQ(list_schema_snapshots(db, "p", "cross_db", std::nullopt)["snapshots"][0]["run_type"], "restore");
  EXPECT_EQ(list_schema_diffs(db, "p")["entries"].size(), 3u);  // a restore adds no history
  EXPECT_EQ(detail(get_cross_db_doc(db, "nobody")), "not found");
}

// The cross-database document has no database name, and a UNIQUE constraint
// lets NULLs repeat: first syncs racing on separate connections must still
// leave one document with one first version.
TEST(SchemaDocs, ConcurrentFirstSyncsMakeOneDocument) {
  PlatformEnv env;
  constexpr int N = 6;
  std::vector<std::thread> threads;
  // Atomic because the threads raise it at the same time; the assertion itself is made on the main
  // thread after they have finished.
  std::atomic<int> failures = 0;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&] {
      // Each thread opens its own connection, since the race under test is between separate
      // connections and not between calls on one.
      auto conn = get_platform_connection();
      if (!sync_cross_db_doc(*conn, "race", "A {\n int id\n}", Json::array())) ++failures;
    });
  // The counts below are meaningful only once the threads have finished, and the captured locals
  // must outlive them.
  for (auto& t : threads) t.join();
  // The syncs that come second must succeed too. They find the same content already stored, so
  // they count as unchanged and add neither a snapshot nor a history entry, which leaves one row
  // in each table.
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count(env.db(), "db_schema_docs"), 1);
  EXPECT_EQ(count(env.db(), "db_schema_snapshots"), 1);
  EXPECT_EQ(count(env.db(), "schema_diff_history"), 1);
}

// ---------------------------------------------------------------- settings

TEST(Settings, FileTreeChecks) {
  // The text is parsed in the loop and wrapped as the "nodes" member. A refusal of `nullopt` means
  // the tree is accepted.
  struct Case {
    const char* nodes;  // the value of "nodes"
    std::optional<std::string> refusal;
  };
  // A missing id or name is reported by position, counted from zero, so the 5 in second place is
  // `node[1]`. Faults in `parentId` are reported by the node's id. An empty id counts as missing,
  // and a node that is its own parent is a cycle of length one.
  const Case cases[] = {
      {R"([{"id": "a", "name": "A"}, {"id": "b", "name": "B", "parentId": "a"}])", std::nullopt},
      {R"({"id": "a"})", R"("nodes" must be an array)"},
      {R"([{"id": "a", "name": "A"}, 5])", "node[1] must be an object"},
      {R"([{"id": "", "name": "A"}])", R"(node[0] missing required string "id")"},
      {R"([{"id": "a"}])", R"(node[0] missing required string "name")"},
      {R"([{"id": "a", "name": "A"}, {"id": "a", "name": "B"}])", "duplicate node id: a"},
      {R"([{"id": "a", "name": "A", "parentId": 3}])", R"(node "a" parentId must be a string or null)"},
      {R"([{"id": "a", "name": "A", "parentId": "z"}])", R"(node "a" references unknown parentId "z")"},
      {R"([{"id": "A", "name": "A", "parentId": "B"}, {"id": "B", "name": "B", "parentId": "A"}])",
       R"(cycle detected involving node "A")"},
      {R"([{"id": "a", "name": "A", "parentId": "a"}])", R"(cycle detected involving node "a")"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_tree_refusal(Json{{"nodes", Json::parse(c.nodes)}}), c.refusal) << c.nodes;
  // A section without "nodes" has nothing to check and is accepted.
  EXPECT_EQ(file_tree_refusal(Json::object()), std::nullopt);
}

TEST(Settings, MergeAndReplace) {
  PlatformEnv env;
  Db& db = env.db();
  ok(put_setting(db, "appearance", Json{{"theme", "light"}, {"font", "mono"}}));
  // A patch merges into the stored section, so `font` survives although only `theme` is sent. The
  // put that follows replaces the section, and `font` is gone.
  EXPECT_EQ(ok(patch_global_settings(db, Json{{"appearance", {{"theme", "dark"}}}}))["value"],
            Json({{"theme", "dark"}, {"font", "mono"}}));
  EXPECT_EQ(ok(put_setting(db, "appearance", Json{{"theme", "dark"}}))["value"], Json({{"theme", "dark"}}));
  struct Refusal {
    Json body;
    int status;
    std::string detail;
  };
  // The status tells the kind of refusal: 422 for a body of the wrong shape, 404 for an unknown
  // section, 400 for content that fails the section's own check. The last row shows that the file
  // tree check also applies to patches.
  const Refusal refusals[] = {
      {Json::object(), 422, "request body must contain exactly one section key"},
      {Json{{"appearance", Json::object()}, {"notifications", Json::object()}}, 422,
       "request body must contain exactly one section key"},
      {Json{{"colours", Json::object()}}, 404, "unknown setting key: 'colours'"},
      {Json{{"appearance", "dark"}}, 422, "section payload must be a JSON object"},
      {Json{{"default_file_tree", {{"nodes", 1}}}}, 400, R"("nodes" must be an array)"},
  };
  for (const auto& r : refusals) {
    auto got = patch_global_settings(db, r.body);
    ASSERT_FALSE(got) << dump_line(r.body);
    EXPECT_EQ(got.error().status, r.status) << dump_line(r.body);
    EXPECT_EQ(got.error().body["detail"], r.detail) << dump_line(r.body);
  }
  // The refused bodies above named `appearance` twice, once with an empty object and once with a
  // string; neither left a trace.
  EXPECT_EQ(ok(get_setting(db, "appearance"))["value"], Json({{"theme", "dark"}}));
  // Reading a section that was never stored is an error when asked for by name, but the combined
  // view fills it in as an empty object.
  EXPECT_EQ(detail(get_setting(db, "guided_tour")), "not found");
  EXPECT_EQ(global_settings(db)["guided_tour"], Json::object());
}

TEST(Settings, CredentialsAreSealedMaskedAndSurviveAMaskedWriteBack) {
  PlatformEnv env;
  Db& db = env.db();
  // The mask has a fixed number of asterisks followed by the end of the value, so eight characters
  // and three characters get the same prefix.
  EXPECT_EQ(mask_credential("abcdefgh"), "****efgh");
  EXPECT_EQ(mask_credential("abc"), "****abc");
  // Reads the column itself, past the functions that mask, because the test must compare the
  // sealed values.
  auto stored = [&] {
    return *parse_json(query_text(db, "SELECT value FROM global_settings WHERE key = 'api_credentials'").value());
  };

  // Covers a credential at the top level, one inside a nested object and an empty one. The empty
  // string stays empty in the reply, so a client can tell an unset credential from a masked one.
  const Json put = ok(put_setting(db, "api_credentials",
                                  Json{{"openai", "sk-secret-1234"}, {"org", {{"token", "tok-9876"}}}, {"empty", ""}}));
  EXPECT_EQ(put["value"], Json({{"openai", "****1234"}, {"org", {{"token", "****9876"}}}, {"empty", ""}}));
  // Kept as the reference for the steps below: an unchanged credential must keep exactly this
  // sealed text.
  const Json sealed = stored();
  EXPECT_EQ(dump_line(sealed).find("secret"), std::string::npos);
  EXPECT_EQ(dump_line(sealed).find("tok-9876"), std::string::npos);

  // Every reader sees the masked form only.
  EXPECT_EQ(global_settings(db)["api_credentials"]["openai"], "****1234");
  EXPECT_EQ(list_settings(db)["api_credentials"]["value"]["org"]["token"], "****9876");
  EXPECT_EQ(ok(get_setting(db, "api_credentials"))["value"]["openai"], "****1234");

  // A client sending back what it was shown changes nothing; a new value replaces.
  ok(patch_global_settings(db, Json{{"api_credentials", {{"openai", "****1234"}, {"extra", "new-value-5555"}}}}));
  // Had the mask been taken as a new value, "****1234" would have been sealed in place of the key
  // and the real key lost.
  EXPECT_EQ(stored()["openai"], sealed["openai"]);
  // A put replaces the section, so `extra`, which is not sent, is dropped. The masked values that
  // are sent still stand for the stored ones, at the top level and inside `org`.
  ok(put_setting(db, "api_credentials", Json{{"openai", "****1234"}, {"org", {{"token", "****9876"}}}}));
  EXPECT_EQ(stored()["openai"], sealed["openai"]);
  EXPECT_EQ(stored()["org"], sealed["org"]);
  EXPECT_FALSE(stored().contains("extra"));
  ok(patch_global_settings(db, Json{{"api_credentials", {{"openai", "sk-rotated-0000"}}}}));
  EXPECT_NE(stored()["openai"], sealed["openai"]);
  EXPECT_EQ(global_settings(db)["api_credentials"]["openai"], "****0000");

  // Without a secret nothing can be sealed, so nothing is stored.
  env.env().set("JWT_SECRET", std::nullopt);
  // With the secret removed the write is refused as a whole; the check on the raw column makes
  // sure the clear text was not stored as a fallback.
  auto refused = patch_global_settings(db, Json{{"api_credentials", {{"openai", "sk-clear-1111"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(dump_line(stored()).find("clear"), std::string::npos);
}

TEST(Settings, CredentialsKeptInClearByAnOlderReleaseAreSealed) {
  PlatformEnv env;
  Db& db = env.db();
  // Written by SQL to get around the sealing in `put_setting`. An UPDATE is enough because a new
  // database already has this row.
  exec_sql(db, "UPDATE global_settings SET value = ? WHERE key = 'api_credentials'",
           {R"({"openai": "sk-old-clear-4321", "n": 5})"});
  // Values still kept in clear are masked for readers too, even before they are sealed.
  EXPECT_EQ(global_settings(db)["api_credentials"]["openai"], "****4321");
  // The second run finds nothing left to seal, so the step can be repeated without sealing a value
  // twice.
  EXPECT_EQ(seal_stored_credentials(db), 1);
  EXPECT_EQ(seal_stored_credentials(db), 0);
  const std::string text = *query_text(db, "SELECT value FROM global_settings WHERE key = 'api_credentials'");
  EXPECT_EQ(text.find("sk-old"), std::string::npos);
  // Only strings are treated as credentials: the number 5 is neither sealed nor masked.
  EXPECT_EQ(global_settings(db)["api_credentials"], Json({{"openai", "****4321"}, {"n", 5}}));
}

TEST(WizardDrafts, ReplacedByName) {
  PlatformEnv env;
  ok(save_wizard_draft(env.db(), "setup", Json{{"step", 1}}));
  // Saving under a name already in use replaces the whole state and does not add a second draft.
  ok(save_wizard_draft(env.db(), "setup", Json{{"step", 2}}));
  EXPECT_EQ(ok(get_wizard_draft(env.db(), "setup"))["state"], Json({{"step", 2}}));
  delete_wizard_draft(env.db(), "setup");
  EXPECT_EQ(detail(get_wizard_draft(env.db(), "setup")), "draft not found");
}

// ---------------------------------------------------------------- notes

TEST(Notes, DeletingAGroupTakesItsBooksAndPages) {
  PlatformEnv env;
  Db& db = env.db();
  // The name is sent with spaces around it and is expected back trimmed, both in the tree and in
  // the deletion report.
  const int64_t group =
      ok(add_notes_group(db, Json{{"project", "p"}, {"name", " Ideas "}}))["group"]["id"].get<int64_t>();
  // A second group in the same project shows that deletion goes by group and not by project.
  const int64_t other =
      ok(add_notes_group(db, Json{{"project", "p"}, {"name", "Other"}}))["group"]["id"].get<int64_t>();
  const int64_t full = ok(add_notes_book(db, Json{{"group_id", group}, {"name", "Full"}}))["book"]["id"].get<int64_t>();
  // A book without pages must still be counted and deleted, which is why the report below says two
  // books but three pages.
  ok(add_notes_book(db, Json{{"group_id", group}, {"name", "Empty"}}));
  const int64_t kept_book =
      ok(add_notes_book(db, Json{{"group_id", other}, {"name", "Kept"}}))["book"]["id"].get<int64_t>();
  for (const char* t : {"one", "two", "three"}) ok(add_notes_page(db, Json{{"book_id", full}, {"title", t}}));
  ok(add_notes_page(db, Json{{"book_id", kept_book}, {"title", "stays"}}));

  const Json tree = notes_tree(db, "p");
  EXPECT_EQ(tree["groups"][0]["name"], "Ideas");
  // "Full" was added first and comes before "Empty", so the books are not sorted by name.
  EXPECT_EQ(tree["groups"][0]["books"][0]["pages"].size(), 3u);
  // The tree carries no page text; that is read one page at a time with `get_note_page`.
  EXPECT_FALSE(tree["groups"][0]["books"][0]["pages"][0].contains("content"));

  EXPECT_EQ(ok(delete_notes_group(db, group))["deleted"],
            Json({{"group_id", group}, {"name", "Ideas"}, {"books_deleted", 2}, {"pages_deleted", 3}}));
  // What remains is the "Kept" book and its page "stays" from the other group.
  EXPECT_EQ(count(db, "notes_books"), 1);
  EXPECT_EQ(count(db, "notes_pages"), 1);
  EXPECT_EQ(detail(delete_notes_group(db, group)), "group not found: id=" + std::to_string(group));
  // An unknown project is not an error and gives an empty tree.
  EXPECT_EQ(notes_tree(db, "nothing"), Json({{"project", "nothing"}, {"groups", Json::array()}}));
}

TEST(Notes, PatchRulesAndMoves) {
  PlatformEnv env;
  Db& db = env.db();
  const int64_t group = ok(add_notes_group(db, Json{{"project", "p"}, {"name", "G"}}))["group"]["id"].get<int64_t>();
  const int64_t book = ok(add_notes_book(db, Json{{"group_id", group}, {"name", "B"}}))["book"]["id"].get<int64_t>();
  const int64_t page = ok(add_notes_page(db, Json{{"book_id", book}, {"title", "T"}}))["page"]["id"].get<int64_t>();
  // Moves the timestamp far into the past so that a write is noticeable. It has a resolution of
  // seconds, so a change made within the second of creation would otherwise look like none.
  exec_sql(db, "UPDATE notes_pages SET updated_at = '2000-01-01 00:00:00'");
  struct Case {
    Result<Json> got;
    std::string detail;
  };
  // The calls run while the array is being built, in the order listed, so they are over before the
  // loop looks at the first result. A null name counts as not given, while a blank one is given
  // but empty, hence the two different texts.
  const Case refusals[] = {
      {add_notes_group(db, Json{{"project", " "}, {"name", "x"}}), "project and name are required"},
      {add_notes_book(db, Json{{"group_id", 999}, {"name", "x"}}), "group not found: id=999"},
      {add_notes_book(db, Json{{"group_id", group}, {"name", ""}}), "name is required"},
      {add_notes_page(db, Json{{"book_id", 999}, {"title", "x"}}), "book not found: id=999"},
      {patch_notes_group(db, group, Json{{"name", nullptr}}), "at least one of name or color is required"},
      {patch_notes_book(db, 999, Json{{"color", "red"}}), "book not found: id=999"},
      {patch_notes_book(db, book, Json{{"name", "  "}}), "name cannot be empty"},
      {patch_note_page(db, page, Json{{"title", "   "}, {"content", "lost"}}), "title cannot be empty"},
      {move_notes_book(db, book, 999), "group not found: id=999"},
      {move_note_page(db, 999, book), "page not found: id=999"},
  };
  for (const auto& r : refusals) EXPECT_EQ(detail(r.got), r.detail);
  // The refused patch carried a blank title together with the content "lost". The page must be
  // untouched, including its timestamp: a patch is applied as a whole or not at all.
  Json p = ok(get_note_page(db, page));
  EXPECT_EQ(p["title"], "T");
  EXPECT_EQ(p["content"], "");
  EXPECT_EQ(p["updated_at"], "2000-01-01 00:00:00");

  // Only the content is sent, so the title must stay.
  ok(patch_note_page(db, page, Json{{"content", "# body"}}));
  p = ok(get_note_page(db, page));
  EXPECT_EQ(p["title"], "T");
  EXPECT_EQ(p["content"], "# body");
  EXPECT_NE(p["updated_at"], "2000-01-01 00:00:00");

  // A book may move to a group of another project; its pages go with it.
  const int64_t elsewhere =
      ok(add_notes_group(db, Json{{"project", "q"}, {"name", "Q"}}))["group"]["id"].get<int64_t>();
  ok(move_notes_book(db, book, elsewhere));
  // A page's project is found through its book and that book's group, so moving the book is enough
  // to change it.
  EXPECT_EQ(notes_page_project(db, page), "q");
  EXPECT_EQ(ok(get_note_page(db, page))["group_name"], "Q");
}

// ---------------------------------------------------------------- project databases

TEST(ProjectDatabases, NamesUniquePerProjectAndLegacyImport) {
  PlatformEnv env;
  Db& db = env.db();
  // A database registered with a name alone gets the type `local_git`.
  EXPECT_EQ(ok(add_project_database(db, "p", Json{{"name", "db1"}}))["db_type"], "local_git");
  auto twice = add_project_database(db, "p", Json{{"name", "db1"}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().status, 409);
  EXPECT_EQ(twice.error().body["detail"], "database 'db1' is already registered for project 'p'");
  // The same name is accepted here because uniqueness holds within a project, not across them.
  ok(add_project_database(db, "q", Json{{"name", "db1"}, {"db_type", "postgres"}, {"host", "h"}, {"port", 5432}}));
  ok(add_project_database(db, "p", Json{{"name", "db2"}}));
  EXPECT_EQ(detail(add_project_database(db, "p", Json{{"name", "x"}, {"origin", "ftp"}})),
            "origin must be one of: ['git', 'hosted', 'local']");
  // Renaming is held to the same rule as adding: db2 cannot take the name of db1 in its project.
  EXPECT_EQ(detail(patch_project_database(db, "p", "db2", Json{{"name", "db1"}})),
            "database 'db1' is already registered");
  // The entry is looked up even when the patch is empty, so a wrong name is still reported.
  EXPECT_EQ(detail(patch_project_database(db, "p", "nope", Json::object())),
            "database 'nope' not found for project 'p'");
  EXPECT_EQ(ok(patch_project_database(db, "p", "db2", Json{{"db_schema", "main"}, {"host", nullptr}}))["db_schema"],
            "main");

  // One entry with a path, one without and one lacking a name. The path decides the type, so "a"
  // becomes `local_abs` and "b" `local_git`; the nameless one is skipped.
  const Json legacy = Json::parse(R"({"entries": [{"name": "a", "path": "/x"}, {"name": "b"}, {"path": "/y"}]})");
  EXPECT_EQ(ok(import_project_databases(db, "new", legacy)), Json({{"imported", 2}, {"skipped", 1}}));
  // Repeating the import adds nothing: "a" and "b" are now registered and count as skipped along
  // with the nameless entry, making three.
  EXPECT_EQ(ok(import_project_databases(db, "new", legacy)), Json({{"imported", 0}, {"skipped", 3}}));
  const Json listed = list_project_databases(db, "new");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["db_type"], "local_abs");
  EXPECT_EQ(listed[0]["origin"], "local");
  EXPECT_EQ(listed[1]["db_type"], "local_git");
  EXPECT_EQ(detail(import_project_databases(db, "new", Json{{"entries", "a"}})), "\"entries\" must be an array");
}

// ---------------------------------------------------------------- export and import

TEST(Transfer, ImportWritesOnlyRealColumnsAndRefusesUnknownTables) {
  PlatformEnv env;
  Db& db = env.db();
  // The names and SQL of the schema's objects are saved so that the end of the import can prove no
  // statement hidden in a column name was run.
  const std::string schema_before = dump_line(query_rows(db, "SELECT name, sql FROM sqlite_master ORDER BY name"));
  // Only the first draft row can be stored: the second has a key that is not a column, the third
  // lacks its state and the fourth is empty. The table entry without a name is passed over and
  // does not appear in the report.
  const Json body = Json::parse(R"({"tables": [
      {"name": "wizard_drafts", "rows": [
          {"session_token": "good", "state_json": "{}", "updated_at": "t"},
          {"session_token": "evil", "state_json": "{}", "updated_at": "t", "name\"; DROP TABLE users; --": "x"},
          {"session_token": "no-state"},
          {}]},
      {"rows": [{"anything": 1}]},
      {"name": "project_databases", "rows": [{"id": 7, "project_name": "p", "name": "d"}]}]})");
  const Json report = ok(import_platform_tables(db, body));
  // One inserted and two skipped for four draft rows: one of the rows not stored is counted in
  // neither figure.
  EXPECT_EQ(report["tables"], Json::parse(R"([{"name": "wizard_drafts", "inserted": 1, "skipped": 2},
                                              {"name": "project_databases", "inserted": 1, "skipped": 0}])"));
  EXPECT_EQ(query_rows(db, "SELECT session_token FROM wizard_drafts"), Json::parse(R"([{"session_token": "good"}])"));
  EXPECT_EQ(dump_line(query_rows(db, "SELECT name, sql FROM sqlite_master ORDER BY name")), schema_before);

  // `users` and `notes_pages` are real tables, so being present in the database is not enough to
  // be importable.
  for (const char* table : {"users", "notes_pages", "scheduled_job_locks"}) {
    // The valid table is placed before the refused one on purpose: its row "late" must not be
    // stored, which shows that a bad name stops the import before anything is kept.
    auto refused = import_platform_tables(
        db, Json{{"tables",
                  {{{"name", "wizard_drafts"},
                    {"rows", {{{"session_token", "late"}, {"state_json", "{}"}, {"updated_at", "t"}}}}},
                   {{"name", table}, {"rows", Json::array()}}}}});
    ASSERT_FALSE(refused) << table;
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().body["detail"], std::string("Unknown table: '") + table + "'");
  }
  EXPECT_EQ(query_value(db, "SELECT count(*) FROM wizard_drafts WHERE session_token = 'late'"), 0);
  EXPECT_EQ(detail(import_platform_tables(db, Json{{"tables", "all"}})), "\"tables\" must be an array");
}

TEST(Transfer, ExportThenImportRestoresEveryTable) {
  PlatformEnv env;
  Db& db = env.db();
  // Rows are put into several tables first, so that the round trip compares real content and not
  // just empty lists.
  ok(put_setting(db, "api_credentials", Json{{"openai", "sk-roundtrip-7777"}}));
  ok(save_wizard_draft(db, "w", Json{{"a", 1}}));
  ok(add_project_database(db, "p", Json{{"name", "d"}}));
  ok(sync_cross_db_doc(db, "p", "A {\n int id\n}", Json::array()));
  exec_sql(db, "INSERT INTO scheduled_job_runs (job_name, run_date, status) VALUES ('s', '2026-01-01', 'success')");
  const Json exported = export_platform_tables(db);
  std::vector<std::string> names;
  for (const auto& t : exported["tables"]) names.push_back(t["name"].get<std::string>());
  // The comparison covers order as well as names, so the export must follow `EXPORTED_TABLES`
  // exactly.
  EXPECT_EQ(names, std::vector<std::string>(EXPORTED_TABLES.begin(), EXPORTED_TABLES.end()));

  // A new database already holds an `api_credentials` row, so for the two exports to match, the
  // import has to overwrite rows with the same key.
  PlatformEnv fresh;
  ok(import_platform_tables(fresh.db(), exported));
  Json again = export_platform_tables(fresh.db());
  // The time of export differs between the two runs and is the one member left out of the
  // comparison.
  again.erase("exported_at");
  Json first = exported;
  first.erase("exported_at");
  EXPECT_EQ(again, first);
  // The exports being equal shows only that the stored text matches; reading the masked value
  // shows that the new database can also use it.
  EXPECT_EQ(global_settings(fresh.db())["api_credentials"]["openai"], "****7777");
}

}  // namespace
}  // namespace kav::platform
