#pragma once
// The operating system's timers for the desktop installation: jobs fire even
// while the application is closed. Each registration starts the one dispatch
// entry point (`kav dispatch-job --skill=NAME`), which takes the same lock and
// run row as every other engine. Here: systemd user units.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace kav::jobs {

// What a registration runs: the program and its arguments, and the variables
// it must see (the timer's process does not inherit the application's).
struct JobCommand {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
};

class TriggerBackend {
 public:
  virtual ~TriggerBackend() = default;
  virtual std::vector<std::string> list_registered_skill_names() = 0;
  // An error text when the registration could not be made.
  virtual std::optional<std::string> register_job(const std::string& skill_name, const JobCommand& command,
                                                  const Json& job) = 0;
  virtual std::optional<std::string> unregister(const std::string& skill_name) = 0;
  virtual void remove_legacy_registrations() = 0;
};

// The job's schedule as systemd calendar events (several when a cron
// expression restricts both the day of the month and the weekday: either
// one selects a day). Every line ends with the job's zone. Empty: the job
// never fires (malformed or empty cron, no valid weekday, unknown frequency).
std::vector<std::string> on_calendar_lines(const Json& job);

// A value written unchanged when it is made only of letters, digits and
// "-_./:", else single-quoted.
std::string shell_quote(std::string_view value);

// `kav-<skill>.service` and `kav-<skill>.timer` in the user's systemd folder,
// loaded with `systemctl --user`.
class SystemdTimers : public TriggerBackend {
 public:
  explicit SystemdTimers(std::filesystem::path folder = default_folder(), std::string systemctl = "systemctl");
  static std::filesystem::path default_folder();  // ~/.config/systemd/user

  std::vector<std::string> list_registered_skill_names() override;
  std::optional<std::string> register_job(const std::string& skill_name, const JobCommand& command,
                                          const Json& job) override;
  std::optional<std::string> unregister(const std::string& skill_name) override;
  void remove_legacy_registrations() override;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::optional<std::string> systemctl(const std::vector<std::string>& args, const std::string& unit);
  std::filesystem::path folder_;
  std::string systemctl_;
};

}  // namespace kav::jobs
