/*
 * Defines the tables of the badges database and opens connections to it. badges_schema ties the
 * database file to its two setup steps: init_badges_db builds everything, and
 * ensure_notifications_table adds only what older files lack. get_badges_connection hands that
 * description to open_db. Both steps run the same notification statements, which is why those sit
 * in a list of their own.
 */
#include "gamification/db/badges_db.hpp"

namespace kav::gamification {
namespace {

// The index must stay last: ensure_notifications_table takes its presence as the sign that the
// table is there too.
constexpr const char* NOTIFICATIONS_SQL[] = {
    R"(CREATE TABLE IF NOT EXISTS badge_notifications (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    badge_code TEXT NOT NULL,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    dismissed_at TEXT))",
    "CREATE INDEX IF NOT EXISTS idx_badge_notifications_user ON badge_notifications (user_id)",
};

// The UNIQUE pairs allow one row per user and badge, or per user and stat. The tier CHECK repeats
// the keys of TIERS, so a new tier has to be added in both places, and IF NOT EXISTS leaves a
// table that already exists with its old CHECK.
constexpr const char* SCHEMA_SQL[] = {
    R"(CREATE TABLE IF NOT EXISTS badge_definitions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    code TEXT NOT NULL UNIQUE,
    category TEXT NOT NULL,
    tier TEXT NOT NULL CHECK (tier IN ('easy', 'medium', 'hard', 'extra_hard')),
    title TEXT NOT NULL,
    flavor_text TEXT NOT NULL,
    event_type TEXT NOT NULL,
    threshold INTEGER NOT NULL DEFAULT 1,
    onboarding_step INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1))",
    R"(CREATE TABLE IF NOT EXISTS user_badge_progress (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    badge_code TEXT NOT NULL,
    current_count INTEGER NOT NULL DEFAULT 0,
    UNIQUE (user_id, badge_code)))",
    R"(CREATE TABLE IF NOT EXISTS user_badges_earned (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    badge_code TEXT NOT NULL,
    earned_at TEXT NOT NULL,
    UNIQUE (user_id, badge_code)))",
    R"(CREATE TABLE IF NOT EXISTS user_stats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    stat_key TEXT NOT NULL,
    stat_value INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    UNIQUE (user_id, stat_key)))",
    "CREATE INDEX IF NOT EXISTS idx_badge_definitions_category ON badge_definitions (category)",
    "CREATE INDEX IF NOT EXISTS idx_badge_definitions_event_type ON badge_definitions (event_type)",
    "CREATE INDEX IF NOT EXISTS idx_user_badge_progress_user ON user_badge_progress (user_id)",
    "CREATE INDEX IF NOT EXISTS idx_user_badges_earned_user ON user_badges_earned (user_id)",
    "CREATE INDEX IF NOT EXISTS idx_user_stats_user ON user_stats (user_id)",
};

}  // namespace

void init_badges_db(Db& db) {
  WriteTx tx(db);
  for (const char* sql : SCHEMA_SQL) db.exec(sql);
  for (const char* sql : NOTIFICATIONS_SQL) db.exec(sql);
  tx.commit();
}

// The lookup comes first so that an up-to-date file needs no write transaction, which matters
// because this runs on every connection. If two connections both find the index missing, IF NOT
// EXISTS makes the second run harmless.
void ensure_notifications_table(Db& db) {
  if (!query_value(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'idx_badge_notifications_user'")
           .is_null())
    return;
  WriteTx tx(db);
  for (const char* sql : NOTIFICATIONS_SQL) db.exec(sql);
  tx.commit();
}

const DbSchema& badges_schema() {
  // Built on the first call and shared afterwards, so the returned reference stays valid.
  static const DbSchema schema{
      .file = &database_file("badges"),
      .create = init_badges_db,
      .upgrade = ensure_notifications_table,
      .upgrade_when = UpgradeWhen::every_connection,
      .create_when_empty = true,
      .through_run_db_init = false,
  };
  return schema;
}

std::filesystem::path badges_db_path() {
  return default_db_path("badges");
}

DbPtr get_badges_connection(const std::filesystem::path& path) {
  return open_db(badges_schema(), path);
}

}  // namespace kav::gamification
