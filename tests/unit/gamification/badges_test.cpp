// The badge rules over a real badges.db holding the shipped catalog: tier
// gating, chains, Badge Mastery, and what the read models show.
#include "gamification/badges.hpp"

#include <gtest/gtest.h>

#include <set>

#include "gamification/catalog.hpp"
#include "gamification/db/badges_db.hpp"
#include "support/support.hpp"

namespace kav::gamification {
namespace {

// Drives the badge rules through the calls that read and write a real database, so a test sees
// stored state and not just return values. Each fixture test starts with an empty user history,
// because SetUp opens a new file in its own temporary directory and seeds the catalog before the
// body runs. From there events go in through post, which gathers the newly earned codes, and has,
// badge and tier read the outcome back through the read models. The order of posts matters, since
// awards depend on earlier counters and on tiers that earlier badges opened. User ids keep
// histories apart inside one database.
class Badges : public ::testing::Test {
 protected:
  void SetUp() override {
    db = get_badges_connection(tmp / "badges.db");
    seed_badge_catalog(*db);
  }
  // Posts `type` n times for the user; returns the codes the n events earned, in order.
  std::vector<std::string> post(const std::string& type, int n = 1, int64_t user = 7) {
    std::vector<std::string> earned;
    for (int i = 0; i < n; ++i) {
      auto r = record_event(*db, user, Json{{"event_type", type}}, now());
      // The failure text, and with it r.error(), is evaluated only when the check fails, so a
      // successful result is not asked for its error.
      EXPECT_TRUE(r) << dump_line(r.error().body);
      // Appending in reply order lets tests check the sequence of awards within one event as well
      // as which badges came.
      for (const auto& code : (*r)["newly_earned"]) earned.push_back(code.get<std::string>());
    }
    return earned;
  }
  bool has(const std::string& code, int64_t user = 7) { return load_user_badges(*db, user).has(code); }
  // Searches the whole page, so a test need not know where a badge sits. An unknown code gives a
  // JSON null, whose "state" is null too, so a comparison with a state fails instead of passing by
  // accident.
  Json badge(const std::string& code, int64_t user = 7) {
    const Json page = catalog_with_state(*db, user);
    for (const auto& category : page["categories"])
      for (const auto& [_, tier] : category["tiers"].items())
        for (const auto& b : tier["badges"])
          if (b["code"] == code) return b;
    return nullptr;
  }
  // The page is const, so `key` has to be a tier the category lists: the const operator[] cannot
  // add a missing key.
  Json tier(const std::string& category, const std::string& key, int64_t user = 7) {
    const Json page = catalog_with_state(*db, user);
    for (const auto& c : page["categories"])
      if (c["category"] == category) return c["tiers"][key];
    return nullptr;
  }

