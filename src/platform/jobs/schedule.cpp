/*
 * Decides on which calendar dates a job is due. The schedule text is parsed once, when a DueRule
 * is built, into a kind plus either weekday numbers or a CronSpec, and due then answers for one
 * date at a time without reading the record again. is_due and next_due_date ask that rule, while
 * job_today supplies the current date in the job's own zone. Unreadable schedule text ends in a
 * rule that never matches or in a default.
 */
#include "platform/jobs/schedule.hpp"

#include <algorithm>
#include <cstdio>

#include "common/log.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "platform/jobs/zone.hpp"

namespace kav::jobs {

using namespace std::chrono;

namespace {

constexpr std::string_view LOGGER = "scheduler";

// A whole number, as the cron rule reads one: optional sign, digits.
std::optional<int64_t> cron_int(std::string_view s) {
  // Eighteen characters keep the value below 10^18, so v can't overflow an int64_t.
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (size_t j = i; j < s.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) return std::nullopt;
    v = v * 10 + (s[j] - '0');
  }
  return s[0] == '-' ? -v : v;
}

template <size_t N>
std::optional<std::string> read_field(std::string_view text, int lo, int hi, CronField<N>& out) {
  if (text == "*") return std::nullopt;
  out.any = false;
  for (const auto& item : split(text, ',')) {
    std::string_view base = item;
    int64_t step = 1;
    if (const auto slash = base.find('/'); slash != std::string_view::npos) {
      auto s = cron_int(base.substr(slash + 1));
      if (!s) return "invalid step in '" + item + "'";
      // A zero step would divide by zero in the alignment below.
      if (*s == 0) return "step of zero in '" + item + "'";
      step = *s < 0 ? -*s : *s;
      base = base.substr(0, slash);
    }
    // The dash is searched from the second character, so a leading minus stays a sign: "-5-10"
    // runs from -5 to 10.
    int64_t first, last;
    if (base == "*") {
      first = lo;
      last = hi;
    } else if (const auto dash = base.find('-', 1); dash != std::string_view::npos) {
      auto a = cron_int(base.substr(0, dash));
      auto b = cron_int(base.substr(dash + 1));
      if (!a || !b) return "invalid range '" + std::string(base) + "'";
      first = *a;
      last = *b;
    } else {
      auto n = cron_int(base);
      if (!n) return "invalid value '" + std::string(base) + "'";
      first = last = *n;  // "n/step" is n alone
    }
    if (first > last) continue;  // an empty range selects nothing
    int64_t v = first;
    // Moves up into the field's range in whole steps, so the sequence still counts from the
    // written start: "0-10/3" as day of month goes from 0 to 3 and selects 3, 6 and 9. The bound
    // of hi in the loop keeps the index inside the bitset.
    if (v < lo) v += ((lo - v + step - 1) / step) * step;
    for (; v <= last && v <= hi; v += step) out.values.set(static_cast<size_t>(v));
  }
  return std::nullopt;
}

// Monday = 0 ... Sunday = 6, as run_days counts.
int monday_based(Date d) {
  // c_encoding has Sunday as 0, which becomes 6; Monday goes from 1 to 0.
  return static_cast<int>((weekday(d).c_encoding() + 6) % 7);
}

}  // namespace

