// The backup commands through the real `kav` binary, with every data folder
// in a temporary place.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/support.hpp"
#include "unit/storage/sqlite_files.hpp"

namespace kav::test {
namespace {

// The folder is a plain member, so each test starts with an empty one and the tests don't depend
// on their order.
class KavStorage : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path db_dir() const { return tmp / "db"; }
  // The desktop profile finds its data through HOME, which kav() points into the temporary folder.
  // Its databases lie side by side, without a subfolder per service.
  fs::path desktop_dir() const { return tmp / "home/.local/share/KAV"; }

  CmdResult kav(std::vector<std::string> args, const std::string& profile = "saas",
                std::map<std::string, std::optional<std::string>> extra = {}) const {
    // The two database variables have no value here, so that a path set in the developer's shell
    // can't lead a restore to real data.
    std::map<std::string, std::optional<std::string>> env{{"DEPLOY_PROFILE", profile},
                                                          {"KAV_DB_DIR", db_dir().string()},
                                                          {"KAV_INSTALL_ROOT", (tmp / "install").string()},
                                                          {"HOME", (tmp / "home").string()},
                                                          {"PLANNING_DB", std::nullopt},
                                                          {"PLATFORM_DB", std::nullopt}};
    // Entries in extra replace the defaults, and an empty optional does so too. The desktop test
    // uses this to take KAV_DB_DIR away again.
    for (auto& [k, v] : extra) env[k] = v;
    return run_bin("kav", args, env);
  }
  // Unreadable output is recorded as a failure with both streams, and the caller goes on with a
  // null Json.
  static Json json_of(const CmdResult& r) {
    auto j = parse_json(r.out);
    EXPECT_TRUE(j) << r.out << r.err;
    return j.value_or(Json());
  }
};

TEST_F(KavStorage, BackupListRestore) {
  // The data folder doesn't even exist yet, and that is no error. The text is compared exactly,
  // which also pins the indentation and the order of the keys.
  auto none = kav({"backup"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "{\n  \"ok\": true,\n  \"backed_up\": [],\n  \"failed\": {}\n}\n");

  make_db(db_dir() / "planning/planning.db", "stories", 3);
  make_db(db_dir() / "core/core.db", "projects", 1);
  // One unreadable file is reported under failed and neither stops the other backups nor changes
  // the exit code.
  write_text(db_dir() / "core/broken.db", "not a database at all, just some text in a file");
  auto backup = kav({"backup"});
  ASSERT_EQ(backup.code, 0) << backup.err;
  const Json b = json_of(backup);
  EXPECT_EQ(b["ok"], true);
  ASSERT_EQ(b["backed_up"].size(), 2u);
  // The databases are reported by name and not in the order of creation, so planning is at index 1
  // here and in the list below.
  EXPECT_EQ(b["backed_up"][0]["database"], "core");
  EXPECT_EQ(b["backed_up"][1]["database"], "planning");
  EXPECT_EQ(b["failed"], (Json{{"broken", "file is not a database"}}));
  const std::string planning_copy = b["backed_up"][1]["file"];
  EXPECT_TRUE(planning_copy.starts_with((db_dir() / "planning/backups/").string())) << planning_copy;
  EXPECT_EQ(count_rows(planning_copy, "stories"), 3);

  const Json listed = json_of(kav({"list-backups"}));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["file"], planning_copy);
  EXPECT_EQ(listed[1]["database"], "planning");
  EXPECT_EQ(listed[1]["format"], "file-copy-v1");
  EXPECT_EQ(listed[1]["snapshot"], fs::path(planning_copy).stem().string());
  EXPECT_TRUE(listed[1]["size_kb"].is_number_float());

  // make_db adds to the existing table, so 3 + 4 rows make the live database differ from its
  // backup.
  make_db(db_dir() / "planning/planning.db", "stories", 4);  // 7 rows
  auto restore = kav({"restore", "--db", "planning", "--file", planning_copy});
  ASSERT_EQ(restore.code, 0) << restore.err;
  const Json r = json_of(restore);
  std::vector<std::string> keys;
  // The keys are gathered in the order printed, so the comparison covers their order as well.
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "restored_from", "format", "restored_database", "restored_to",
                                            "pre_snapshot"}));
  EXPECT_EQ(r["restored_from"], planning_copy);
  EXPECT_EQ(r["restored_to"], (db_dir() / "planning/planning.db").string());
  // The live file is back at 3 rows. The 7 rows it had just before are in pre_snapshot, so that
  // copy must be taken before the overwrite, and the backup used is left as it was.
  EXPECT_EQ(count_rows(db_dir() / "planning/planning.db", "stories"), 3);
  EXPECT_EQ(count_rows(r["pre_snapshot"].get<std::string>(), "stories"), 7);
  EXPECT_EQ(count_rows(planning_copy, "stories"), 3);
}

