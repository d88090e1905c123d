#pragma once
// Award notifications: a row per toast the front end shows, dismissed by the
// user or, 20 seconds after it was made, by one timer thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::gamification {

inline constexpr std::chrono::seconds NOTIFICATION_LIFETIME{20};

// UTC "YYYY-MM-DDTHH:MM:SS[.ffffff]Z": the fraction only when it is not zero.
std::string notification_stamp(SysTime t);

// Stores a notification for the user: {"id", "expires_at"}. The badge code is
// not checked against the catalog.
Result<Json> create_notification(Db& db, int64_t user_id, const Json& body, SysTime at);
// Dismisses the user's notification if it is still showing; false otherwise
// (already dismissed, another user's, or no such row).
bool dismiss_notification(Db& db, int64_t user_id, int64_t id, SysTime at);
// The timer's dismissal, for whoever owns it.
bool expire_notification(Db& db, int64_t id, SysTime at);

// Deadlines by notification id, served by one thread. Until start() nothing
// fires; stop() wakes and joins the thread, dropping what is still pending
// (those rows stay undismissed, as after a restart).
class ExpiryTimers {
 public:
  using Clock = std::chrono::steady_clock;
  using Fire = std::function<void(int64_t id)>;
  ~ExpiryTimers() { stop(); }
  void start(Fire fire);
  void stop();
  void schedule(int64_t id, Clock::time_point due);
  // Whether a pending timer was cancelled.
  bool cancel(int64_t id);
  size_t pending() const;

 private:
  void run();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, Clock::time_point> due_;
  Fire fire_;
  std::thread thread_;
  bool stopping_ = false;
};

// The process's timers.
ExpiryTimers& notification_timers();

}  // namespace kav::gamification
