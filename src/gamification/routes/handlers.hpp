#pragma once
// Gamification's route handlers, one per row of the route table (routes/table.cpp).
#include "runtime/call.hpp"

namespace kav::gamification::handlers {

using http::Call;

// badges
Result<Json> post_event(Call&);
Result<Json> get_badges(Call&);
Result<Json> get_latest_awards(Call&);
Result<Json> get_category_summary(Call&);
Result<Json> get_stats(Call&);
Result<Json> get_onboarding(Call&);

// notifications
Result<Json> post_notification(Call&);
Result<Json> post_dismiss_notification(Call&);

// The user a request acts for: the desktop's one user, else the user of the
// credential; the service key has none and is refused with `refusal`.
Result<int64_t> caller_user(Call& c, std::string_view refusal = "no user identity for this request");

}  // namespace kav::gamification::handlers
