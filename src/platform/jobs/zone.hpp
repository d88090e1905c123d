#pragma once
// IANA time zones read from the system's zone files (TZif, with the POSIX
// rule that carries a zone past its last listed transition). The scheduler
// needs a job's calendar date in its own zone, in the services and in the
// statically linked `kav` alike, so this reads the files itself.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kav::jobs {

class TimeZone {
 public:
  // The zone of that name (a file under TZDIR, else /usr/share/zoneinfo), or
  // nullopt for a name that is not a zone. Loaded zones are kept.
  static std::shared_ptr<const TimeZone> load(std::string_view name);
  // Parses a zone file's bytes; nullopt when they are not one.
  static std::optional<TimeZone> parse(std::string_view bytes);

  // Seconds east of UTC in force at that instant.
  int64_t offset_at(std::chrono::sys_seconds utc) const;

 private:
  struct Rule;  // the POSIX footer
  std::vector<int64_t> transitions_;
  std::vector<uint8_t> transition_types_;
  std::vector<int32_t> type_offsets_;
  std::shared_ptr<const Rule> rule_;
};

// Whether the name is a zone this machine knows ("UTC", "Europe/Berlin").
bool is_time_zone_name(std::string_view name);

// The local calendar date, in that zone, of an instant.
std::chrono::sys_days local_date(const TimeZone& zone, std::chrono::sys_seconds utc);

}  // namespace kav::jobs
