// Reading the catalog and one user's holdings.
#include "gamification/badges.hpp"

namespace kav::gamification {

// Definitions with any `active` value but 1 are left out, so code working from the Catalog neither
// awards nor shows them. The id breaks ties in `sort_order`, which keeps the order the same from
// load to load.
Catalog load_catalog(Db& db) {
  std::vector<Badge> badges;
  SQLite::Statement st(db,
                       "SELECT code, category, tier, title, flavor_text, event_type, threshold, onboarding_step "
                       "FROM badge_definitions WHERE active = 1 ORDER BY sort_order, id");
  while (st.executeStep())
    badges.push_back(Badge{.code = st.getColumn(0).getString(),
                           .category = st.getColumn(1).getString(),
                           .tier = st.getColumn(2).getString(),
                           .title = st.getColumn(3).getString(),
                           .flavor_text = st.getColumn(4).getString(),
                           .event_type = st.getColumn(5).getString(),
                           .threshold = st.getColumn(6).getInt64(),
                           .onboarding = st.getColumn(7).getInt64() != 0});
  return Catalog(std::move(badges));
}

// A user without rows gets empty holdings, not an error. Rows for inactive badges are loaded too,
// since neither query joins the definitions. record_event calls this inside its write transaction,
// so its awards rest on progress that no other writer can change meanwhile.
UserBadges load_user_badges(Db& db, int64_t user_id) {
  UserBadges user;
  SQLite::Statement earned(db, "SELECT badge_code, earned_at FROM user_badges_earned WHERE user_id = ?");
  earned.bind(1, user_id);
  while (earned.executeStep()) user.earned.emplace(earned.getColumn(0).getString(), earned.getColumn(1).getString());
  SQLite::Statement progress(db, "SELECT badge_code, current_count FROM user_badge_progress WHERE user_id = ?");
  progress.bind(1, user_id);
  while (progress.executeStep())
    user.progress.emplace(progress.getColumn(0).getString(), progress.getColumn(1).getInt64());
  return user;
}

}  // namespace kav::gamification
