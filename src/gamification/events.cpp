// Recording an event: count it, mirror the count into the progress of the
// badges watching it, award, then recount Badge Mastery and award there.
#include <algorithm>

#include "common/text.hpp"
#include "gamification/badges.hpp"
#include "gamification/catalog.hpp"

namespace kav::gamification {
namespace {

constexpr std::string_view EVENT_TYPE_REQUIRED = "\"event_type\" is required and must be a non-empty string";

// One statement, so concurrent events of one type each count once.
int64_t count_event(Db& db, int64_t user_id, const std::string& event_type, const std::string& at) {
  return query_value(db,
                     "INSERT INTO user_stats (user_id, stat_key, stat_value, updated_at) VALUES (?, ?, 1, ?) "
                     "ON CONFLICT (user_id, stat_key) DO UPDATE SET stat_value = stat_value + 1, "
                     "updated_at = excluded.updated_at RETURNING stat_value",
                     {user_id, event_type, at})
      .get<int64_t>();
}

// How a badge's progress takes a new value: an event's count only ever
// raises it (a lower one changes nothing); the mastery counters are recounts
// and are stored as they are.
enum class Progress { rise_only, recount };

void store_progress(Db& db, int64_t user_id, const std::string& code, int64_t value, Progress how) {
  const std::string sql =
      "INSERT INTO user_badge_progress (user_id, badge_code, current_count) VALUES (?, ?, ?) "
      "ON CONFLICT (user_id, badge_code) DO UPDATE SET current_count = excluded.current_count WHERE " +
      std::string(how == Progress::rise_only ? "excluded.current_count > current_count"
                                             : "excluded.current_count <> current_count");
  exec_sql(db, sql, {user_id, code, value});
}

void store_mastery_stat(Db& db, int64_t user_id, std::string_view counter, int64_t value, const std::string& at) {
  exec_sql(db,
           "INSERT INTO user_stats (user_id, stat_key, stat_value, updated_at) VALUES (?, ?, ?, ?) "
           "ON CONFLICT (user_id, stat_key) DO UPDATE SET stat_value = excluded.stat_value, "
           "updated_at = excluded.updated_at WHERE stat_value <> excluded.stat_value",
           {user_id, counter, value, at});
}

bool is_mastery_counter(std::string_view event_type) {
  return std::ranges::find(MASTERY_COUNTERS, event_type) != MASTERY_COUNTERS.end();
}

}  // namespace

Result<Json> record_event(Db& db, int64_t user_id, const Json& body, SysTime at) {
  const auto it = body.find("event_type");
  if (it == body.end() || !it->is_string() || strip(it->get<std::string>()).empty())
    return fail(400, EVENT_TYPE_REQUIRED);
  const std::string event_type = it->get<std::string>();
  const std::string stamp = utc_seconds_z(at);
  Json newly_earned = Json::array();
  Json updated = Json::array();

  WriteTx tx(db);
  const Catalog catalog = load_catalog(db);
  UserBadges user = load_user_badges(db, user_id);
  auto award = [&](std::string_view category) {
    for (const auto& code : award_pass(catalog, category, user, stamp))
      if (exec_sql(db,
                   "INSERT INTO user_badges_earned (user_id, badge_code, earned_at) VALUES (?, ?, ?) "
                   "ON CONFLICT (user_id, badge_code) DO NOTHING",
                   {user_id, code, stamp}) == 1)
        newly_earned.push_back(code);
  };

  // The mastery counters are only ever recounted below: an event naming one
  // must not lift them (and award from them) on its own.
  if (!is_mastery_counter(event_type)) {
    const int64_t count = count_event(db, user_id, event_type, stamp);
    std::vector<bool> touched(CATEGORIES.size(), false);
    for (size_t i : catalog.with_event(event_type)) {
      const Badge& b = catalog[i];
      store_progress(db, user_id, b.code, count, Progress::rise_only);
      user.progress[b.code] = std::max(user.progress_of(b.code), count);
      updated.push_back(b.code);
      if (auto c = std::ranges::find(CATEGORIES, b.category); c != CATEGORIES.end())
        touched[c - CATEGORIES.begin()] = true;
    }
    // In category order, so a chain's first badge (earlier categories) is
    // awarded before the badges after it are looked at.
    for (size_t c = 0; c < CATEGORIES.size(); ++c)
      if (touched[c] && CATEGORIES[c] != BADGE_MASTERY) award(CATEGORIES[c]);
  }

  const auto counts = mastery_counts(catalog, user);
  for (size_t k = 0; k < MASTERY_COUNTERS.size(); ++k) {
    store_mastery_stat(db, user_id, MASTERY_COUNTERS[k], counts[k], stamp);
    for (size_t i : catalog.with_event(MASTERY_COUNTERS[k])) {
      const Badge& b = catalog[i];
      store_progress(db, user_id, b.code, counts[k], Progress::recount);
      user.progress[b.code] = counts[k];
      updated.push_back(b.code);
    }
  }
  award(BADGE_MASTERY);
  tx.commit();
  return Json{{"newly_earned", std::move(newly_earned)}, {"updated", std::move(updated)}};
}

}  // namespace kav::gamification
