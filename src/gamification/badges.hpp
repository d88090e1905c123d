#pragma once
// Badges over a badges.db connection: reading the catalog and a user's
// holdings, recording events, and the read models of the badge routes.
// Badges belong to a user account, never to a project or tenant.
#include <cstdint>

#include "common/clock.hpp"
#include "gamification/engine.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::gamification {

// The active badges in catalog order.
Catalog load_catalog(Db& db);
UserBadges load_user_badges(Db& db, int64_t user_id);

// Counts one event for the user and awards what it earns:
// {"newly_earned": [codes], "updated": [codes]}. One transaction: the count,
// the progress and the awards land together or not at all.
Result<Json> record_event(Db& db, int64_t user_id, const Json& body, SysTime at);

// {"categories": [{category, tiers: {easy: {awarded, total, unlock_requirement, badges}, ...}}]}
Json catalog_with_state(Db& db, int64_t user_id);
// [{code, title, category, difficulty, awarded_at}], newest first; `limit` is clamped to 1..50.
Json latest_awards(Db& db, int64_t user_id, int64_t limit);
// {"categories": [{category, tiers: {easy: {obtained, total}, ...}}]}
Json category_summary(Db& db, int64_t user_id);
// {event type: count}
Json user_stats(Db& db, int64_t user_id);
// [{code, category, title, flavor_text, completed}] of the onboarding badges.
Json onboarding_checklist(Db& db, int64_t user_id);

}  // namespace kav::gamification
