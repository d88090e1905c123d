#pragma once
// The award rules over one user's badges, in memory: tier gating within a
// category, chains of badges that share a counter, badge states and the
// award pass. Nothing here touches the database.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kav::gamification {

struct Badge {
  std::string code;
  std::string category;
  std::string tier;
  std::string title;
  std::string flavor_text;
  std::string event_type;
  int64_t threshold = 1;
  bool onboarding = false;
  size_t tier_ix = 0;  // position of `tier` in TIERS
};

// The active badges, in catalog order, with the orderings the rules walk.
class Catalog {
 public:
  // `badges` in catalog order; a badge of an unknown tier is left out.
  explicit Catalog(std::vector<Badge> badges);
  const std::vector<Badge>& badges() const { return badges_; }
  const Badge& operator[](size_t i) const { return badges_[i]; }
  // One category's badges by threshold, then catalog order.
  const std::vector<size_t>& in_category(std::string_view category) const;
  // The badges watching one counter, in catalog order.
  const std::vector<size_t>& with_event(std::string_view event_type) const;
  // The badge to earn first: the same counter's badge with the highest lower
  // threshold (the first in catalog order on a tie), in any category.
  std::optional<size_t> prerequisite(size_t badge) const { return prerequisite_[badge]; }

 private:
  std::vector<Badge> badges_;
  std::map<std::string, std::vector<size_t>, std::less<>> by_category_;
  std::map<std::string, std::vector<size_t>, std::less<>> by_event_;
  std::vector<std::optional<size_t>> prerequisite_;
};

// What one user holds.
struct UserBadges {
  std::map<std::string, std::string, std::less<>> earned;  // code -> earned_at
  std::map<std::string, int64_t, std::less<>> progress;    // code -> counter value
  bool has(std::string_view code) const { return earned.contains(code); }
  int64_t progress_of(std::string_view code) const;
};

// Which of the four tiers of a category are unlocked: Easy always; each
// other tier when the one below is unlocked and at least half (rounded up)
// of the tier below's badges are earned, or it has none.
using TierUnlocks = std::array<bool, 4>;
TierUnlocks tier_unlocks(const Catalog& catalog, std::string_view category, const UserBadges& user);

// "{needed}/{total} {lower tier} awarded, you have {have}" for a locked tier
// above Easy; nullopt for Easy and for an unlocked tier.
std::optional<std::string> unlock_requirement(const Catalog& catalog, std::string_view category, size_t tier_ix,
                                              const TierUnlocks& unlocks, const UserBadges& user);

enum class BadgeState { locked, unlocked, awarded };
std::string_view state_name(BadgeState s);
BadgeState badge_state(const Catalog& catalog, size_t badge, const TierUnlocks& unlocks, const UserBadges& user);

// Awards each badge of the category that is unearned, unlocked and whose
// counter reached its threshold, scanning by threshold so that an award
// counts for the badges after it, and scanning again while a scan awarded
// any. The awards go into `user`; returns their codes in award order.
std::vector<std::string> award_pass(const Catalog& catalog, std::string_view category, UserBadges& user,
                                    const std::string& earned_at);

// Badge Mastery's four counters (MASTERY_COUNTERS order) over the other categories.
std::array<int64_t, 4> mastery_counts(const Catalog& catalog, const UserBadges& user);

}  // namespace kav::gamification
