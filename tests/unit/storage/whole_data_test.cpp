/*
 * Exercises exporting a folder of databases to one ZIP, restoring from it, and working out where
 * the live databases sit. The fixture builds a fresh temporary folder and a matching layout for
 * each test, which then goes through export_data and restore_data and is compared by row counts,
 * raw bytes, permissions and exact error text. The last test leaves the fixture aside and drives
 * whole_data_layout through environment variables alone.
 */
#include "storage/whole_data.hpp"

#include <gtest/gtest.h>

#include <map>

#include "runtime/profile.hpp"
#include "support/support.hpp"
#include "unit/storage/sqlite_files.hpp"

namespace kav::storage {
namespace {

using test::count_rows;
using test::make_db;
using test::make_zip;
using test::mode_of;

// A desktop-like data folder with core.db and planning.db (security.db known but absent).
class WholeData : public ::testing::Test {
 protected:
  test::TempDir tmp;
  WholeDataLayout layout;

  void SetUp() override {
    layout.data_dir = tmp / "data";
    // The map iterates in key order, so the layout lists core.db, planning.db, security.db; the
    // round trip compares its file lists in that same order.
    for (const auto& [file, table] : std::map<std::string, std::string>{
             {"core.db", "projects"}, {"planning.db", "stories"}, {"security.db", "security_tickets"}})
      layout.files.push_back({file, table, tmp / "data" / file});
    make_db(tmp / "data/core.db", "projects", 2);
    make_db(tmp / "data/planning.db", "stories", 3);
  }
  // Absent files get no entry, so comparing two snapshots catches a file that appeared or vanished
  // as well as one whose bytes changed.
  std::map<std::string, std::string> live_bytes() const {
    std::map<std::string, std::string> out;
    for (const auto& f : layout.files)
      if (fs::exists(f.live_path)) out[f.file] = test::read_text(f.live_path);
    return out;
  }
  // Table and row count go into the scratch name, so ("projects", 1) uses scratch-projects1.db.
  // Repeating a pair in one test would append to the same file and give more rows than asked. The
  // file sits beside the data folder, outside what live_bytes reads.
  std::string db_bytes(const std::string& table, int rows) const {
    const auto p = tmp / ("scratch-" + table + std::to_string(rows) + ".db");
    make_db(p, table, rows);
    return test::read_text(p);
  }
};

TEST_F(WholeData, ExportThenRestoreRoundTrip) {
  auto exported = export_data(layout, tmp / "everything");
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(exported->exported, (std::vector<std::string>{"core.db", "planning.db"}));
  EXPECT_EQ(exported->archive, tmp / "everything.zip");
  EXPECT_EQ(mode_of(exported->archive), 0600u) << "the archive holds secrets";

  // Both live files now differ from the archive in their own way: one has grown and must be
  // replaced, the other is gone and must be created again.
  make_db(tmp / "data/planning.db", "stories", 10);  // 13 rows now
  fs::remove(tmp / "data/core.db");
  auto restored = restore_data(layout, exported->archive);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->restored, (std::vector<std::string>{"core.db", "planning.db"}));
  EXPECT_EQ(restored->to, tmp / "data");
  EXPECT_EQ(count_rows(tmp / "data/planning.db", "stories"), 3);
  EXPECT_EQ(count_rows(tmp / "data/core.db", "projects"), 2);

  // Only the file that existed got a safety copy, holding what it replaced.
  std::vector<fs::path> copies;
  // The walk is recursive, so the test does not depend on how folders under backups are arranged.
  for (const auto& e : fs::recursive_directory_iterator(tmp / "data/backups"))
    if (e.is_regular_file()) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].filename().string().ends_with("_planning.db")) << copies[0];
  // 13 is the count just before the restore, while the archive held 3, so the copy was taken
  // before the file was replaced.
  EXPECT_EQ(count_rows(copies[0], "stories"), 13);
  EXPECT_EQ(mode_of(copies[0]), 0600u);
}

TEST_F(WholeData, ExportNamesTheArchive) {
  // Only the final extension counts, in either case: B.ZIP stays as it is, while x.zip.tmp ends in
  // .tmp and gains .zip.
  const std::pair<const char*, const char*> cases[] = {
      {"backup", "backup.zip"}, {"B.ZIP", "B.ZIP"}, {"x.zip", "x.zip"}, {"x.zip.tmp", "x.zip.tmp.zip"}};
  for (const auto& [out, want] : cases) {
    auto r = export_data(layout, tmp / out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->archive, tmp / want);
    EXPECT_TRUE(fs::is_regular_file(tmp / want));
  }
  // The parent folder does not exist. The error names the path with .zip already added, and the
  // prefix match leaves the rest of the message open.
  auto no_folder = export_data(layout, tmp / "missing/x");
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("cannot write " + (tmp / "missing/x.zip").string())) << no_folder.error();

  // One database is registered but its file is absent, so there is nothing to export and the call
  // must fail rather than produce an empty archive.
  WholeDataLayout empty{tmp / "nothing", {{"core.db", "projects", tmp / "nothing/core.db"}}};
  auto none = export_data(empty, tmp / "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no databases found in " + (tmp / "nothing").string() + " to export");
}

