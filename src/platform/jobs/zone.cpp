/*
 * Finds the UTC offset of a named zone at an instant by decoding the binary zone file.
 * TimeZone::load checks the name, looks in a process-wide cache and on a miss hands the file's
 * bytes to TimeZone::parse, which fills the transition tables and, from the text footer, a Rule.
 * Cursor reads that footer, and day_of turns its date rules into calendar days. offset_at answers
 * from the tables up to the last transition and from the Rule after it.
 */
#include "platform/jobs/zone.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/files.hpp"

namespace kav::jobs {

using namespace std::chrono;

namespace {

// A day of the year as a POSIX rule names it, and the local time of day the change happens.
struct DateRule {
  enum Kind { julian_no_leap, zero_based, month_week_day } kind = month_week_day;
  int a = 0, b = 0, c = 0;  // J: day; n: day; M: month, week, weekday
  int64_t time = 7200;
};

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// In the week form, b picks the occurrence of weekday c (0 is Sunday) in month a. M3.2.0 in 2024:
// 1 March is a Friday (5), so the first Sunday is 2 days on, the 3rd, and the second is the 10th.
// The J form never counts 29 February, so from J60 on a leap year adds a day to keep J60 on 1
// March.
sys_days day_of(const DateRule& r, int y) {
  const sys_days jan1 = sys_days(year{y} / January / 1);
  switch (r.kind) {
    case DateRule::julian_no_leap: return jan1 + days(r.a - 1 + ((leap(y) && r.a >= 60) ? 1 : 0));
    case DateRule::zero_based: return jan1 + days(r.a);
    case DateRule::month_week_day: break;
  }
  const sys_days first = sys_days(year{y} / month(r.a) / 1);
  const unsigned wd0 = weekday(first).c_encoding();
  sys_days d = first + days((r.c - static_cast<int>(wd0) + 7) % 7) + days(7 * (r.b - 1));
  // Week 5 means the last such weekday and can overshoot: M10.5.0 in 2024 first gives 3 November,
  // and the loop steps back to 27 October.
  const sys_days next_month = sys_days(year_month_day(first) + months(1));
  while (d >= next_month) d -= days(7);
  return d;
}

// A small reader over the footer text.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Stops after nine digits, so the value still fits once scaled to seconds; digits left over make
  // the caller's next check fail.
  std::optional<int64_t> number() {
    size_t start = i;
    int64_t v = 0;
    while (!done() && std::isdigit(static_cast<unsigned char>(s[i])) && i - start < 9) v = v * 10 + (s[i++] - '0');
    if (i == start) return std::nullopt;
    return v;
  }
  // [+-]h[:mm[:ss]] in seconds.
  std::optional<int64_t> clock() {
    int64_t sign = 1;
    if (eat('-'))
      sign = -1;
    else
      eat('+');
    auto h = number();
    if (!h) return std::nullopt;
    int64_t v = *h * 3600;
    if (eat(':')) {
      auto m = number();
      if (!m) return std::nullopt;
      v += *m * 60;
      if (eat(':')) {
        auto sec = number();
        if (!sec) return std::nullopt;
        v += *sec;
      }
    }
    // The sign covers the whole value: -3:30 gives -12600.
    return sign * v;
  }
  // Skips an abbreviation without keeping it: bracketed text such as <+0330>, or at least three
  // letters.
  bool name() {
    if (eat('<')) {
      const size_t close = s.find('>', i);
      if (close == std::string_view::npos) return false;
      i = close + 1;
      return true;
    }
    const size_t start = i;
    while (!done() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
    return i - start >= 3;
  }
  std::optional<DateRule> date_rule() {
    DateRule r;
    if (eat('J')) {
      auto n = number();
      if (!n || *n < 1 || *n > 365) return std::nullopt;
      r = {DateRule::julian_no_leap, static_cast<int>(*n)};
    } else if (eat('M')) {
      auto m = number();
      if (!m || !eat('.')) return std::nullopt;
      auto w = number();
      if (!w || !eat('.')) return std::nullopt;
      auto d = number();
      if (!d || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *d > 6) return std::nullopt;
      r = {DateRule::month_week_day, static_cast<int>(*m), static_cast<int>(*w), static_cast<int>(*d)};
    } else {
      auto n = number();
      if (!n || *n > 365) return std::nullopt;
      r = {DateRule::zero_based, static_cast<int>(*n)};
    }
    // Without a slash the change time stays at 7200, which is 02:00 local.
    if (eat('/')) {
      auto t = clock();
      if (!t) return std::nullopt;
      r.time = *t;
    }
    return r;
  }
};

uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}
int64_t be64(std::string_view b, size_t at) {
  return int64_t((uint64_t(be32(b, at)) << 32) | be32(b, at + 4));
}

struct Counts {
  uint32_t isut, isstd, leap, time, type, chars;
};
std::optional<Counts> header(std::string_view b, size_t at) {
  if (b.size() < at + 44 || b.substr(at, 4) != "TZif") return std::nullopt;
  return Counts{be32(b, at + 20), be32(b, at + 24), be32(b, at + 28),
                be32(b, at + 32), be32(b, at + 36), be32(b, at + 40)};
}
// Length of the data that follows a header. With 8-byte times, two transitions, two types and 8
// abbreviation bytes take 16 + 2 + 12 + 8 = 38 bytes.
size_t block_size(const Counts& c, size_t time_size) {
  return size_t(c.time) * time_size + c.time + size_t(c.type) * 6 + c.chars + size_t(c.leap) * (time_size + 4) +
         c.isstd + c.isut;
}

// The name is joined to the zone folder, and a leading slash would replace that folder instead of
// extending it.
bool safe_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.find("..") != std::string_view::npos)
    return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '/' || c == '_' || c == '-' || c == '+'; });
}

}  // namespace

