#pragma once
// Time stamps in the text forms our tables store. Each table keeps one form:
//   local seconds   "YYYY-MM-DD HH:MM:SS"
//   local minute    "YYYY-MM-DD HH:MM"
//   local day       "YYYY-MM-DD"
//   UTC seconds     "YYYY-MM-DDTHH:MM:SSZ" (or "YYYY-MM-DD HH:MM:SS")
//   UTC ISO-8601    "YYYY-MM-DDTHH:MM:SS.ffffff" (optionally with "+00:00")
// The clock can be replaced in tests.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kav {

using SysTime = std::chrono::system_clock::time_point;

SysTime now();
// Replaces the clock for the whole process; pass nullptr to restore the system clock.
void set_clock_for_tests(std::function<SysTime()> clock);

std::string local_seconds(SysTime t);      // YYYY-MM-DD HH:MM:SS
std::string local_minute(SysTime t);       // YYYY-MM-DD HH:MM
std::string local_day(SysTime t);          // YYYY-MM-DD
std::string utc_seconds_z(SysTime t);      // YYYY-MM-DDTHH:MM:SSZ
std::string utc_seconds(SysTime t);        // YYYY-MM-DDTHH:MM:SS (UTC, no zone suffix)
std::string utc_seconds_space(SysTime t);  // YYYY-MM-DD HH:MM:SS in UTC
std::string utc_iso_micro(SysTime t);      // YYYY-MM-DDTHH:MM:SS.ffffff
std::string utc_iso_micro_tz(SysTime t);   // YYYY-MM-DDTHH:MM:SS.ffffff+00:00
std::string utc_day(SysTime t);            // YYYY-MM-DD in UTC
std::string local_iso(SysTime t);          // YYYY-MM-DDTHH:MM:SS, with .ffffff when not a whole second

inline std::string now_local_seconds() { return local_seconds(now()); }
inline std::string now_utc_z() { return utc_seconds_z(now()); }
inline std::string now_utc_iso() { return utc_iso_micro(now()); }

// Parses "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.f]]" or the "T" form, with an
// optional "Z" or "+HH:MM" offset. Without an offset the text is read as UTC
// when assume_utc, else as local time.
std::optional<SysTime> parse_timestamp(std::string_view text, bool assume_utc = true);

}  // namespace kav