  // Declared before db because members are destroyed in reverse order: the connection goes first,
  // then the directory object that holds its file.
  test::TempDir tmp;
  DbPtr db;
};

TEST_F(Badges, SeedStoresTheWholeCatalogOnceAndKeepsEdits) {
  // onboarding_step is a 0 or 1 flag, so its sum counts the onboarding badges. With 271 rows,
  // positions 0 to 270 leave no gap unless one is used twice.
  const auto counts =
      query_row(*db,
                "SELECT COUNT(*) AS n, COUNT(DISTINCT event_type) AS events, SUM(onboarding_step) "
                "AS onboarding, MIN(sort_order) AS first, MAX(sort_order) AS last FROM badge_definitions");
  EXPECT_EQ(*counts, (Json{{"n", 271}, {"events", 163}, {"onboarding", 11}, {"first", 0}, {"last", 270}}));
  // The four tiers add up to the same total: 113 + 35 + 48 + 75 = 271. Sorting is alphabetical,
  // which puts extra_hard before hard.
  EXPECT_EQ(query_rows(*db, "SELECT tier, COUNT(*) AS n FROM badge_definitions GROUP BY tier ORDER BY tier"),
            Json::parse(R"([{"tier": "easy", "n": 113}, {"tier": "extra_hard", "n": 35}, {"tier": "hard", "n": 48},
                            {"tier": "medium", "n": 75}])"));
  // Categories come in their fixed order, each a block of the catalog.
  std::vector<std::string> order;
  // A category is noted whenever it differs from the row before, so one split into two blocks
  // would appear twice and fail the comparison.
  for (const auto& r : query_rows(*db, "SELECT category FROM badge_definitions ORDER BY sort_order"))
    if (order.empty() || order.back() != r["category"]) order.push_back(r["category"].get<std::string>());
  EXPECT_EQ(order, std::vector<std::string>(CATEGORIES.begin(), CATEGORIES.end()));

  exec_sql(*db, "UPDATE badge_definitions SET title = 'Renamed', threshold = 9 WHERE code = 'lc-i-can-read'");
  exec_sql(*db, "DELETE FROM badge_definitions WHERE code = 'lc-encyclopedia'");
  // Seeding again adds just the deleted row and returns how many it added. The renamed row is left
  // as edited, threshold included.
  EXPECT_EQ(seed_badge_catalog(*db), 1);
  EXPECT_EQ(query_row(*db, "SELECT title, threshold FROM badge_definitions WHERE code = 'lc-i-can-read'"),
            (Json{{"title", "Renamed"}, {"threshold", 9}}));
  // The restored badge gets its catalog position back, not one after the current last row.
  EXPECT_EQ(query_value(*db, "SELECT sort_order FROM badge_definitions WHERE code = 'lc-encyclopedia'"), 9);
  EXPECT_EQ(seed_badge_catalog(*db), 0);
}

TEST_F(Badges, ReadingAwardsAtTheThresholdsItsTiersAllow) {
  // Three Easy badges: Medium opens with the second, at the fifth page.
  std::vector<std::pair<int, std::vector<std::string>>> at;
  // Posting one event per pass makes i the page count at which the awards arrived.
  for (int i = 1; i <= 10; ++i)
    if (auto earned = post("learning_center_page_opened"); !earned.empty()) at.emplace_back(i, earned);
  EXPECT_EQ(at, (std::vector<std::pair<int, std::vector<std::string>>>{
                    {1, {"lc-i-can-read", "bm-leveling-up"}},
                    {5, {"lc-chapter-one", "bm-double-digits"}},
                    {10, {"lc-book-larva"}},
                }));
  // Progress follows the counter even for a badge not yet earned.
  EXPECT_EQ(load_user_badges(*db, 7).progress_of("lc-encyclopedia"), 10);
}

TEST_F(Badges, MediumWaitsForHalfTheEasyBadgesThenArrivesWithTheEventThatOpensIt) {
  // The event is counted although the Templates badge it feeds is still behind the Medium gate.
  EXPECT_EQ(post("template_created"), std::vector<std::string>{"bm-leveling-up"});
  EXPECT_FALSE(has("tpl-for-next-time"));
  EXPECT_EQ(badge("tpl-for-next-time")["state"], "locked");
  // Half of three Easy badges rounds up to two.
  EXPECT_EQ(tier("Templates", "medium")["unlock_requirement"], "2/3 Easy awarded, you have 0");
  EXPECT_EQ(post("templates_page_visited"), std::vector<std::string>{"tpl-quick-start"});
  EXPECT_EQ(tier("Templates", "medium")["unlock_requirement"], "2/3 Easy awarded, you have 1");
  // The second Easy badge opens Medium: the template made earlier counts now.
  EXPECT_EQ(post("template_filtered"),
            (std::vector<std::string>{"tpl-tag-explorer", "tpl-for-next-time", "bm-double-digits"}));
  // An open tier has no requirement left to show.
  EXPECT_TRUE(tier("Templates", "medium")["unlock_requirement"].is_null());
}

TEST_F(Badges, ChainsWaitForTheLowerThresholdOfTheSameCounter) {
  post("templates_page_visited");
  post("template_filtered");  // Medium opens; Hard waits for a Medium badge
  // The counter reaches 3 here, enough by count for both badges of this chain, yet the tier gate
  // holds the Hard one and that one holds the Medium one.
  post("project_created_from_template", 3);
  // The Medium 3 has its count but waits for the Hard 1 of the same counter.
  EXPECT_FALSE(has("tpl-reuse-and-recycle"));
  EXPECT_EQ(badge("tpl-reuse-and-recycle")["state"], "locked");
  // A Medium badge opens Hard: both of the chain follow in the same reply.
  EXPECT_EQ(post("template_created"),
            (std::vector<std::string>{"tpl-for-next-time", "tpl-using-the-framework", "tpl-reuse-and-recycle"}));

  // Badges of one counter and one threshold do not wait for each other.
  EXPECT_EQ(post("regression_run_created", 1, 8),
            (std::vector<std::string>{"qa-test-pilot", "qa-quick-check", "bm-leveling-up"}));
  // Across categories: the Hard 25 of Power User follows Explorer's 1.
  EXPECT_EQ(badge("pu-no-mouse-needed", 9)["state"], "locked");
  // Meets the lower threshold of this counter, which belongs to another category.
  post("cli_command_run", 1, 9);
  post("skill_execution_triggered", 5, 9);  // a Power User Medium: Hard opens
  // Both gates are now open but the count is 1 of 25, so the badge is visible and not earned.
  EXPECT_EQ(badge("pu-no-mouse-needed", 9)["state"], "unlocked");
  // 1 + 24 = 25. The list covers all 24 events, so it also shows that nothing else was earned on
  // the way.
  EXPECT_EQ(post("cli_command_run", 24, 9), std::vector<std::string>{"pu-no-mouse-needed"});
}

TEST_F(Badges, TierRoundingAndEmptyTiers) {
  // A small catalog: 3 Easy, 2 Medium, no Hard, 1 Extra Hard.
  std::vector<Badge> list;
  auto add = [&](std::string code, std::string tier) {
    // Using the code as event type gives each badge a counter of its own, so no chain can affect
    // the gates under test.
    list.push_back(Badge{.code = code, .category = "C", .tier = tier, .event_type = code});
  };
  for (auto c : {"e1", "e2", "e3"}) add(c, "easy");
  for (auto c : {"m1", "m2"}) add(c, "medium");
  add("x1", "extra_hard");
  const Catalog catalog(list);
  // The flags run Easy, Medium, Hard, Extra Hard. Half is rounded up, so one of three Easy badges
  // is too few, and an empty tier asks for nothing. A gate also needs the one below it open: in
  // the last row both Medium badges are earned, yet Hard stays shut because no Easy badge is.
  const struct {
    std::vector<std::string> earned;
    TierUnlocks open;
  } cases[] = {
      {{}, {true, false, false, false}},
      {{"e1"}, {true, false, false, false}},
      {{"e1", "e3"}, {true, true, false, false}},         // 2 of 3
      {{"e1", "e2", "m2"}, {true, true, true, true}},     // 1 of 2; no Hard lets Extra Hard through
      {{"m1", "m2", "x1"}, {true, false, false, false}},  // gates hold even over earned badges
  };
  for (const auto& c : cases) {
    UserBadges user;
    for (const auto& code : c.earned) user.earned[code] = "t";
    EXPECT_EQ(tier_unlocks(catalog, "C", user), c.open) << dump_line(Json(c.earned));
  }
}

TEST_F(Badges, ExplorerOpensThreeTiersAtOnceForBadgeMastery) {
  const char* tabs[] = {"security_tab_visited", "standards_tab_visited",   "guidelines_tab_visited",
                        "designs_tab_visited",  "research_center_visited", "global_settings_visited"};
  // Six different Easy badges leave Explorer one short of half of fourteen.
  for (const char* t : tabs) post(t);
  auto stats = user_stats(*db, 7);
  EXPECT_EQ(stats["categories_medium_unlocked"], 1);  // Power User alone, which has no Easy badges
  EXPECT_EQ(stats["categories_extra_hard_unlocked"], 0);
  post("cli_command_run");  // the seventh of fourteen
  stats = user_stats(*db, 7);
  // Power User and now Explorer. The same event also takes the Hard and Extra Hard counts from 0
  // to 1.
  EXPECT_EQ(stats["categories_medium_unlocked"], 2);
  EXPECT_EQ(stats["categories_hard_unlocked"], 1);
  EXPECT_EQ(stats["categories_extra_hard_unlocked"], 1);
  EXPECT_FALSE(has("bm-peak-approach"));  // Badge Mastery's own Hard tier is still locked
  EXPECT_EQ(load_user_badges(*db, 7).progress_of("bm-peak-approach"), 1);
}

TEST_F(Badges, MasteryCountersAreRecountedNeverPostedUp) {
  // These events carry the name of a derived counter. Were they added up, the value would reach at
  // least 5; it stays at the real number of categories with Medium open.
  EXPECT_EQ(post("categories_medium_unlocked", 5), std::vector<std::string>{"bm-leveling-up"});
  EXPECT_EQ(user_stats(*db, 7)["categories_medium_unlocked"], 1);
  EXPECT_EQ(load_user_badges(*db, 7).progress_of("bm-halfway-hero"), 1);
}

TEST_F(Badges, AnyEventTypeCountsAndBadInputCountsNothing) {
  const auto r = record_event(*db, 7, Json{{"event_type", "nothing_watches_this"}, {"metadata", {{"x", 1}}}}, now());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["newly_earned"], Json::array({"bm-leveling-up"}));
  // A type that no badge watches still gets a counter.
  EXPECT_EQ(user_stats(*db, 7)["nothing_watches_this"], 1);