struct TimeZone::Rule {
  int64_t std_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  int64_t dst_offset = 0;
  DateRule start, end;

  // "CET-1CEST,M3.5.0,M10.5.0/3" gives std_offset 3600, dst_offset 7200 (an hour more, as none is
  // written), a start at 02:00 and an end at 03:00. Trailing text makes the whole rule invalid.
  static std::optional<Rule> parse(std::string_view text) {
    Cursor c{text};
    Rule r;
    if (!c.name()) return std::nullopt;
    auto off = c.clock();
    if (!off) return std::nullopt;
    r.std_offset = -*off;  // POSIX counts west as positive
    if (c.done()) return r;
    if (!c.name()) return std::nullopt;
    r.has_dst = true;
    r.dst_offset = r.std_offset + 3600;
    if (!c.done() && c.peek() != ',') {
      auto dst = c.clock();
      if (!dst) return std::nullopt;
      r.dst_offset = -*dst;
    }
    if (c.done()) {
      r.start = {DateRule::month_week_day, 3, 2, 0};
      r.end = {DateRule::month_week_day, 11, 1, 0};
      return r;
    }
    if (!c.eat(',')) return std::nullopt;
    auto start = c.date_rule();
    if (!start || !c.eat(',')) return std::nullopt;
    auto end = c.date_rule();
    if (!end || !c.done()) return std::nullopt;
    r.start = *start;
    r.end = *end;
    return r;
  }

  int64_t offset_at(int64_t t) const {
    if (!has_dst) return std_offset;
    const int y = static_cast<int>(year_month_day(floor<days>(sys_seconds(seconds(t + std_offset)))).year());
    // The change into summer time is given in standard time, the change back in summer time.
    const int64_t begins = (day_of(start, y).time_since_epoch().count() * 86400) + start.time - std_offset;
    const int64_t ends = (day_of(end, y).time_since_epoch().count() * 86400) + end.time - dst_offset;
    // South of the equator summer spans New Year, so begins is later than ends and summer is
    // whatever lies outside the stretch from ends to begins.
    const bool summer = begins < ends ? (t >= begins && t < ends) : !(t >= ends && t < begins);
    return summer ? dst_offset : std_offset;
  }
};

