#pragma once
// When a scheduled job is due. The schedule is read at day granularity: a
// job is due on a calendar date (in its own time zone) or not; the minute and
// hour of a cron expression matter only to the operating system's timers.
#include <bitset>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kav::jobs {

using Date = std::chrono::sys_days;

std::string date_text(Date d);                     // YYYY-MM-DD
std::optional<Date> parse_date(std::string_view);  // exactly YYYY-MM-DD, a real date

// One field of a cron expression. `any` is the lone "*"; otherwise the field
// is restricted to `values` (those outside the field's range are dropped:
// they never match).
template <size_t N>
struct CronField {
  bool any = true;
  std::bitset<N> values;
};

struct CronSpec {
  CronField<60> minute;
  CronField<24> hour;
  CronField<32> day_of_month;  // 1-31
  CronField<13> month;         // 1-12
  CronField<7> day_of_week;    // 0 = Sunday
  bool time_ok = true;         // minute and hour parsed (they never decide a date)
};

// Five whitespace-separated fields; the reason when malformed.
std::expected<CronSpec, std::string> parse_cron(std::string_view expression);
bool cron_matches(const CronSpec& spec, Date d);

// run_days as weekday numbers (Monday = 0; blank items ignored), or nullopt
// when an item is not a whole number.
std::optional<std::vector<int64_t>> parse_run_days(std::string_view text);

// The job's "today": now, in the job's zone (UTC when it is empty or unknown,
// the latter logged).
Date job_today(const Json& job, std::chrono::sys_seconds now);
// The schedule rule of one job (frequency, active flag, run days or cron
// expression), read once. A malformed cron expression is logged when the rule
// is read and never matches.
class DueRule {
 public:
  explicit DueRule(const Json& job);
  bool due(Date d) const;

 private:
  enum class Kind { never, daily, weekly, monthly, cron } kind_ = Kind::never;
  std::vector<int64_t> weekdays_;  // Monday = 0
  CronSpec cron_;
};

bool is_due(const Json& job, Date d);
// The first date on or after `from`, up to `horizon` days on, when the job is due.
std::optional<Date> next_due_date(const Json& job, Date from, int horizon = 3660);

// Skill names become argv members, unit names and lock files: letters,
// digits, '_' and '-' only.
bool valid_skill_name(std::string_view name);
std::string invalid_skill_name_message(std::string_view name);

}  // namespace kav::jobs
