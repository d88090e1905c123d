// What the badge routes show: states and counts computed live from the
// catalog and the user's holdings, never stored.
#include <algorithm>

#include "gamification/badges.hpp"
#include "gamification/catalog.hpp"

namespace kav::gamification {
namespace {

constexpr std::string_view HIDDEN_TITLE = "?????";

// The entry's shape depends on the state: a locked badge gives only its code, category, tier and
// state with a placeholder title, so the front end must not expect progress or a threshold there.
Json badge_entry(const Badge& b, BadgeState state, const UserBadges& user) {
  Json e{{"code", b.code}, {"category", b.category}, {"tier", b.tier}, {"state", state_name(state)}};
  if (state == BadgeState::locked) {
    e["title"] = HIDDEN_TITLE;
    return e;
  }
  e["title"] = b.title;
  e["flavor_text"] = b.flavor_text;
  e["progress"] = user.progress_of(b.code);
  e["threshold"] = b.threshold;
  // The lookup is dereferenced directly, so the awarded state must imply an entry in `earned`.
  if (state == BadgeState::awarded) e["earned_at"] = user.earned.find(b.code)->second;
  return e;
}

// Per tier of a category: its badges' indices (by threshold, then catalog order).
std::array<std::vector<size_t>, 4> by_tier(const Catalog& catalog, std::string_view category) {
  // The slots are indexed by `tier_ix`, which must therefore be 0 to 3, in step with the order of
  // TIERS.
  std::array<std::vector<size_t>, 4> tiers;
  for (size_t i : catalog.in_category(category)) tiers[catalog[i].tier_ix].push_back(i);
  return tiers;
}

}  // namespace

// Walks CATEGORIES and TIERS rather than the catalog, so a tier without badges still appears, with
// a total of 0 and an empty list.
Json catalog_with_state(Db& db, int64_t user_id) {
  const Catalog catalog = load_catalog(db);
  const UserBadges user = load_user_badges(db, user_id);
  Json categories = Json::array();
  for (std::string_view category : CATEGORIES) {
    // Worked out once per category, then used both for the state of each badge and for the tier's
    // unlock requirement.
    const TierUnlocks open = tier_unlocks(catalog, category, user);
    const auto tiers = by_tier(catalog, category);
    Json out = Json::object();
    for (size_t t = 0; t < TIERS.size(); ++t) {
      Json badges = Json::array();
      int64_t awarded = 0;
      for (size_t i : tiers[t]) {
        const BadgeState state = badge_state(catalog, i, open, user);
        // Counts awarded badges only: a tier of five with two awarded and one in progress reports
        // 2 of 5.
        awarded += state == BadgeState::awarded ? 1 : 0;
        badges.push_back(badge_entry(catalog[i], state, user));
      }
      const auto requirement = unlock_requirement(catalog, category, t, open, user);
      out[std::string(TIERS[t].key)] = Json{{"awarded", awarded},
                                            {"total", tiers[t].size()},
                                            {"unlock_requirement", requirement ? Json(*requirement) : Json(nullptr)},
                                            {"badges", std::move(badges)}};
    }
    categories.push_back(Json{{"category", category}, {"tiers", std::move(out)}});
  }
  return Json{{"categories", std::move(categories)}};
}

Json latest_awards(Db& db, int64_t user_id, int64_t limit) {
  // The lower bound matters as much as the upper one: SQLite reads a negative LIMIT as no limit at
  // all.
  limit = std::clamp<int64_t>(limit, 1, 50);
  Json out = Json::array();
  // The join drops awards whose definition is inactive or gone. All awards of one event carry the
  // same timestamp, so the row id decides their order, latest insert first.
  for (const auto& row : query_rows(db,
                                    "SELECT e.badge_code AS code, d.title, d.category, d.tier, e.earned_at "
                                    "FROM user_badges_earned e JOIN badge_definitions d ON d.code = e.badge_code "
                                    "WHERE e.user_id = ? AND d.active = 1 ORDER BY e.earned_at DESC, e.id DESC LIMIT ?",
                                    {user_id, limit})) {
    // A tier that TIERS does not know is shown as it is stored instead of failing the request.
    const auto tier = tier_index(json_str(row, "tier"));
    out.push_back(Json{{"code", row["code"]},
                       {"title", row["title"]},
                       {"category", row["category"]},
                       {"difficulty", tier ? Json(TIERS[*tier].label) : row["tier"]},
                       {"awarded_at", row["earned_at"]}});
  }
  return out;
}

Json category_summary(Db& db, int64_t user_id) {
  const Catalog catalog = load_catalog(db);
  const UserBadges user = load_user_badges(db, user_id);
  Json categories = Json::array();
  for (std::string_view category : CATEGORIES) {
    const auto tiers = by_tier(catalog, category);
    Json out = Json::object();
    for (size_t t = 0; t < TIERS.size(); ++t) {
      // Looks only at what the user holds, without working out unlocks or states, so a badge
      // counts even if its tier would now be closed.
      const auto obtained = std::ranges::count_if(tiers[t], [&](size_t i) { return user.has(catalog[i].code); });
      out[std::string(TIERS[t].key)] = Json{{"obtained", obtained}, {"total", tiers[t].size()}};
    }
    categories.push_back(Json{{"category", category}, {"tiers", std::move(out)}});
  }
  return Json{{"categories", std::move(categories)}};
}

// The mastery counters appear beside the event counts, because record_event stores both in
// `user_stats`. An event the user never triggered has no key here, rather than a zero.
Json user_stats(Db& db, int64_t user_id) {
  Json out = Json::object();
  for (const auto& row :
       query_rows(db, "SELECT stat_key, stat_value FROM user_stats WHERE user_id = ? ORDER BY stat_key", {user_id}))
    out[row["stat_key"].get<std::string>()] = row["stat_value"];
  return out;
}

// Keeps catalog order and gives title and text for every onboarding badge, even one that
// catalog_with_state would hide as locked. A step is completed when its badge is held; partial
// progress is not shown.
Json onboarding_checklist(Db& db, int64_t user_id) {
  const Catalog catalog = load_catalog(db);
  const UserBadges user = load_user_badges(db, user_id);
  Json out = Json::array();
  for (const Badge& b : catalog.badges())
    if (b.onboarding)
      out.push_back(Json{{"code", b.code},
                         {"category", b.category},
                         {"title", b.title},
                         {"flavor_text", b.flavor_text},
                         {"completed", user.has(b.code)}});
  return out;
}

}  // namespace kav::gamification