TEST_F(KavStorage, RestoreRefusals) {
  make_db(db_dir() / "planning/planning.db", "stories", 1);
  make_db(tmp / "artifact.db", "stories", 1);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // exact, or "" to check the code only
  };
  // An empty --db= is caught by the command and ends with 1, while leaving the option out ends
  // with 2. For core the given file does exist, so the refusal comes from the missing target.
  const Case cases[] = {
      {{"restore", "--db", "planning", "--file", "/nope.db"}, 1, "{\"error\": \"backup file not found: /nope.db\"}\n"},
      {{"restore", "--db", "planning"}, 1, "{\"error\": \"--file is required\"}\n"},
      {{"restore", "--db=", "--file", "/nope.db"}, 1, "{\"error\": \"--db is required\"}\n"},
      {{"restore", "--db", "core", "--file", (tmp / "artifact.db").string()},
       1,
       "{\"error\": \"no local database found matching --db='core' under " + db_dir().string() + "\"}\n"},
      {{"restore", "--file", (tmp / "artifact.db").string()}, 2, ""},
  };
  const std::string before = read_text(db_dir() / "planning/planning.db");
  for (const auto& c : cases) {
    auto r = kav(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_EQ(read_text(db_dir() / "planning/planning.db"), before);
  // A refused restore must stop before it takes the snapshot of the live database, or this folder
  // would have been created.
  EXPECT_FALSE(fs::exists(db_dir() / "planning/backups"));
}

TEST_F(KavStorage, WholeDataCommandsAreDesktopOnly) {
  // The test makes no file named x, so restore-data has to skip before it looks for its archive. A
  // skip counts as success with exit code 0.
  for (const auto& [cmd, opt] : {std::pair{"export-data", "--out=x"}, std::pair{"restore-data", "--file=x"}}) {
    auto r = kav({cmd, opt});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json_of(r),
              (Json{{"ok", true},
                    {"skipped", true},
                    {"message", std::string(cmd) + " is a desktop-only command; SaaS deployments use server-side "
                                                   "backups instead."}}));
  }
}

TEST_F(KavStorage, DesktopExportAndRestoreData) {
  const std::map<std::string, std::optional<std::string>> desktop{{"KAV_DB_DIR", std::nullopt}};
  EXPECT_EQ(kav({"export-data"}, "desktop", desktop).err, "{\"error\": \"--out is required\"}\n");
  make_db(desktop_dir() / "planning.db", "stories", 2);
  make_db(desktop_dir() / "platform.db", "global_settings", 1);

  // The name is given without an extension, and the command adds .zip to it: all becomes all.zip.
  auto exported = kav({"export-data", "--out", (tmp / "all").string()}, "desktop", desktop);
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(
      json_of(exported),
      (Json{{"ok", true}, {"exported", {"planning.db", "platform.db"}}, {"archive", (tmp / "all.zip").string()}}));

  // The archive holds a valid database next to the stray file, so a restore that merely skipped
  // unknown names would still overwrite planning.db.
  make_zip(tmp / "bad.zip", {{"planning.db", read_text(desktop_dir() / "planning.db")}, {"notes.txt", "x"}});
  make_db(desktop_dir() / "planning.db", "stories", 5);  // 7 rows
  // This is read after the table has grown to 2 + 5 = 7 rows, so equality later means that the
  // refused archive changed nothing.
  const std::string before = read_text(desktop_dir() / "planning.db");
  auto refused = kav({"restore-data", "--file", (tmp / "bad.zip").string()}, "desktop", desktop);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "{\"error\": \"archive contains unrecognized files, refusing to restore: ['notes.txt']\"}\n");
  EXPECT_EQ(read_text(desktop_dir() / "planning.db"), before);

  auto restored = kav({"restore-data", "--file", (tmp / "all.zip").string()}, "desktop", desktop);
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(json_of(restored),
            (Json{{"ok", true}, {"restored", {"planning.db", "platform.db"}}, {"to", desktop_dir().string()}}));
  // The two rows from the time of the export replace the seven, so the file is overwritten and not
  // merged.
  EXPECT_EQ(count_rows(desktop_dir() / "planning.db", "stories"), 2);
}

}  // namespace
}  // namespace kav::test
