// Award notifications: made by the front end when it shows a toast,
// dismissed by the user or by the timer.
#include "common/numbers.hpp"
#include "gamification/notifications.hpp"
#include "gamification/routes/handlers.hpp"

namespace kav::gamification::handlers {

Result<Json> post_notification(Call& c) {
  auto user = caller_user(c);
  if (!user) return std::unexpected(user.error());
  auto made = create_notification(c.db(), *user, c.body(), now());
  if (made)
    notification_timers().schedule((*made)["id"].get<int64_t>(), ExpiryTimers::Clock::now() + NOTIFICATION_LIFETIME);
  return made;
}

Result<Json> post_dismiss_notification(Call& c) {
  const auto id = parse_int(c.param("id"));
  if (!id) return fail(400, "invalid notification id");
  auto user = caller_user(c);
  if (!user) return std::unexpected(user.error());
  // Only a dismissal of the caller's own notification stops its timer.
  const bool dismissed = dismiss_notification(c.db(), *user, *id, now());
  if (dismissed) notification_timers().cancel(*id);
  return Json{{"dismissed", dismissed}};
}

}  // namespace kav::gamification::handlers