std::optional<TimeZone> TimeZone::parse(std::string_view b) {
  auto v1 = header(b, 0);
  if (!v1) return std::nullopt;
  const bool v2 = b[4] >= '2';
  size_t at = 44;
  Counts c = *v1;
  size_t time_size = 4;
  // From version 2 on, the 4-byte block is skipped and the second block, with 8-byte times, is
  // used instead.
  if (v2) {
    at = 44 + block_size(*v1, 4);
    auto second = header(b, at);
    if (!second) return std::nullopt;
    c = *second;
    at += 44;
    time_size = 8;
  }
  // This one size check covers every table read below, and at least one type must exist because
  // offset_at falls back on type_offsets_.front().
  if (c.type == 0 || b.size() < at + block_size(c, time_size)) return std::nullopt;
  TimeZone z;
  for (uint32_t i = 0; i < c.time; ++i)
    z.transitions_.push_back(time_size == 8 ? be64(b, at + i * 8) : int64_t(int32_t(be32(b, at + i * 4))));
  at += size_t(c.time) * time_size;
  for (uint32_t i = 0; i < c.time; ++i) {
    const uint8_t type = uint8_t(b[at + i]);
    if (type >= c.type) return std::nullopt;
    z.transition_types_.push_back(type);
  }
  at += c.time;
  for (uint32_t i = 0; i < c.type; ++i) z.type_offsets_.push_back(int32_t(be32(b, at + i * 6)));
  at += size_t(c.type) * 6 + c.chars + size_t(c.leap) * (time_size + 4) + c.isstd + c.isut;
  if (v2 && at < b.size() && b[at] == '\n') {
    const size_t close = b.find('\n', at + 1);
    // An empty footer leaves rule_ null, and the last transition's offset then holds for good; a
    // malformed one rejects the file.
    if (close != std::string_view::npos && close > at + 1) {
      auto rule = Rule::parse(b.substr(at + 1, close - at - 1));
      if (!rule) return std::nullopt;
      z.rule_ = std::make_shared<const Rule>(*rule);
    }
  }
  return z;
}

int64_t TimeZone::offset_at(sys_seconds utc) const {
  const int64_t t = utc.time_since_epoch().count();
  if (transitions_.empty()) return rule_ ? rule_->offset_at(t) : type_offsets_.front();
  if (t < transitions_.front()) return type_offsets_.front();
  // Picks the last transition at or before t. With transitions at 100 and 200, t = 100 gives index
  // 0 and t = 250 gives index 1, the last, where the footer rule takes over if there is one.
  const size_t i = std::upper_bound(transitions_.begin(), transitions_.end(), t) - transitions_.begin() - 1;
  if (i + 1 == transitions_.size() && rule_) return rule_->offset_at(t);
  return type_offsets_[transition_types_[i]];
}

std::shared_ptr<const TimeZone> TimeZone::load(std::string_view name) {
  if (!safe_zone_name(name)) return nullptr;
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const TimeZone>, std::less<>> cache;
  // The lock is held through the file read, so two threads never load the same zone twice.
  // Failures are not cached and are tried again on the next call, while a loaded zone stays as
  // first read.
  std::lock_guard lk(mu);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  const char* dir = std::getenv("TZDIR");
  const std::filesystem::path root = dir && *dir ? dir : "/usr/share/zoneinfo";
  std::error_code ec;
  const auto file = root / std::string(name);
  if (!std::filesystem::is_regular_file(file, ec)) return nullptr;
  auto bytes = read_file(file);
  if (!bytes) return nullptr;
  auto zone = parse(*bytes);
  if (!zone) return nullptr;
  auto shared = std::make_shared<const TimeZone>(std::move(*zone));
  cache.emplace(std::string(name), shared);
  return shared;
}

bool is_time_zone_name(std::string_view name) {
  return TimeZone::load(name) != nullptr;
}

sys_days local_date(const TimeZone& zone, sys_seconds utc) {
  // The offset goes in before rounding down to a day: 23:30 UTC at +3600 is 00:30, so the date is
  // the next day.
  return floor<days>(utc + seconds(zone.offset_at(utc)));
}

}  // namespace kav::jobs
