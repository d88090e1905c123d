/*
 * Turns a job's schedule into a systemd user timer and the service it starts, and has systemctl
 * load, enable or remove them. Registration builds the complete text of both units before it
 * touches the disk, so a refused name, schedule or argument leaves nothing behind; then it writes
 * the files, reloads systemd and enables the timer. Removal runs the other way: disable, delete,
 * reload. The unit folder is the only record of what is registered, and failures come back as
 * text, with nullopt for success.
 */
#include "platform/jobs/triggers.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "platform/jobs/schedule.hpp"
#include "platform/jobs/zone.hpp"
#include "runtime/paths.hpp"

namespace kav::jobs {
namespace {

constexpr std::string_view LOGGER = "scheduler";
constexpr const char* SYSTEMD_DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};  // cron's 0-6
constexpr const char* MONDAY_FIRST[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};  // run_days' 0-6

std::string text_of(const Json& job, const char* key) {
  auto it = job.find(key);
  return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string two_digits(size_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02zu", v);
  return buf;
}

// "*" for the whole range, else the listed values; nullopt when a
// restricted field selects nothing in range (then nothing ever fires).
template <size_t N>
std::optional<std::string> calendar_field(const CronField<N>& f, size_t lo, size_t hi) {
  if (f.any) return "*";
  std::vector<std::string> values;
  for (size_t v = lo; v <= hi; ++v)
    if (f.values.test(v)) values.push_back(two_digits(v));
  if (values.empty()) return std::nullopt;
  if (values.size() == hi - lo + 1) return "*";
  return join(values, ",");
}

// "HH:MM" from scheduled_time, 02:00 when it is empty or not a time of day.
std::pair<std::string, std::string> time_of_day(const Json& job) {
  const std::string t = strip(text_of(job, "scheduled_time"));
  const auto colon = t.find(':');
  // One or two hour digits but exactly two minute digits: "7:30" gives 07 and 30, while "7:5"
  // falls through to 02:00. The digit checks run before stoi, which throws on text without a
  // number.
  if (colon != std::string::npos && colon >= 1 && colon <= 2 && t.size() == colon + 3) {
    const std::string h = t.substr(0, colon), m = t.substr(colon + 1);
    if (std::all_of(h.begin(), h.end(), ::isdigit) && std::all_of(m.begin(), m.end(), ::isdigit) && std::stoi(h) < 24 &&
        std::stoi(m) < 60)
      return {two_digits(std::stoul(h)), m};
  }
  if (!t.empty())
    log_warning(LOGGER, "scheduled_time " + py_repr(Json(t)) + " of job " + text_of(job, "skill_name") +
                            " is not HH:MM -- using 02:00");
  return {"02", "00"};
}

// Falls back to UTC as job_today does, so that the timer and the due rule count days in the same
// zone.
std::string zone_of(const Json& job) {
  const std::string zone = text_of(job, "timezone");
  if (zone.empty()) return "UTC";
  if (is_time_zone_name(zone)) return zone;
  log_warning(LOGGER, "Unknown timezone " + py_repr(Json(zone)) + " for job " + text_of(job, "skill_name") +
                          " -- falling back to UTC");
  return "UTC";
}

// The unsigned type keeps UTF-8 bytes above 0x7f from comparing as negative and being taken for
// control characters.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// systemd reads "%" as a specifier and "$" as a variable in ExecStart.
std::string unit_escape(std::string s) {
  return replace_all(replace_all(std::move(s), "%", "%%"), "$", "$$");
}

std::string env_line(const std::string& name, const std::string& value) {
  // Backslashes must be doubled before quotes are escaped; in the other order the backslash added
  // for a quote would be doubled too and the quote would end the value early. "%" is doubled as in
  // ExecStart, but "$" stays single because systemd doesn't expand it in Environment.
  std::string v = replace_all(replace_all(name + "=" + value, "\\", "\\\\"), "\"", "\\\"");
  return "Environment=\"" + replace_all(std::move(v), "%", "%%") + "\"\n";
}

std::vector<std::filesystem::path> files_with(const std::filesystem::path& folder, std::string_view prefix,
                                              std::string_view suffix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // With the error code, a folder that doesn't exist yields an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix))
      out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Gives the OnCalendar values of a job; an empty list means that it never fires, which
// register_job refuses. Weekly on "0,2" at 7:30 in UTC becomes "Mon,Wed *-*-* 07:30:00 UTC". Cron
// "0 9 1 * 1" becomes two values, "*-*-01 09:00:00 UTC" and "Mon *-*-* 09:00:00 UTC".
std::vector<std::string> on_calendar_lines(const Json& job) {
  const std::string frequency = ascii_lower(text_of(job, "frequency"));
  const std::string zone = zone_of(job);
  auto [hour, minute] = time_of_day(job);
  auto at = [&](const std::string& days, const std::string& h, const std::string& m) {
    return days + " " + h + ":" + m + ":00 " + zone;
  };
  if (frequency == "daily") return {at("*-*-*", hour, minute)};
  if (frequency == "monthly") return {at("*-*-01", hour, minute)};
  if (frequency == "weekly") {
    const std::string text = text_of(job, "run_days");
    auto days = text.empty() ? std::nullopt : parse_run_days(text);
    std::vector<std::string> names;
    // The range test comes first because d indexes MONDAY_FIRST. Days out of range and repeats are
    // dropped, so "5,5,9" leaves only Sat.
    for (int64_t d : days ? *days : std::vector<int64_t>{0})
      if (d >= 0 && d <= 6 && std::find(names.begin(), names.end(), MONDAY_FIRST[d]) == names.end())
        names.push_back(MONDAY_FIRST[d]);
    if (names.empty()) return {};
    return {join(names, ",") + " " + at("*-*-*", hour, minute)};
  }
  if (frequency != "cron") return {};
  auto spec = parse_cron(text_of(job, "cron_expression"));
  if (!spec) return {};
  // When minute or hour can't be read, the values from time_of_day stay in use.
  if (spec->time_ok) {
    auto h = calendar_field(spec->hour, 0, 23);
    auto m = calendar_field(spec->minute, 0, 59);
    if (!h || !m) return {};
    hour = *h;
    minute = *m;
  }
  const auto month = calendar_field(spec->month, 1, 12);
  if (!month) return {};
  // Unlike an empty month, an empty day of month doesn't end the job here, because a restricted
  // day of week can still fire it.
  const auto dom = calendar_field(spec->day_of_month, 1, 31);
  std::vector<std::string> weekdays;
  for (size_t d = 0; d < 7; ++d)
    if (spec->day_of_week.values.test(d)) weekdays.push_back(SYSTEMD_DAYS[d]);
  const std::string by_month_day = "*-" + *month + "-" + dom.value_or("*");
  const std::string any_day = "*-" + *month + "-*";
  std::vector<std::string> lines;
  const bool dom_restricted = !spec->day_of_month.any, dow_restricted = !spec->day_of_week.any;
  // Restricted in both fields, a day matches on either: one event for each.
  if (dom_restricted && dom) lines.push_back(at(by_month_day, hour, minute));
  if (dow_restricted && !weekdays.empty()) lines.push_back(join(weekdays, ",") + " " + at(any_day, hour, minute));
  if (!dom_restricted && !dow_restricted) lines.push_back(at(any_day, hour, minute));
  return lines;
}

std::string shell_quote(std::string_view value) {
  const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == ':';
  });
  if (plain) return std::string(value);
  // A quote inside the value closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'. An empty value becomes '' so that the argument isn't lost.
  return "'" + replace_all(std::string(value), "'", "'\\''") + "'";
}

SystemdTimers::SystemdTimers(std::filesystem::path folder, std::string systemctl)
    : folder_(std::move(folder)), systemctl_(std::move(systemctl)) {}

std::filesystem::path SystemdTimers::default_folder() {
  return home_dir() / ".config/systemd/user";
}

std::optional<std::string> SystemdTimers::systemctl(const std::vector<std::string>& args, const std::string& unit) {
  ProcessOptions o;
  o.argv = {systemctl_, "--user"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(60);
  const ProcessResult r = run_process(o);
  if (r.ok()) return std::nullopt;
  // Picks the most telling cause: error output before normal output, then a failure to start the
  // program, and a timeout over both.
  std::string output = strip(r.err.empty() ? r.out : r.err);
  if (!r.spawn_error.empty()) output = r.spawn_error;
  if (r.timed_out) output = "timed out";
  return "systemctl --user " + join(args, " ") + " failed for '" + unit + "': " + output;
}

std::vector<std::string> SystemdTimers::list_registered_skill_names() {
  std::vector<std::string> out;
  for (const auto& p : files_with(folder_, "kav-", ".timer")) {
    const std::string name = p.filename().string();
    // Cuts the 4 characters of "kav-" and the 6 of ".timer": "kav-nightly.timer" has 17, which
    // leaves the 7 of "nightly". files_with guarantees a name between them.
    out.push_back(name.substr(4, name.size() - 4 - 6));
  }
  return out;
}

std::optional<std::string> SystemdTimers::register_job(const std::string& skill, const JobCommand& command,
                                                       const Json& job) {
  // Has to come first, since the name becomes part of two file paths and of the unit text.
  if (!valid_skill_name(skill)) return invalid_skill_name_message(skill);
  const auto calendar = on_calendar_lines(job);
  if (calendar.empty()) return "job " + skill + " never fires: nothing to register";
  std::string exec;
  for (const auto& arg : command.argv) {
    // A line break in an argument would end the ExecStart line and let the rest be read as another
    // directive.
    if (has_control(arg)) return "cannot register " + skill + ": a command argument holds a control character";
    // Quoting comes before the unit escape, so the argument a b$c is written as 'a b$$c'.
    exec += (exec.empty() ? "" : " ") + unit_escape(shell_quote(arg));
  }
  std::string env;
  for (const auto& [name, value] : command.env) {
    if (has_control(name) || has_control(value))
      return "cannot register " + skill + ": an environment value holds a control character";
    env += env_line(name, value);
  }
  // Both files share this name because a timer without a Unit setting starts the service of the
  // same name.
  const std::string unit = "kav-" + skill;
  const std::string service = "[Unit]\nDescription=kav scheduled job: " + skill + "\n\n[Service]\nType=oneshot\n" +
                              env + "ExecStart=" + exec + "\n";
  std::string timer = "[Unit]\nDescription=kav scheduled job timer: " + skill + "\n\n[Timer]\n";
  for (const auto& line : calendar) timer += "OnCalendar=" + line + "\n";
  // Persistent makes systemd fire soon after the timer starts again if a run was missed while it
  // was inactive.
  timer += "Persistent=true\n\n[Install]\nWantedBy=timers.target\n";
  if (auto err = make_dirs(folder_)) return "cannot create " + folder_.string() + ": " + *err;
  if (auto err = write_file_atomic(folder_ / (unit + ".service"), service)) return *err;
  if (auto err = write_file_atomic(folder_ / (unit + ".timer"), timer)) return *err;
  // systemd must reread the folder before it can enable the new timer. If this or the next call
  // fails, both files stay on disk and list_registered_skill_names still reports the job.
  if (auto err = systemctl({"daemon-reload"}, unit + ".timer")) return err;
  return systemctl({"enable", "--now", unit + ".timer"}, unit + ".timer");
}

std::optional<std::string> SystemdTimers::unregister(const std::string& skill) {
  if (!valid_skill_name(skill)) return invalid_skill_name_message(skill);
  const std::string unit = "kav-" + skill;
  // Runs while the unit file still exists, so that systemd can stop the timer and drop its links.
  // The result is ignored, as are those of the removals, which makes a repeated call harmless;
  // only a failed reload is reported.
  systemctl({"disable", "--now", unit + ".timer"}, unit + ".timer");  // a unit already gone is fine
  std::error_code ec;
  std::filesystem::remove(folder_ / (unit + ".service"), ec);
  std::filesystem::remove(folder_ / (unit + ".timer"), ec);
  return systemctl({"daemon-reload"}, unit + ".timer");
}

void SystemdTimers::remove_legacy_registrations() {
  // The set of stems merges a timer and its service into one entry, and also catches a unit of
  // which only one file is left.
  std::set<std::string> units;
  for (const char* suffix : {".timer", ".service"})
    for (const auto& p : files_with(folder_, "pelorin-", suffix)) units.insert(p.stem().string());
  for (const auto& unit : units) {
    systemctl({"disable", "--now", unit + ".timer"}, unit + ".timer");
    std::error_code ec;
    std::filesystem::remove(folder_ / (unit + ".timer"), ec);
    std::filesystem::remove(folder_ / (unit + ".service"), ec);
  }
  // One reload covers all removed units, and none is made when nothing was found. There is no
  // return value, so a failure is only logged.
  if (!units.empty())
    if (auto err = systemctl({"daemon-reload"}, "legacy units")) log_warning(LOGGER, *err);
}

}  // namespace kav::jobs
