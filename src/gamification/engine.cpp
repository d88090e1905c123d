/*
 * Works out which badges a user holds, may earn next or has just earned, from a Catalog and that
 * user's counters. The Catalog constructor prepares lists of badge positions, and the rules pass
 * those positions around instead of badges. Tier unlocks and chain prerequisites decide both the
 * displayed state and the awards. award_pass writes into UserBadges::earned, so later calls see
 * its awards; mastery_counts reads the same map and should follow the passes whose awards it is to
 * count.
 */
#include "gamification/engine.hpp"

#include <algorithm>

#include "gamification/catalog.hpp"

namespace kav::gamification {
namespace {

// Lets the lookups return a reference even for an unknown key; being static, it outlives the call.
const std::vector<size_t>& none() {
  static const std::vector<size_t> empty;
  return empty;
}

// ⌈n ÷ 2⌉ of a tier's badges open the tier above it.
int64_t half_up(int64_t n) {
  // 5 badges need 3, 1 needs 1, and 0 needs 0.
  return (n + 1) / 2;
}

struct TierCount {
  int64_t total = 0;
  int64_t earned = 0;
};

std::array<TierCount, 4> tier_counts(const Catalog& catalog, std::string_view category, const UserBadges& user) {
  std::array<TierCount, 4> counts{};
  for (size_t i : catalog.in_category(category)) {
    auto& c = counts[catalog[i].tier_ix];
    ++c.total;
    if (user.has(catalog[i].code)) ++c.earned;
  }
  return counts;
}

// Checking the direct prerequisite is enough for award_pass: with thresholds 1, 5 and 10 on one
// counter, the 10 asks for the 5, which could itself only be awarded after the 1.
bool chain_satisfied(const Catalog& catalog, size_t badge, const UserBadges& user) {
  const auto before = catalog.prerequisite(badge);
  return !before || user.has(catalog[*before].code);
}

// Unlocks are recomputed for each candidate because award_pass changes `user` between calls; a set
// computed once would miss tiers opened during the scan.
bool awardable(const Catalog& catalog, size_t i, const UserBadges& user) {
  const Badge& b = catalog[i];
  if (user.has(b.code) || user.progress_of(b.code) < b.threshold) return false;
  return tier_unlocks(catalog, b.category, user)[b.tier_ix] && chain_satisfied(catalog, i, user);
}

}  // namespace

Catalog::Catalog(std::vector<Badge> badges) {
  for (auto& b : badges) {
    const auto tier = tier_index(b.tier);
    // Skipped before positions are handed out, so the indexes stored below always match badges_.
    if (!tier) continue;
    b.tier_ix = *tier;
    badges_.push_back(std::move(b));
  }
  for (size_t i = 0; i < badges_.size(); ++i) {
    by_category_[badges_[i].category].push_back(i);
    by_event_[badges_[i].event_type].push_back(i);
  }
  // The stable sort keeps catalog order among equal thresholds. by_event_ stays unsorted, since
  // the tie rule for prerequisites depends on its catalog order.
  for (auto& [_, list] : by_category_)
    std::stable_sort(list.begin(), list.end(),
                     [&](size_t a, size_t b) { return badges_[a].threshold < badges_[b].threshold; });
  prerequisite_.resize(badges_.size());
  for (size_t i = 0; i < badges_.size(); ++i)
    for (size_t j : by_event_[badges_[i].event_type]) {
      const int64_t t = badges_[j].threshold;
      if (t >= badges_[i].threshold) continue;
      // The strict comparison keeps the first of equals: with thresholds 1, 5, 5 and 10, the 10
      // takes the first 5, and both 5s take the 1.
      if (!prerequisite_[i] || t > badges_[*prerequisite_[i]].threshold) prerequisite_[i] = j;
    }
}

const std::vector<size_t>& Catalog::in_category(std::string_view category) const {
  auto it = by_category_.find(category);
  return it == by_category_.end() ? none() : it->second;
}

const std::vector<size_t>& Catalog::with_event(std::string_view event_type) const {
  auto it = by_event_.find(event_type);
  return it == by_event_.end() ? none() : it->second;
}

int64_t UserBadges::progress_of(std::string_view code) const {
  auto it = progress.find(code);
  return it == progress.end() ? 0 : it->second;
}

TierUnlocks tier_unlocks(const Catalog& catalog, std::string_view category, const UserBadges& user) {
  const auto counts = tier_counts(catalog, category, user);
  TierUnlocks open{true, false, false, false};
  for (size_t t = 1; t < open.size(); ++t) {
    const TierCount& below = counts[t - 1];
    // A locked tier keeps all tiers above it locked. With 3 of 5 Easy badges earned Medium opens,
    // and if Medium has no badges Hard opens as well.
    open[t] = open[t - 1] && (below.total == 0 || below.earned >= half_up(below.total));
  }
  return open;
}

// `unlocks` must come from tier_unlocks for the same category and user. The text names only the
// tier directly below, even when a lower one is the real obstacle: three Medium badges, none
// earned, give "2/3 Medium awarded, you have 0" for Hard.
std::optional<std::string> unlock_requirement(const Catalog& catalog, std::string_view category, size_t tier_ix,
                                              const TierUnlocks& unlocks, const UserBadges& user) {
  if (tier_ix == 0 || unlocks[tier_ix]) return std::nullopt;
  const TierCount below = tier_counts(catalog, category, user)[tier_ix - 1];
  return std::to_string(half_up(below.total)) + "/" + std::to_string(below.total) + " " +
         std::string(TIERS[tier_ix - 1].label) + " awarded, you have " + std::to_string(below.earned);
}

std::string_view state_name(BadgeState s) {
  switch (s) {
    case BadgeState::awarded: return "awarded";
    case BadgeState::unlocked: return "unlocked";
    default: return "locked";
  }
}

BadgeState badge_state(const Catalog& catalog, size_t badge, const TierUnlocks& unlocks, const UserBadges& user) {
  // Checked first, so an earned badge stays awarded even if catalog changes would now lock its
  // tier. Unlocked says nothing about the counter having reached the threshold.
  if (user.has(catalog[badge].code)) return BadgeState::awarded;
  if (!unlocks[catalog[badge].tier_ix] || !chain_satisfied(catalog, badge, user)) return BadgeState::locked;
  return BadgeState::unlocked;
}

std::vector<std::string> award_pass(const Catalog& catalog, std::string_view category, UserBadges& user,
                                    const std::string& earned_at) {
  std::vector<std::string> awarded;
  const auto& order = catalog.in_category(category);
  // Threshold order can visit a Medium badge at 1 before the Easy badge at 5 that opens its tier,
  // so the next scan picks it up. Each repeated scan follows at least one award, hence size() + 1
  // scans are enough. A prerequisite in another category must already be in `user`.
  for (size_t scan = 0; scan <= order.size(); ++scan) {
    bool any = false;
    for (size_t i : order)
      if (awardable(catalog, i, user)) {
        user.earned.emplace(catalog[i].code, earned_at);
        awarded.push_back(catalog[i].code);
        any = true;
      }
    if (!any) break;
  }
  return awarded;
}

std::array<int64_t, 4> mastery_counts(const Catalog& catalog, const UserBadges& user) {
  std::array<int64_t, 4> counts{};
  for (std::string_view category : CATEGORIES) {
    if (category == BADGE_MASTERY) continue;
    const TierUnlocks open = tier_unlocks(catalog, category, user);
    // Medium, Hard and Extra Hard land in slots 0 to 2; slot 3 holds the mastered count.
    for (size_t t = 1; t < open.size(); ++t) counts[t - 1] += open[t] ? 1 : 0;
    const auto& badges = catalog.in_category(category);
    // all_of is true for an empty list, so the emptiness test keeps a category without badges from
    // counting as mastered.
    const bool mastered =
        !badges.empty() && std::ranges::all_of(badges, [&](size_t i) { return user.has(catalog[i].code); });
    counts[3] += mastered ? 1 : 0;
  }
  return counts;
}

}  // namespace kav::gamification
