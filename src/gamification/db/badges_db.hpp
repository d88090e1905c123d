#pragma once
// badges.db: the badge catalog, each user's counters, progress and awards,
// and the short-lived award notifications.
#include <array>
#include <filesystem>
#include <string_view>

#include "runtime/db.hpp"

namespace kav::gamification {

inline constexpr std::array<std::string_view, 5> BADGES_TABLES{
    "badge_definitions", "user_badge_progress", "user_badges_earned", "user_stats", "badge_notifications"};

// Creates the five tables and their indexes when missing; idempotent.
void init_badges_db(Db& db);
// Files made before notifications existed lack their table: adds it.
void ensure_notifications_table(Db& db);
const DbSchema& badges_schema();

std::filesystem::path badges_db_path();
// Creates the file when it is missing or empty; makes sure notifications exist.
DbPtr get_badges_connection(const std::filesystem::path& path = badges_db_path());

}  // namespace kav::gamification