// Every refusal leaves every live file byte-identical and takes no safety copy.
TEST_F(WholeData, RefusedArchivesChangeNothing) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;  // empty: write `raw` instead of a ZIP
    std::string raw;
    std::string error;  // {file} stands for the archive path
  };
  const std::string good_core = db_bytes("projects", 1);
  // Entry names are matched whole, so sub/planning.db is refused although planning.db is
  // registered. In "wrong tables" core.db is valid and goes unmentioned, yet it must not be
  // restored either; the error lists both bad files, so checking carries on past the first
  // failure.
  const Case cases[] = {
      {"unknown",
       {{"core.db", good_core}, {"notes.txt", "hi"}},
       "",
       "archive contains unrecognized files, refusing to restore: ['notes.txt']"},
      {"escaping",
       {{"../core.db", good_core}, {"sub/planning.db", good_core}},
       "",
       "archive contains unrecognized files, refusing to restore: ['../core.db', 'sub/planning.db']"},
      {"not registered",
       {{"badges.db", good_core}},
       "",
       "archive contains unrecognized files, refusing to restore: ['badges.db']"},
      {"wrong tables",
       {{"core.db", good_core}, {"planning.db", db_bytes("epics", 1)}, {"security.db", "plain text"}},
       "",
       "archive failed schema validation, refusing to restore: {'planning.db': \"missing expected table "
       "'stories'\", 'security.db': 'not a valid SQLite database: file is not a database'}"},
      {"not a zip", {}, "PK but not really", "{file} is not a valid ZIP archive"},
  };
  // Taken once for all cases, since each one must leave the live files as they were at the start.
  const auto before = live_bytes();
  for (const auto& c : cases) {
    const auto archive = tmp / (c.name + ".zip");
    if (c.entries.empty())
      test::write_text(archive, c.raw);
    else
      make_zip(archive, c.entries);
    auto r = restore_data(layout, archive);
    ASSERT_FALSE(r) << c.name;
    std::string want = c.error;
    // Only the "not a zip" case has the placeholder; 6 is the length of "{file}", and the other
    // messages pass through unchanged.
    if (auto at = want.find("{file}"); at != std::string::npos) want.replace(at, 6, archive.string());
    EXPECT_EQ(r.error(), want) << c.name;
    EXPECT_EQ(live_bytes(), before) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "data/backups")) << c.name;
  }
  auto missing = restore_data(layout, tmp / "nope.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "archive not found: " + (tmp / "nope.zip").string());
}

// Checks two arrangements in turn: the desktop profile keeps all databases flat in one folder
// under HOME, while KAV_DB_DIR gives each its own subfolder. The profile reset follows the
// environment setup and precedes the first lookup.
TEST(WholeDataLayoutTest, FollowsWhereTheServicesKeepTheirFiles) {
  test::TempDir tmp;
  test::EnvGuard env({{"DEPLOY_PROFILE", "desktop"},
                      {"HOME", (tmp / "home").string()},
                      {"KAV_DB_DIR", std::nullopt},
                      {"PLANNING_DB", std::nullopt},
                      {"PLATFORM_DB", std::nullopt}});
  reset_profile_for_tests();
  const fs::path data = tmp / "home/.local/share/KAV";
  auto layout = whole_data_layout();
  EXPECT_EQ(layout.data_dir, data);
  std::vector<std::string> files;
  for (const auto& f : layout.files) {
    files.push_back(f.file);
    EXPECT_EQ(f.live_path, data / f.file);
  }
  // Vectors compare element by element, so this fixes the order of the layout as well as its
  // contents.
  EXPECT_EQ(files, (std::vector<std::string>{"core.db", "design.db", "execution.db", "infrastructure.db", "planning.db",
                                             "platform.db", "security.db", "skills.db"}));

  env.set("KAV_DB_DIR", (tmp / "srv").string());
  env.set("PLANNING_DB", (tmp / "elsewhere.db").string());
  // No profile reset comes between the two lookups, so the new variables must take effect on the
  // next call.
  layout = whole_data_layout();
  EXPECT_EQ(layout.data_dir, tmp / "srv");
  for (const auto& f : layout.files) {
    // PLANNING_DB names a complete file path and wins over KAV_DB_DIR for that one database.
    if (f.file == "planning.db") {
      EXPECT_EQ(f.live_path, tmp / "elsewhere.db");
    } else {
      // The stem names the subfolder, so core.db is expected at srv/core/core.db.
      EXPECT_EQ(f.live_path, tmp / "srv" / fs::path(f.file).stem() / f.file);
    }
  }
  EXPECT_FALSE(fs::exists(tmp / "srv")) << "looking up paths creates no folders";
  reset_profile_for_tests();
}

}  // namespace
}  // namespace kav::storage
