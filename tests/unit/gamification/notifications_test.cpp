// Award notifications: rows, the dismissals by hand and by timer, and the timer thread.
#include "gamification/notifications.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "gamification/db/badges_db.hpp"
#include "support/support.hpp"

namespace kav::gamification {
namespace {

using namespace std::chrono_literals;

// Checks the life of an award notification, from its stored row to its dismissal, and the thread
// that runs expiry callbacks. The row tests pass every time in as an argument, so twenty seconds
// go by without waiting. The timer test uses the real clock and a callback in place of the
// database.
TEST(Notifications, StampsShowAFractionOnlyWhenThereIsOne) {
  const SysTime whole = *parse_timestamp("2026-03-01T10:00:00Z");
  EXPECT_EQ(notification_stamp(whole), "2026-03-01T10:00:00Z");
  // A fraction is written with six digits, so 250 ms becomes .250000.
  EXPECT_EQ(notification_stamp(whole + 250ms), "2026-03-01T10:00:00.250000Z");
}

TEST(Notifications, LiveTwentySecondsAndAreDismissedOnceByTheirOwner) {
  test::TempDir tmp;
  auto db = get_badges_connection(tmp / "badges.db");
  const SysTime at = *parse_timestamp("2026-03-01T10:00:00.5Z");
  auto made = create_notification(*db, 7, Json{{"badge_code", "lc-i-can-read"}}, at);
  ASSERT_TRUE(made);
  // 0.5 + 20 = 20.5 seconds: the fraction carries over into the expiry.
  EXPECT_EQ((*made)["expires_at"], "2026-03-01T10:00:20.500000Z");
  const int64_t id = (*made)["id"].get<int64_t>();
  EXPECT_EQ(query_row(*db, "SELECT user_id, badge_code, created_at, dismissed_at FROM badge_notifications"),
            (Json{{"user_id", 7},
                  {"badge_code", "lc-i-can-read"},
                  {"created_at", "2026-03-01T10:00:00.500000Z"},
                  {"dismissed_at", nullptr}}));

  EXPECT_FALSE(dismiss_notification(*db, 8, id, at));  // another user's
  EXPECT_TRUE(dismiss_notification(*db, 7, id, at + 1s));
  EXPECT_FALSE(dismiss_notification(*db, 7, id, at + 2s));
  // The timer may come after a dismissal by hand. It then changes nothing, and the first dismissal
  // time stays.
  EXPECT_FALSE(expire_notification(*db, id, at + 20s));
  EXPECT_EQ(query_value(*db, "SELECT dismissed_at FROM badge_notifications"), "2026-03-01T10:00:01.500000Z");

  for (const Json& body : {Json::object(), Json{{"badge_code", ""}}, Json{{"badge_code", 5}}}) {
    auto bad = create_notification(*db, 7, body, at);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().body["error"], "\"badge_code\" is required and must be a non-empty string");
  }
}

TEST(ExpiryTimers, FiresWhatIsDueSkipsWhatWasCancelledAndStopsWithTimersPending) {
  ExpiryTimers timers;
  // Guards fired, which the timer thread fills and the test reads.
  std::mutex mu;
  std::vector<int64_t> fired;
  const auto soon = ExpiryTimers::Clock::now();
  // Timers set before start are kept until the thread runs.
  timers.schedule(1, soon);
  timers.schedule(2, soon);
  timers.schedule(3, soon + 1h);
  EXPECT_TRUE(timers.cancel(2));
  EXPECT_FALSE(timers.cancel(2));
  timers.start([&](int64_t id) {
    std::lock_guard lk(mu);
    fired.push_back(id);
    // That timer 4 still fires shows the exception did not end the thread.
    if (id == 1) throw std::runtime_error("database is locked");  // logged; the thread carries on
  });
  timers.schedule(4, ExpiryTimers::Clock::now() + 10ms);
  // Waits at most 500 × 10 ms, about five seconds, until just timer 3 is left.
  for (int i = 0; i < 500 && timers.pending() > 1; ++i) std::this_thread::sleep_for(10ms);
  timers.stop();  // returns although timer 3 is an hour away
  // Taken after stop, so a callback still running can get the mutex and finish.
  std::lock_guard lk(mu);
  EXPECT_EQ(fired, (std::vector<int64_t>{1, 4}));
  // Timer 3 was dropped by stop without firing.
  EXPECT_EQ(timers.pending(), 0u);
}

}  // namespace
}  // namespace kav::gamification
