#pragma once
// The badge catalog as shipped: categories, tiers and every badge, and the
// step that stores them in badge_definitions.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "runtime/db.hpp"

namespace kav::gamification {

// The fixed order of every catalog reply.
inline constexpr std::array<std::string_view, 23> CATEGORIES{
    "Learning Center",
    "Templates",
    "Projects",
    "Project Management",
    "Documentation",
    "Guidelines & Standards",
    "Designs",
    "Platform Mastery",
    "Security",
    "Skills",
    "Research",
    "Refinement & Quality",
    "Consistency",
    "Explorer",
    "Power User",
    "Backup & Portability",
    "Collaboration",
    "Regression Testing & QA",
    "Epic Promotion Pipeline",
    "GitHub Connection",
    "Skill Enhancements",
    "Skills Dependency Graph",
    "Badge Mastery",
};
// Counts progress across the other categories, never over itself.
inline constexpr std::string_view BADGE_MASTERY = CATEGORIES.back();

struct Tier {
  std::string_view key;
  std::string_view label;
};
inline constexpr std::array<Tier, 4> TIERS{{
    {"easy", "Easy"},
    {"medium", "Medium"},
    {"hard", "Hard"},
    {"extra_hard", "Extra Hard"},
}};
// Position of a tier key in TIERS; nullopt for an unknown key.
std::optional<size_t> tier_index(std::string_view key);

// Badge Mastery's counters, in this order: categories whose Medium, Hard and
// Extra Hard tiers are unlocked, and categories fully earned.
inline constexpr std::array<std::string_view, 4> MASTERY_COUNTERS{
    "categories_medium_unlocked", "categories_hard_unlocked", "categories_extra_hard_unlocked",
    "categories_fully_mastered"};

struct BadgeSeed {
  std::string_view code;
  std::string_view category;
  std::string_view tier;
  std::string_view title;
  std::string_view flavor_text;
  std::string_view event_type;
  int64_t threshold = 1;
  bool onboarding = false;
};

// Every badge, in catalog order.
std::span<const BadgeSeed> badge_seeds();

// Stores the catalog, each badge at its position; a badge whose code is
// already there is left as it is, edits included. Returns how many were added.
int seed_badge_catalog(Db& db);

}  // namespace kav::gamification
