/*
 * Supplies the current time and converts time points to and from fixed text forms. Callers take a
 * time from now(), which a test may replace for the whole process, and hand it to a formatter. The
 * formatters share one path through to_tm and strftime and differ in zone and pattern;
 * microseconds are appended separately. Parsing walks the same layout by fixed column positions.
 */
#include "common/clock.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kav {
namespace {

// Guards g_clock. The atomic flag beside it lets now() skip the mutex while no replacement is set.
std::mutex g_clock_mu;
std::function<SysTime()> g_clock;
std::atomic<bool> g_clock_set{false};

std::tm to_tm(SysTime t, bool utc) {
  // Floors instead of truncating, so a time 0.25 s before the epoch falls in second -1, which
  // agrees with the 750000 that micros_of returns for it.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (utc)
    gmtime_r(&secs, &tm);
  else
    localtime_r(&secs, &tm);
  return tm;
}

std::string fmt(SysTime t, bool utc, const char* pattern) {
  std::tm tm = to_tm(t, utc);
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

long micros_of(SysTime t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // The remainder keeps the sign of the count, so times before 1970 need the shift below into
  // 0..999999.
  long r = static_cast<long>(us % 1000000);
  return r < 0 ? r + 1000000 : r;
}

}  // namespace

SysTime now() {
  if (g_clock_set.load(std::memory_order_acquire)) {
    // g_clock is tested again under the lock because it may have been cleared since the flag was
    // read. It also runs with the mutex held, so a replacement clock must not call now() or
    // set_clock_for_tests itself.
    std::lock_guard lk(g_clock_mu);
    if (g_clock) return g_clock();
  }
  return std::chrono::system_clock::now();
}

void set_clock_for_tests(std::function<SysTime()> clock) {
  std::lock_guard lk(g_clock_mu);
  g_clock = std::move(clock);
  g_clock_set.store(static_cast<bool>(g_clock), std::memory_order_release);
}

std::string local_seconds(SysTime t) { return fmt(t, false, "%Y-%m-%d %H:%M:%S"); }
std::string local_minute(SysTime t) { return fmt(t, false, "%Y-%m-%d %H:%M"); }
std::string local_day(SysTime t) { return fmt(t, false, "%Y-%m-%d"); }
std::string utc_seconds_z(SysTime t) { return fmt(t, true, "%Y-%m-%dT%H:%M:%SZ"); }
std::string utc_seconds(SysTime t) { return fmt(t, true, "%Y-%m-%dT%H:%M:%S"); }
std::string utc_seconds_space(SysTime t) { return fmt(t, true, "%Y-%m-%d %H:%M:%S"); }
std::string utc_day(SysTime t) { return fmt(t, true, "%Y-%m-%d"); }

std::string utc_iso_micro(SysTime t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%06ld", micros_of(t));
  return fmt(t, true, "%Y-%m-%dT%H:%M:%S") + buf;
}

std::string local_iso(SysTime t) {
  std::string out = fmt(t, false, "%Y-%m-%dT%H:%M:%S");
  if (const long us = micros_of(t); us != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06ld", us);
    out += buf;
  }
  return out;
}

std::string utc_iso_micro_tz(SysTime t) { return utc_iso_micro(t) + "+00:00"; }

std::optional<SysTime> parse_timestamp(std::string_view text, bool assume_utc) {
  std::string s(text);
  int Y = 0, M = 0, D = 0, h = 0, m = 0, sec = 0;
  int consumed = 0;
  // The consumed count forces full-width fields: "2024-1-05" also scans three numbers but stops at
  // 9 and is rejected.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &Y, &M, &D, &consumed) != 3 || consumed != 10) return std::nullopt;
  size_t pos = 10;
  long micros = 0;
  int offset_minutes = 0;
  bool has_offset = false;
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    ++pos;
    int n = 0;
    if (std::sscanf(s.c_str() + pos, "%2d:%2d%n", &h, &m, &n) != 2 || n != 5) return std::nullopt;
    pos += 5;
    if (pos < s.size() && s[pos] == ':') {
      if (std::sscanf(s.c_str() + pos, ":%2d%n", &sec, &n) != 1 || n != 3) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        // Each digit adds a tenth of the weight before it, so ".5" gives 500000. After six digits
        // the scale is 0 and further ones are read but add nothing.
        long scale = 100000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          micros += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
      }
    }
  }
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      has_offset = true;
    } else if ((s[pos] == '+' || s[pos] == '-') && s.size() - pos == 6 && s[pos + 3] == ':') {
      int oh = 0, om = 0;
      if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
      // "+02:30" gives 150 and "-02:30" gives -150.
      offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
      has_offset = true;
    } else {
      return std::nullopt;
    }
  }
  // Second 60 is let through for leap seconds; the conversion below carries it into the next
  // minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // Lets mktime decide whether daylight saving applies to a local time.
  tm.tm_isdst = -1;
  std::time_t secs;
  if (has_offset || assume_utc) {
    // Subtracting the offset leads back to UTC: 12:00+02:00 becomes 10:00.
    secs = timegm(&tm) - offset_minutes * 60;
  } else {
    secs = mktime(&tm);
  }
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::microseconds(micros);
}

}  // namespace kav
