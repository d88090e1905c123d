// skills.db rows: project maps and bulk replacement, versions (numbering
// under concurrency, diffs, seeding), display statuses and enhancements.
#include "skills/registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "skills/db/skills_db.hpp"
#include "support/support.hpp"

namespace kav::skills {
namespace {

using test::TempDir;

// Each test gets a fresh database file. The members depend on one another in order: db opens path,
// and path is built from tmp. Keeping path as a member lets a test open further connections to the
// same file.
class Registry : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path path = tmp / "skills.db";
  DbPtr db = get_skills_connection(path);

  Json row(const std::string& bucket, const std::string& skill, const char* source = nullptr) {
    Json r{{"bucket_id", bucket}, {"skill_id", skill}};
    // Without a source the key is left out rather than set to null, so the code under test has to
    // apply its own default.
    if (source) r["source"] = source;
    return r;
  }
  // The result is dereferenced unchecked, so use this only where the listing is expected to
  // succeed.
  Json map_of(const std::string& project) { return *list_map(*db, project); }
};

TEST_F(Registry, OlderFileGainsTheSyncColumns) {
  TempDir old;
  {
    // The inner scope closes this raw connection before the upgrade opens the same file.
    Db raw((old / "skills.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec("CREATE TABLE skills_map (id INTEGER PRIMARY KEY, project_name TEXT NOT NULL, bucket_id TEXT NOT NULL, "
             "skill_id TEXT NOT NULL, source TEXT NOT NULL DEFAULT 'system')");
    raw.exec("INSERT INTO skills_map (project_name, bucket_id, skill_id) VALUES ('p', 'b', 's')");
  }
  // The first run adds three columns and the second reports the same three as skipped, so the
  // upgrade can be repeated without failing on columns that exist.
  auto run = add_skill_sync_status(old / "skills.db");
  EXPECT_EQ(run.out, (std::vector<std::string>{"Applied columns: installed_version, last_sync_status, last_sync_error"}));
  EXPECT_EQ(add_skill_sync_status(old / "skills.db").out,
            (std::vector<std::string>{"Already present (skipped): installed_version, last_sync_status, last_sync_error"}));
  auto upgraded = get_skills_connection(old / "skills.db");
  // The row was inserted before the column existed, so "never" shows that old rows get the default
  // too. The file began with skills_map alone, so the enhancements table checked next was created
  // since.
  EXPECT_EQ(query_text(*upgraded, "SELECT last_sync_status FROM skills_map"), "never");
  EXPECT_TRUE(has_column(*upgraded, "skill_enhancements", "token_usage"));
}

TEST_F(Registry, MapRowsAndBulkReplacement) {
  // The padded names are stored trimmed: the calls below find the row as "shop" and "compile".
  auto first = add_map_row(*db, Json{{"project_name", " shop "}, {"bucket_id", "build"}, {"skill_id", " compile "}});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["inserted"], true);
  EXPECT_EQ((*first)["skill_id"], "compile");
  // The state is set by project and skill, without the bucket. It gives the row something to lose,
  // which the repeated add and the later bulk replacement are then checked against.
  set_sync_status(*db, "shop", "compile", SYNC_OK, 3, std::nullopt);
  auto again = add_map_row(*db, Json{{"project_name", "shop"}, {"bucket_id", "build"}, {"skill_id", "compile"}});
  // Adding an existing row is a success with inserted set to false, not an error.
  EXPECT_EQ((*again)["inserted"], false);
  EXPECT_EQ(map_of("shop")[0]["last_sync_status"], "ok");  // the existing row keeps its state

  // Each body breaks one rule, and the project name is checked first.
  struct Refusal {
    Json body;
    const char* error;
  } refusals[] = {
      {Json{{"bucket_id", "b"}, {"skill_id", "s"}}, "project_name is required"},
      {Json{{"project_name", "shop"}, {"bucket_id", "b"}}, "bucket_id and skill_id are required"},
      {Json{{"project_name", "shop"}, {"bucket_id", ".."}, {"skill_id", "s"}},
       "bucket_id and skill_id must be plain names (no '/', '\\' or '..')"},
      {Json{{"project_name", "shop"}, {"bucket_id", "b"}, {"skill_id", "a/b"}},
       "bucket_id and skill_id must be plain names (no '/', '\\' or '..')"},
      {Json{{"project_name", "shop"}, {"bucket_id", "b"}, {"skill_id", "s"}, {"source", "elsewhere"}},
       "source must be 'system' or 'project'"},
  };
  for (const auto& r : refusals) {
    auto res = add_map_row(*db, r.body);
    ASSERT_FALSE(res) << r.body;
    EXPECT_EQ(res.error().body, Json({{"error", r.error}}));
  }

  // One bad row refuses the whole payload and leaves the map as it was.
  auto refused = replace_map(*db, Json{{"project_name", "shop"},
                                       {"mappings", Json::array({row("build", "link"), "text", row("build", ""),
                                                                 row("build", "link")})}});
  // Validation goes through the whole payload and reports every bad row by its zero-based index.
  // Row 0 is valid, and row 3 is refused only because it repeats it. The empty skill_id is
  // reported as null.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().body, Json::parse(R"({"error": "validation failed", "errors": [
      {"index": 1, "error": "row must be an object"},
      {"index": 2, "bucket_id": "build", "skill_id": null, "error": "bucket_id and skill_id are required"},
      {"index": 3, "bucket_id": "build", "skill_id": "link", "error": "duplicate bucket_id/skill_id in payload"}]})"));
  // The one row left is still compile; the valid link row from the refused payload was not
  // written.
  EXPECT_EQ(map_of("shop").size(), 1u);
  EXPECT_EQ(replace_map(*db, Json{{"project_name", "shop"}, {"mappings", "x"}}).error().body,
            Json({{"error", "mappings must be an array"}}));

  // compile is in both the old map and the new payload, so its earlier "ok" state would show up
  // below if the replacement kept existing rows.
  auto replaced = replace_map(*db, Json{{"project_name", "shop"},
                                        {"mappings", Json::array({row("build", "link"), row("build", "compile", "project")})}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)["written"], 2);
  const Json rows = map_of("shop");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_EQ(r["last_sync_status"], "never") << r;  // every state starts over
  // Only compile was sent with source "project", and it was sent second. Finding it at index 0
  // shows that the listing is sorted rather than kept in payload order.
  EXPECT_EQ(rows[0]["source"], "project");

  auto deleted = delete_map_row(*db, "shop", "build", "link");
  EXPECT_EQ((*deleted)["deleted"], true);
  // Deleting a row that is already gone succeeds and reports false.
  EXPECT_EQ((*delete_map_row(*db, "shop", "build", "link"))["deleted"], false);
}