// Numbers outside 0-6 are kept and equal no weekday. Text with only blank items gives an empty
// list, not nullopt.
std::optional<std::vector<int64_t>> parse_run_days(std::string_view text) {
  std::vector<int64_t> out;
  for (const auto& item : split(text, ',')) {
    const std::string t = strip(item);
    if (t.empty()) continue;
    auto n = cron_int(t);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

namespace {

std::string text_of(const Json& job, const char* key) {
  auto it = job.find(key);
  return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string date_text(Date d) {
  const year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::optional<Date> parse_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = cron_int(s.substr(0, 4));
  auto m = cron_int(s.substr(5, 2));
  auto d = cron_int(s.substr(8, 2));
  // cron_int accepts a sign, so negative parts are refused before the casts to unsigned.
  if (!y || !m || !d || *y < 0 || *m < 0 || *d < 0) return std::nullopt;
  const year_month_day ymd{year(static_cast<int>(*y)), month(static_cast<unsigned>(*m)),
                           day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

std::expected<CronSpec, std::string> parse_cron(std::string_view expression) {
  const auto fields = split_whitespace(expression);
  if (fields.size() != 5) return std::unexpected("expected 5 fields, got " + std::to_string(fields.size()));
  CronSpec spec;
  if (auto why = read_field(fields[2], 1, 31, spec.day_of_month)) return std::unexpected(*why);
  if (auto why = read_field(fields[3], 1, 12, spec.month)) return std::unexpected(*why);
  if (auto why = read_field(fields[4], 0, 6, spec.day_of_week)) return std::unexpected(*why);
  // A bad time can't change a date, so it only clears time_ok. Reading stops at the first bad
  // field: use minute and hour only while time_ok is true.
  spec.time_ok = !read_field(fields[0], 0, 59, spec.minute) && !read_field(fields[1], 0, 23, spec.hour);
  return spec;
}

bool cron_matches(const CronSpec& spec, Date d) {
  const year_month_day ymd(d);
  if (!spec.month.any && !spec.month.values.test(static_cast<unsigned>(ymd.month()))) return false;
  const bool dom = spec.day_of_month.values.test(static_cast<unsigned>(ymd.day()));
  const bool dow = spec.day_of_week.values.test(weekday(d).c_encoding());
  // Restricted in both fields, a day needs to match only one: "0 0 1 * 1" is due on the 1st and on
  // every Monday. A field left as "*" has no bits set, so its own test is false and must not
  // decide.
  if (!spec.day_of_month.any && !spec.day_of_week.any) return dom || dow;
  if (!spec.day_of_month.any) return dom;
  if (!spec.day_of_week.any) return dow;
  return true;
}

Date job_today(const Json& job, sys_seconds now) {
  std::string zone = text_of(job, "timezone");
  if (zone.empty()) zone = "UTC";
  auto tz = TimeZone::load(zone);
  if (!tz) {
    log_warning(LOGGER, "Unknown timezone " + py_repr(Json(zone)) + " for job " + text_of(job, "skill_name") +
                            " -- falling back to UTC");
    return floor<days>(now);
  }
  return local_date(*tz, now);
}

DueRule::DueRule(const Json& job) {
  const std::string frequency = ascii_lower(text_of(job, "frequency"));
  // An early return leaves kind_ at never. A record without an active flag counts as active.
  if (frequency.empty() || job.value("active", Json(1)) == 0) return;
  if (frequency == "daily") {
    kind_ = Kind::daily;
  } else if (frequency == "weekly") {
    kind_ = Kind::weekly;
    const std::string days_text = text_of(job, "run_days");
    auto days = days_text.empty() ? std::nullopt : parse_run_days(days_text);
    // Missing or unreadable run_days mean Monday. on_calendar_lines has the same default, and the
    // two must agree or the timer fires on days that aren't due.
    weekdays_ = days ? *days : std::vector<int64_t>{0};
  } else if (frequency == "monthly") {
    kind_ = Kind::monthly;
  } else if (frequency == "cron") {
    const std::string expression = text_of(job, "cron_expression");
    if (expression.empty()) return;
    auto spec = parse_cron(expression);
    if (!spec) {
      const std::string shown = py_repr(Json(expression));
      log_warning(LOGGER, spec.error().starts_with("expected 5 fields")
                              ? "Malformed cron expression " + shown + " -- " + spec.error()
                              : "Malformed cron expression " + shown + ": " + spec.error());
      return;
    }
    kind_ = Kind::cron;
    cron_ = *spec;
  }
}

bool DueRule::due(Date d) const {
  switch (kind_) {
    case Kind::never: return false;
    case Kind::daily: return true;
    case Kind::weekly: return std::find(weekdays_.begin(), weekdays_.end(), monday_based(d)) != weekdays_.end();
    case Kind::monthly: return year_month_day(d).day() == day(1);
    case Kind::cron: return cron_matches(cron_, d);
  }
  return false;
}

bool is_due(const Json& job, Date d) {
  return DueRule(job).due(d);
}

std::optional<Date> next_due_date(const Json& job, Date from, int horizon) {
  // Built once for the whole search, so a malformed cron expression is logged once, not for each
  // date tried. A horizon of 0 tests only the date given.
  const DueRule rule(job);
  for (int i = 0; i <= horizon; ++i)
    if (rule.due(from + days(i))) return from + days(i);
  return std::nullopt;
}

bool valid_skill_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

std::string invalid_skill_name_message(std::string_view name) {
  return "Invalid skill_name '" + std::string(name) +
         "': must contain only alphanumerics, hyphens, and underscores to prevent path traversal in OS-level "
         "registrations.";
}

}  // namespace kav::jobs
