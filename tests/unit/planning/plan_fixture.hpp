/*
 * Opens a database in a temporary directory for each test and closes over it with builders and
 * shorthand for results. The epic and story builders insert rows by SQL and skip the planning
 * rules, while milestone and doc go through the real create functions and so can be refused.
 */
#pragma once
// A fresh planning.db per test, with small builders for the rows most tests need.
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "planning/db/planning_db.hpp"
#include "planning/documents.hpp"
#include "planning/milestones.hpp"
#include "support/support.hpp"

namespace kav::planning {

inline const RefChecks NO_CHECKS{};

class PlanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flags outlive a test, so they are cleared before the open; otherwise the new file could
    // miss its upgrade.
    reset_upgrade_flags_for_tests();
    db = get_planning_connection(tmp / "planning.db");
  }
  // The clock override is global and would leak into the next test.
  void TearDown() override { set_clock_for_tests(nullptr); }
  void epic(const std::string& id, int active = 1) {
    exec_sql(*db, "INSERT INTO epics (project_name, epic_id, name, active) VALUES ('p', ?, ?, ?)", {id, id, active});
  }
  // The first `completed` of the n stories are completed. Numbering runs on across calls and
  // epics: 3 stories then 2 give S0 to S2, then S3 and S4, so ids never collide.
  void stories(const std::string& epic_id, int n, int completed, int active = 1) {
    for (int i = 0; i < n; ++i)
      exec_sql(
          *db,
          "INSERT INTO stories (project_name, epic_id, story_id, title, status, active) VALUES ('p', ?, ?, 't', ?, ?)",
          {epic_id, epic_id + "-S" + std::to_string(next_story++), i < completed ? "completed" : "pending", active});
  }
  int64_t milestone(const std::string& name, const std::string& abbr, Json extra = Json::object()) {
    extra["name"] = name;
    extra["abbreviation"] = abbr;
    auto r = create_milestone(*db, "p", extra, NO_CHECKS);
    // A refusal is recorded without stopping the test, and the caller gets -1.
    EXPECT_TRUE(r) << (r ? "" : dump_line(r.error().body));
    return r ? (*r)["milestone_id"].get<int64_t>() : -1;
  }
  // A document through the project route (library `custom` unless given).
  int64_t doc(const std::string& name, Json extra = Json::object()) {
    extra["name"] = name;
    if (!extra.contains("library_category")) extra["library_category"] = "custom";
    auto r = create_doc(*db, "p", extra);
    EXPECT_TRUE(r) << (r ? "" : dump_line(r.error().body));
    return r ? r->doc["id"].get<int64_t>() : -1;
  }
  // Freezes the clock at a local time stamp.
  static void clock_at(const char* local) {
    const SysTime t = *parse_timestamp(local, false);
    set_clock_for_tests([t] { return t; });
  }
  Json value(std::string_view sql, const Params& params = {}) { return query_value(*db, sql, params); }
  static std::string err(const Result<Json>& r) { return r ? "" : error_message(r.error()); }
  static int status(const Result<Json>& r) { return r ? 200 : r.error().status; }

  // Declared before db, so the connection is destroyed before the directory.
  test::TempDir tmp;
  DbPtr db;
  int next_story = 0;
};

}  // namespace kav::planning