TEST_F(Registry, VersionsAreNumberedPerSkillEvenUnderConcurrency) {
  for (const char* content : {"v1\n", "v2\n"})
    ASSERT_TRUE(add_version(*db, Json{{"skill_name", "compile"}, {"content", content}, {"summary", "s"}}));
  // Versions come newest first, so the limit of 1 further down keeps the latest.
  const Json listed = list_versions(*db, "compile", std::nullopt);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["version"], 2);
  EXPECT_EQ(listed[1]["version"], 1);
  EXPECT_EQ(list_versions(*db, "compile", 1).size(), 1u);
  // Content made of spaces alone counts as missing.
  EXPECT_EQ(add_version(*db, Json{{"skill_name", "compile"}, {"content", "  "}}).error().body,
            Json({{"error", "content is required"}}));

  // Ten writers on their own connections: ten distinct, consecutive numbers.
  std::vector<std::thread> writers;
  // The vector is sized up front and each thread writes only its own slot, so no lock is needed. A
  // slot stays 0 if its insert fails.
  std::vector<int64_t> got(10, 0);
  for (int i = 0; i < 10; ++i)
    writers.emplace_back([&, i] {
      auto conn = get_skills_connection(path);
      auto r = add_version(*conn, Json{{"skill_name", "link"}, {"content", "c" + std::to_string(i)}});
      if (r) got[i] = (*r)["version"].get<int64_t>();
    });
  // The joins must come before got is read, as the threads write into it through a reference.
  for (auto& w : writers) w.join();
  std::set<int64_t> numbers(got.begin(), got.end());
  // A set drops duplicates, so ten writers yield exactly 1 to 10 only if no number was handed out
  // twice and no insert failed. Numbering starts at 1 although compile already has two versions,
  // because each skill counts for itself.
  EXPECT_EQ(numbers, (std::set<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(Registry, DiffOfTwoVersions) {
  add_version(*db, Json{{"skill_name", "s"}, {"content", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\n"}});
  add_version(*db, Json{{"skill_name", "s"}, {"content", "a\nb\nC\nd\ne\nf\ng\nh\ni\nj\nK\nl\nm\n"}});
  auto diff = version_diff(*db, "s", 1, 2);
  ASSERT_TRUE(diff);
  // Two hunks with three lines of context; the stored texts are trimmed, so the last line has no ending.
  EXPECT_EQ((*diff)["diff"].get<std::string>(),
            "--- s@v1\n+++ s@v2\n@@ -1,6 +1,6 @@\n a\n b\n-c\n+C\n d\n e\n f\n"
            "@@ -8,6 +8,6 @@\n h\n i\n j\n-k\n+K\n l\n m");
  // Comparing a version with itself gives an empty string, without even the file headers.
  EXPECT_EQ((*version_diff(*db, "s", 2, 2))["diff"], "");
  EXPECT_EQ(version_diff(*db, "s", 1, 9).error().body, Json({{"error", "one or both versions not found"}}));
}

TEST_F(Registry, DisplayStatusAndSkillsActivated) {
  // A failed or deferred state wins over the version numbers, even when they match, as in the
  // first case. Otherwise a null on either side gives "unknown", 2 against 3 gives "outdated", and
  // equal numbers give "ok" even where the stored state is "never".
  struct Case {
    const char* state;
    Json installed, latest;
    const char* shown;
  } cases[] = {
      {"failed", 3, 3, "failed"},          {"deferred_branch", 1, 3, "deferred_branch"},
      {"ok", nullptr, 3, "unknown"},       {"ok", 2, nullptr, "unknown"},
      {"ok", 2, 3, "outdated"},            {"never", 3, 3, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_status(c.state, c.installed, c.latest), c.shown) << c.state;

  EXPECT_EQ((*skills_activated(*db, "shop"))["status"], "pending");
  add_map_row(*db, Json{{"project_name", "shop"}, {"bucket_id", "b"}, {"skill_id", "s"}});
  add_map_row(*db, Json{{"project_name", "blog"}, {"bucket_id", "b"}, {"skill_id", "s"}});
  // A mapped skill that has not been synced yet leaves the step pending, just as an empty map
  // does.
  EXPECT_EQ((*skills_activated(*db, "shop"))["status"], "pending");
  add_version(*db, Json{{"skill_name", "s"}, {"content", "x"}});
  add_version(*db, Json{{"skill_name", "s"}, {"content", "y"}});
  set_sync_status(*db, "shop", "s", SYNC_OK, 1, std::nullopt);
  // Installed version 1 is behind the latest, 2, but the step is complete all the same: it asks
  // for a successful sync, not an up-to-date one. The unsynced row of blog does not hold shop
  // back.
  EXPECT_EQ((*skills_activated(*db, "shop"))["status"], "complete");
  // Projects come in name order, so blog precedes shop although it was added later. Its installed
  // version is null, hence "unknown", while shop has 1 against 2 and is "outdated".
  EXPECT_EQ(skill_projects(*db, "s"), Json::parse(R"([
      {"project_name": "blog", "bucket_id": "b", "installed_version": null, "latest_version": 2, "status": "unknown", "last_sync_error": null},
      {"project_name": "shop", "bucket_id": "b", "installed_version": 1, "latest_version": 2, "status": "outdated", "last_sync_error": null}])"));
}

TEST_F(Registry, SeedingAndEnhancements) {
  TempDir lib;
  test::write_text(lib / "build" / "compile" / "SKILL.md", "# Compile\n");
  test::write_text(lib / "ops" / "deploy" / "SKILL.md", "# Deploy\n");
  test::write_text(lib / "_drafts" / "wip" / "SKILL.md", "# WIP\n");
  // deploy gets a version of its own first, so seeding has to skip it.
  add_version(*db, Json{{"skill_name", "deploy"}, {"content", "mine"}});
  auto seeded = seed_versions(*db, lib.path(), "abc123");
  // Only compile is seeded. deploy is the one skipped, and the skill in the underscore bucket
  // counts in neither number.
  EXPECT_EQ(*seeded, Json::parse(R"({"ok": true, "seeded": 1, "skipped": 1, "skills": ["compile"]})"));
  EXPECT_EQ(query_text(*db, "SELECT summary || '@' || git_commit FROM skill_versions WHERE skill_name = 'compile'"),
            "Initial version@abc123");
  // A library folder that does not exist is an error, not an empty seeding run.
  EXPECT_EQ(seed_versions(*db, lib / "nope", std::nullopt).error().status, 500);

  auto note = add_enhancement(*db, "build", "compile", Json{{"body", " tighten the steps "}});
  const int64_t id = (*note)["id"].get<int64_t>();
  // The note was added without a severity, so this is the default.
  EXPECT_EQ(list_enhancements(*db, "build", "compile")[0]["severity"], "needs-review");
  // A note is deleted through its own skill's route only.
  EXPECT_EQ(delete_enhancement(*db, id, std::pair<std::string, std::string>{"ops", "deploy"}).error().body,
            Json({{"ok", false}, {"error", "enhancement not found"}}));
  EXPECT_EQ(*delete_enhancement(*db, id, std::pair<std::string, std::string>{"build", "compile"}), Json({{"ok", true}}));
  // With no bucket and skill given there is no owner to mismatch, so the 404 shows that the note
  // is really gone.
  EXPECT_EQ(delete_enhancement(*db, id, std::nullopt).error().status, 404);
}

}  // namespace
}  // namespace kav::skills
