// Events, the catalog with the caller's states, and the caller's summaries.
#include "common/numbers.hpp"
#include "gamification/badges.hpp"
#include "gamification/routes/handlers.hpp"
#include "runtime/auth.hpp"

namespace kav::gamification::handlers {

Result<int64_t> caller_user(Call& c, std::string_view refusal) {
  // Without a resolvable user the caller gets a 400, and the handlers pass that error on before
  // they touch the database.
  if (auto id = resolve_triggering_user_id(c.req)) return *id;
  return fail(400, refusal);
}

Result<Json> post_event(Call& c) {
  auto user = caller_user(c,
                          "no user identity for this request -- a service-to-service (X-Internal-Key) call has "
                          "nothing to attribute a badge event to");
  if (!user) return std::unexpected(user.error());
  return record_event(c.db(), *user, c.body(), now());
}

namespace {

// A read model of the caller's own badges.
template <Json (*Read)(Db&, int64_t)>
Result<Json> read_for_caller(Call& c) {
  // The read function is a template argument, so a view fits here only if it needs nothing beyond
  // the database and the user id.
  auto user = caller_user(c);
  if (!user) return std::unexpected(user.error());
  return Read(c.db(), *user);
}

}  // namespace

Result<Json> get_badges(Call& c) {
  return read_for_caller<catalog_with_state>(c);
}

// Written out instead of using read_for_caller, because latest_awards takes a third argument.
Result<Json> get_latest_awards(Call& c) {
  auto user = caller_user(c);
  if (!user) return std::unexpected(user.error());
  // Anything but an integer asks for the default.
  const auto limit = parse_int(c.query("limit").value_or(""));
  // The range is enforced in latest_awards: a limit of 500 is cut to 50, and 0 or -3 is raised to
  // 1.
  return latest_awards(c.db(), *user, limit.value_or(10));
}

Result<Json> get_category_summary(Call& c) {
  return read_for_caller<category_summary>(c);
}

Result<Json> get_stats(Call& c) {
  return read_for_caller<user_stats>(c);
}

Result<Json> get_onboarding(Call& c) {
  return read_for_caller<onboarding_checklist>(c);
}

}  // namespace kav::gamification::handlers
