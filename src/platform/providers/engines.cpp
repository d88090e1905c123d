// The two scheduler engines behind the SchedulerEngine seam.
#include <set>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/db/platform_db.hpp"
#include "platform/providers/seams.hpp"

namespace kav::providers {
namespace {

constexpr std::string_view LOGGER = "scheduler";

}  // namespace

// Resolved without creating anything: every program may construct the engines.
std::filesystem::path InProcessScheduler::default_db_path() {
  return kav::default_db_path("platform", false);
}

InProcessScheduler::InProcessScheduler(std::filesystem::path db_path, std::chrono::milliseconds tick,
                                       jobs::Executor executor)
    : scheduler_(std::move(db_path), tick, std::move(executor)) {}

// A null backend means systemd timers. The constructor only stores its arguments; registering
// waits for start or sync.
OSTriggerScheduler::OSTriggerScheduler(std::filesystem::path db_path, std::shared_ptr<jobs::TriggerBackend> backend,
                                       bool run_catch_up_sweep, jobs::Executor executor)
    : db_path_(std::move(db_path)),
      backend_(backend ? std::move(backend) : std::make_shared<jobs::SystemdTimers>()),
      sweep_(run_catch_up_sweep),
      executor_(std::move(executor)) {}

// The start-up thread uses this object's members, and destroying a joinable std::thread ends the
// process, so it is joined first.
OSTriggerScheduler::~OSTriggerScheduler() {
  stop();
}

Json OSTriggerScheduler::active_jobs() const {
  auto db = open_db(platform::platform_schema(), db_path_);
  return jobs::active_definitions(*db);
}

// The database path is made absolute because the timer's process may have another working
// directory.
jobs::JobCommand OSTriggerScheduler::command_for(const std::string& skill) const {
  // The timer's process sees none of the application's environment: it is
  // told which installation it belongs to.
  return {{jobs::kav_program(), "dispatch-job", "--skill=" + skill},
          {{"DEPLOY_PROFILE", "desktop"}, {"PLATFORM_DB", std::filesystem::absolute(db_path_).string()}}};
}

void OSTriggerScheduler::run_startup() {
  backend_->remove_legacy_registrations();
  if (sweep_) jobs::start_up_sweeps(db_path_, executor_);
  // An exception leaving the start-up thread would end the process, so a failed read or
  // registration is logged instead.
  try {
    if (auto err = sync(active_jobs())) log_warning(LOGGER, "Scheduled job registration: " + *err);
  } catch (const std::exception& e) {
    log_error(LOGGER, std::string("Scheduled job registration failed: ") + e.what());
  }
}

void OSTriggerScheduler::start() {
  // The thread stays joinable after its work is done, so a second start does nothing until stop
  // has joined it.
  if (starting_.joinable()) return;
  starting_ = std::thread([this] { run_startup(); });
}

void OSTriggerScheduler::stop() {
  // Registrations outlive the application; only a start still under way is waited for.
  if (starting_.joinable()) starting_.join();
}

std::optional<std::string> OSTriggerScheduler::sync(const Json& jobs) {
  // The start-up thread and a caller may sync at the same time; the lock lets one finish before
  // the next begins.
  std::lock_guard lk(sync_mu_);
  // A later definition of one skill wins.
  std::vector<std::string> order;
  std::map<std::string, Json> by_name;
  for (const auto& job : jobs) {
    const std::string name = json_str(job, "skill_name");
    if (!by_name.contains(name)) order.push_back(name);
    by_name[name] = job;
  }
  // A failure is noted and the loops go on, so one bad skill does not keep the rest from being
  // handled.
  std::vector<std::string> errors;
  // With a, b and c registered and a list of b, d and a c that never fires, a and c are
  // unregistered, and b and d are registered.
  const auto registered = backend_->list_registered_skill_names();
  const std::set<std::string> present(registered.begin(), registered.end());
  for (const auto& name : registered)
    if (!by_name.contains(name))
      if (auto err = backend_->unregister(name)) errors.push_back(*err);
  for (const auto& name : order) {
    const Json& job = by_name[name];
    if (jobs::on_calendar_lines(job).empty()) {
      log_warning(LOGGER, "Job " + name + " never fires; it is not registered");
      if (present.contains(name))
        if (auto err = backend_->unregister(name)) errors.push_back(*err);
      continue;
    }
    // Also done for names already registered, so that a changed schedule or command reaches the
    // backend.
    if (auto err = backend_->register_job(name, command_for(name), job)) errors.push_back(*err);
  }
  if (errors.empty()) return std::nullopt;
  return join(errors, "; ");
}

}  // namespace kav::providers
