/*
 * Stores badge notifications as rows and closes them when the user dismisses them or their
 * deadline passes. The row functions each run in their own write transaction and share the
 * `dismissed_at IS NULL` test, so whichever dismissal commits first wins and the later one reports
 * false. ExpiryTimers keeps deadlines in memory only: requests add and remove them under one
 * mutex, and its thread takes out the due ones and runs the action given to start().
 */
#include "gamification/notifications.hpp"

#include <algorithm>
#include <cstdio>

#include "common/text.hpp"

namespace kav::gamification {

std::string notification_stamp(SysTime t) {
  std::string text = utc_iso_micro(t);
  // The seven characters are the point and six digits: 12:00:05.000000 becomes 12:00:05Z, while
  // 12:00:05.250000 keeps its fraction.
  if (text.ends_with(".000000")) text.resize(text.size() - 7);
  return text + "Z";
}

Result<Json> create_notification(Db& db, int64_t user_id, const Json& body, SysTime at) {
  const auto it = body.find("badge_code");
  if (it == body.end() || !it->is_string() || strip(it->get<std::string>()).empty())
    return fail(400, "\"badge_code\" is required and must be a non-empty string");
  const std::string expires_at = notification_stamp(at + NOTIFICATION_LIFETIME);
  WriteTx tx(db);
  exec_sql(db, "INSERT INTO badge_notifications (user_id, badge_code, created_at, expires_at) VALUES (?, ?, ?, ?)",
           {user_id, it->get<std::string>(), notification_stamp(at), expires_at});
  const int64_t id = last_insert_id(db);
  tx.commit();
  return Json{{"id", id}, {"expires_at", expires_at}};
}

bool dismiss_notification(Db& db, int64_t user_id, int64_t id, SysTime at) {
  WriteTx tx(db);
  const int changed = exec_sql(
      db, "UPDATE badge_notifications SET dismissed_at = ? WHERE id = ? AND user_id = ? AND dismissed_at IS NULL",
      {notification_stamp(at), id, user_id});
  tx.commit();
  return changed == 1;
}

bool expire_notification(Db& db, int64_t id, SysTime at) {
  WriteTx tx(db);
  const int changed =
      exec_sql(db, "UPDATE badge_notifications SET dismissed_at = ? WHERE id = ? AND dismissed_at IS NULL",
               {notification_stamp(at), id});
  tx.commit();
  return changed == 1;
}

void ExpiryTimers::start(Fire fire) {
  std::lock_guard lk(mu_);
  // While a thread is running, a second start() changes nothing and the first action stays.
  if (thread_.joinable()) return;
  fire_ = std::move(fire);
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void ExpiryTimers::stop() {
  {
    // The lock must be released before the join, because run() needs it to see `stopping_` and
    // leave.
    std::lock_guard lk(mu_);
    stopping_ = true;
    due_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ExpiryTimers::schedule(int64_t id, Clock::time_point due) {
  {
    std::lock_guard lk(mu_);
    due_[id] = due;
  }
  // The new deadline may be earlier than the one the thread is sleeping towards.
  cv_.notify_all();
}

bool ExpiryTimers::cancel(int64_t id) {
  std::lock_guard lk(mu_);
  return due_.erase(id) == 1;
}

size_t ExpiryTimers::pending() const {
  std::lock_guard lk(mu_);
  return due_.size();
}

void ExpiryTimers::run() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    const auto next = std::ranges::min_element(due_, {}, [](const auto& entry) { return entry.second; });
    if (next->second > Clock::now()) {
      cv_.wait_until(lk, next->second);
      continue;
    }
    const int64_t id = next->first;
    // Taken out before the action runs, so cancel() returns false from here on and a failed expiry
    // is not tried again.
    due_.erase(next);
    // The action writes the database: never under the lock that requests take.
    lk.unlock();
    // An exception leaving the thread function would end the whole process.
    try {
      fire_(id);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[badges] notification %lld expiry failed: %s\n", static_cast<long long>(id), e.what());
    }
    lk.lock();
  }
}

ExpiryTimers& notification_timers() {
  static ExpiryTimers timers;
  return timers;
}

}  // namespace kav::gamification
