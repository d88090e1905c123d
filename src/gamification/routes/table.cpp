// The Gamification route table. Badges are the caller's own: no project, no
// tenant. Events and the catalog take any valid credential; the other
// routes need at least `viewer`.
#include "common/log.hpp"
#include "gamification/catalog.hpp"
#include "gamification/db/badges_db.hpp"
#include "gamification/notifications.hpp"
#include "gamification/routes/handlers.hpp"
#include "gamification/service.hpp"

namespace kav::gamification {
namespace {

using namespace handlers;
using http::MinRole;
using http::Route;

// The array has static storage, so the span from routes() stays valid. The `{id}` in the dismiss
// path is the name post_dismiss_notification reads with c.param("id"), so the two must change
// together.
constexpr Route ROUTES[] = {
    Route{"POST", "/api/badges/events", post_event}.needs(MinRole::authenticated),
    Route{"GET", "/api/badges", get_badges}.needs(MinRole::authenticated),
    Route{"GET", "/api/badges/latest-awards", get_latest_awards}.needs(MinRole::viewer),
    Route{"GET", "/api/badges/category-summary", get_category_summary}.needs(MinRole::viewer),
    Route{"GET", "/api/badges/stats", get_stats}.needs(MinRole::viewer),
    Route{"GET", "/api/onboarding", get_onboarding}.needs(MinRole::viewer),
    Route{"POST", "/api/badges/notifications", post_notification}.needs(MinRole::viewer).answers(201),
    Route{"POST", "/api/badges/notifications/{id}/dismiss", post_dismiss_notification}.needs(MinRole::viewer),
};

// Without its catalog the service would count events and award nothing.
void seed_catalog_at_start(http::Service& service) {
  auto db = service.open_db();
  // A start that adds no badges logs nothing.
  if (const int added = seed_badge_catalog(*db))
    log_info("gamification", "badge catalog: " + std::to_string(added) + " badge(s) added");
}

void start_notification_timers(http::Service& service) {
  // The path is captured by value because the action runs later on the timer thread, long after
  // this function has returned.
  notification_timers().start([path = service.db_path()](int64_t id) {
    auto db = PooledDb::acquire(badges_schema(), path);
    // The result is ignored: false only means that no undismissed row was left, for example
    // because the user was quicker.
    expire_notification(*db, id, now());
  });
}

}  // namespace

std::span<const http::Route> routes() {
  return ROUTES;
}

http::ServiceConfig service_config() {
  auto c = http::ServiceConfig::of("gamification");
  c.default_host = "";
  c.db = &badges_schema();
  c.cors = http::Cors{"*", "GET,POST,OPTIONS", "Content-Type", true};
  c.startup_line = [](const http::StartInfo& s) {
    return "Gamification service listening on " + s.host + ":" + std::to_string(s.port);
  };
  c.log_startup = true;
  c.on_start = seed_catalog_at_start;
  // Deadlines scheduled before this hook runs are kept in the map, and overdue ones fire as soon
  // as the thread starts.
  c.on_listening = start_notification_timers;
  // stop() joins the thread, so an expiry already under way finishes before this returns.
  c.on_stop = [](http::Service&) { notification_timers().stop(); };
  return c;
}

}  // namespace kav::gamification