  // Missing, empty, blank, numeric and null types are refused alike.
  for (const Json& body : {Json::object(), Json{{"event_type", ""}}, Json{{"event_type", "  "}},
                           Json{{"event_type", 3}}, Json{{"event_type", nullptr}}}) {
    auto bad = record_event(*db, 8, body, now());
    ASSERT_FALSE(bad) << dump_line(body);
    EXPECT_EQ(bad.error().status, 400);
    EXPECT_EQ(bad.error().body["error"], "\"event_type\" is required and must be a non-empty string");
  }
  // User 8 has no counters at all, not even the derived ones, so a refused event writes nothing
  // for the user.
  EXPECT_EQ(user_stats(*db, 8), Json::object());
}

TEST_F(Badges, LockedBadgesShowNothingButTheirPlace) {
  post("learning_center_page_opened");
  // Comparing the whole object makes any extra field, such as a threshold or flavor text, fail the
  // test.
  EXPECT_EQ(badge("lc-book-worm"), (Json{{"code", "lc-book-worm"},
                                         {"category", "Learning Center"},
                                         {"tier", "hard"},
                                         {"state", "locked"},
                                         {"title", "?????"}}));
  // Open but unearned: progress is shown and earned_at is absent.
  EXPECT_EQ(badge("lc-chapter-one"), (Json{{"code", "lc-chapter-one"},
                                           {"category", "Learning Center"},
                                           {"tier", "easy"},
                                           {"state", "unlocked"},
                                           {"title", "Chapter One"},
                                           {"flavor_text", "Read 5 pages"},
                                           {"progress", 1},
                                           {"threshold", 5}}));
  EXPECT_TRUE(badge("lc-i-can-read").contains("earned_at"));
  // Within a tier: by threshold, then catalog order.
  std::vector<std::string> medium;
  // Kept in a variable because looping over a member of the returned temporary would leave a
  // dangling reference.
  const Json lc_medium = tier("Learning Center", "medium");
  for (const auto& b : lc_medium["badges"]) medium.push_back(b["code"]);
  EXPECT_EQ(medium, (std::vector<std::string>{"lc-book-larva", "lc-search-party", "lc-page-turner"}));
}

TEST_F(Badges, SummariesCountActiveBadgesOnly) {
  post("learning_center_page_opened", 5);
  // lc-chapter-one was already earned by the five pages, so switching it off must lower both
  // obtained and total: Easy reads 1 of 2, not 2 of 3.
  exec_sql(*db, "UPDATE badge_definitions SET active = 0 WHERE code IN ('lc-chapter-one', 'lc-encyclopedia')");
  const Json summary = category_summary(*db, 7);
  ASSERT_EQ(summary["categories"].size(), 23u);
  EXPECT_EQ(summary["categories"][0]["tiers"],
            Json::parse(R"({"easy": {"obtained": 1, "total": 2}, "medium": {"obtained": 0, "total": 3},
                            "hard": {"obtained": 0, "total": 2}, "extra_hard": {"obtained": 0, "total": 1}})"));
  // A tier without badges is reported as zeros, not left out.
  EXPECT_EQ(summary["categories"][14]["tiers"]["easy"], (Json{{"obtained", 0}, {"total", 0}}));

  std::vector<std::string> latest;
  for (const auto& a : latest_awards(*db, 7, 10)) latest.push_back(a["code"]);
  // Newest first, and the earned but inactive lc-chapter-one is missing.
  EXPECT_EQ(latest, (std::vector<std::string>{"bm-double-digits", "bm-leveling-up", "lc-i-can-read"}));
  // A limit of 0 still returns one award.
  EXPECT_EQ(latest_awards(*db, 7, 0).size(), 1u);
  EXPECT_EQ(latest_awards(*db, 7, 500).size(), 3u);
  EXPECT_EQ(latest_awards(*db, 7, 1)[0]["difficulty"], "Easy");
}

TEST_F(Badges, OnboardingListsTheElevenInCatalogOrder) {
  post("project_created");
  const Json list = onboarding_checklist(*db, 7);
  // The same eleven that the flag sum counts in the seeded table.
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(list[0], (Json{{"code", "proj-getting-started"},
                           {"category", "Projects"},
                           {"title", "Getting Started"},
                           {"flavor_text", "Create 1 project"},
                           {"completed", true}}));
  EXPECT_EQ(list[10]["code"], "pmastery-milestone-achieved");
  EXPECT_EQ(list[10]["completed"], false);
}

TEST(BadgesDb, OlderFilesGainNotificationsAndEmptyFilesAreCreated) {
  test::TempDir tmp;
  {
    // The inner scope closes this connection before the file is opened again below.
    Db old((tmp / "old.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec("CREATE TABLE badge_definitions (id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE)");
  }
  auto db = get_badges_connection(tmp / "old.db");
  EXPECT_TRUE(has_column(*db, "badge_notifications", "dismissed_at"));
  // SQLite accepts a file of zero bytes as an empty database, so the full set of tables has to be
  // created in it.
  test::write_text(tmp / "empty.db", "");
  auto fresh = get_badges_connection(tmp / "empty.db");
  auto tables = table_names(*fresh);
  EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()),
            std::set<std::string>(BADGES_TABLES.begin(), BADGES_TABLES.end()));
}

}  // namespace
}  // namespace kav::gamification
