/*
 * Checks how the deploy profile is read and what follows from it: where databases and user data
 * live, and which modules may load. The profile is kept after its first reading, so tests reset it
 * whenever DEPLOY_PROFILE changes and again when they finish. Path tests redirect the home and
 * install folders into a temporary directory, because resolving a path can create or move folders.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime/boot_guard.hpp"
#include "runtime/db.hpp"
#include "runtime/paths.hpp"
#include "runtime/profile.hpp"
#include "support/support.hpp"

namespace kav {
namespace {

struct ProfileCase {
  std::optional<std::string> value;
  std::optional<Profile> want;  // nullopt: refused
};

TEST(Profile, ReadsDeployProfileOnce) {
  // Unset and empty both mean saas, and case and outer spaces are ignored. Any other word is an
  // error and not a silent default.
  const ProfileCase cases[] = {
      {std::nullopt, Profile::saas}, {"", Profile::saas},  {" Desktop ", Profile::desktop},
      {"SAAS", Profile::saas},       {"cloud", std::nullopt},
  };
  for (const auto& c : cases) {
    test::EnvGuard env;
    env.set("DEPLOY_PROFILE", c.value);
    reset_profile_for_tests();
    if (c.want) {
      EXPECT_EQ(PROFILE(), *c.want) << c.value.value_or("<unset>");
    } else {
      try {
        PROFILE();
        // Records the failure when no exception came. Only the refused row gets here, and it has a
        // value to print.
        ADD_FAILURE() << "accepted " << *c.value;
      } catch (const ProfileError& e) {
        EXPECT_STREQ(e.what(), "Unrecognised DEPLOY_PROFILE value: 'cloud'. Expected one of ('saas', 'desktop').");
      }
    }
  }
  reset_profile_for_tests();
}

class PathsTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::EnvGuard env;
  // Can be called again within a test to switch profile: it clears the path overrides but keeps
  // the folders already made.
  void use(const char* profile) {
    env.set("DEPLOY_PROFILE", profile);
    env.set("HOME", (tmp / "home").string());
    env.set("KAV_INSTALL_ROOT", (tmp / "install").string());
    env.set("KAV_DB_DIR", std::nullopt);
    env.set("PLANNING_DB", std::nullopt);
    reset_profile_for_tests();
  }
  void TearDown() override { reset_profile_for_tests(); }
};

unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat yields mode 0 and the comparison fails instead of reading
  // leftover memory.
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(PathsTest, DatabasePathsPerProfile) {
  use("desktop");
  // Desktop keeps its databases together in one folder, closed to other users; saas below gives
  // each service its own.
  EXPECT_EQ(resolve_db_path("planning", "planning.db"), tmp / "home/.local/share/KAV/planning.db");
  EXPECT_EQ(mode_of(tmp / "home/.local/share/KAV"), 0700u);

  use("saas");
  EXPECT_EQ(resolve_db_path("planning", "planning.db"), tmp / "install/db/planning/planning.db");
  EXPECT_TRUE(fs::is_directory(tmp / "install/db/planning"));

  use("desktop");
  // KAV_DB_DIR overrides the desktop location too, and brings the folder per service with it.
  env.set("KAV_DB_DIR", (tmp / "srv").string());
  EXPECT_EQ(resolve_db_path("planning", "planning.db"), tmp / "srv/planning/planning.db");
  // A variable for a single database outranks KAV_DB_DIR, but only for that one: core still
  // resolves under srv.
  env.set("PLANNING_DB", (tmp / "elsewhere.db").string());
  EXPECT_EQ(default_db_path("planning"), tmp / "elsewhere.db");
  EXPECT_EQ(default_db_path("core"), tmp / "srv/core/core.db");
}

TEST_F(PathsTest, LegacyFolderMovesOnceAndNeverOverwrites) {
  use("desktop");
  test::write_text(tmp / "home/.local/share/Pelorin/planning.db", "old");
  // Resolving the folder performs the move as a side effect, contents included.
  const auto dir = resolve_user_data_dir();
  EXPECT_EQ(test::read_text(dir / "planning.db"), "old");
  EXPECT_FALSE(fs::exists(tmp / "home/.local/share/Pelorin"));

  // With both present, the new folder wins and the legacy one is left alone.
  test::write_text(tmp / "home/.local/share/Pelorin/other.db", "legacy");
  resolve_user_data_dir();
  EXPECT_TRUE(fs::exists(tmp / "home/.local/share/Pelorin/other.db"));
  EXPECT_FALSE(fs::exists(dir / "other.db"));
}

TEST_F(PathsTest, ProjectFolderFallsBackToAppOnlyForThisProject) {
  use("saas");
  fs::create_directories(tmp / "proj");
  EXPECT_EQ(resolve_project_fs_path("p", (tmp / "proj").string()), (tmp / "proj").string());
  // Project "p" is not the one named here, so its missing path comes back unchanged with no
  // fallback.
  env.set("SELF_PROJECT_NAME", "other");
  EXPECT_EQ(resolve_project_fs_path("p", "/no/such/dir"), "/no/such/dir");
}

TEST(BootGuard, DesktopPackagedRefusesLoadedSaasModules) {
  test::EnvGuard env;
  env.set("DEPLOY_PROFILE", "desktop");
  reset_profile_for_tests();
  EXPECT_THROW(assert_saas_only("auth"), std::runtime_error);
  // From source the guard only logs, whatever is linked.
  register_loadable_module("auth");
  if (!is_packaged_build()) {
    EXPECT_NO_THROW(run_desktop_boot_guard());
  }
  env.set("DEPLOY_PROFILE", "saas");
  reset_profile_for_tests();
  // The same call that threw under desktop passes here, so the refusal depends on the profile
  // alone.
  EXPECT_NO_THROW(assert_saas_only("auth"));
  reset_profile_for_tests();
}

TEST(RunDbInit, WrapsFailuresWithAClearMessage) {
  try {
    // The return type is spelled out because a lambda that only throws would be deduced as void.
    run_db_init("planning", []() -> int { throw std::runtime_error("disk I/O error"); });
    FAIL();
  } catch (const DatabaseInitError& e) {
    // The original error follows the database name, and the advice comes on a line of its own.
    EXPECT_STREQ(e.what(),
                 "Failed to initialize the planning database: disk I/O error\n"
                 "Check that this application has write access to its data directory and that the disk is not "
                 "full, then restart.");
  }
}

}  // namespace
}  // namespace kav
