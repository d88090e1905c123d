#pragma once
// Capabilities that differ between the hosted and the desktop installation.
// Each seam is an interface with one implementation per profile; callers ask
// the registry (registry.hpp) for the interface instead of testing the profile.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "platform/jobs/dispatch.hpp"
#include "platform/jobs/triggers.hpp"

namespace kav::providers {

class ProviderBase {
 public:
  virtual ~ProviderBase() = default;
};

// The caller as the Platform service sees it.
struct UserContext {
  int64_t user_id = 0;
  std::string role;
  std::optional<int64_t> active_tenant_id;
  bool operator==(const UserContext&) const = default;
};

// ---- identity ----
class IdentityProvider : public ProviderBase {
 public:
  static constexpr std::string_view seam_name = "IdentityProvider";
  virtual UserContext get_identity(const Json& jwt_payload) const = 0;
};

// Hosted: the identity carried by a verified access token.
class TenantIdentity : public IdentityProvider {
 public:
  UserContext get_identity(const Json& jwt_payload) const override;
};

// Desktop: always the one local user, whatever the payload.
class RemoteIdentity : public IdentityProvider {
 public:
  UserContext get_identity(const Json& jwt_payload) const override;
};

// ---- provider API keys ----
class CredentialProvider : public ProviderBase {
 public:
  static constexpr std::string_view seam_name = "CredentialProvider";
  virtual std::optional<std::string> get_api_key(std::string_view provider) = 0;
  // An empty key deletes. Returns a refusal text when keys cannot be set here.
  virtual std::optional<std::string> set_api_key(std::string_view provider, std::string_view key) = 0;
};

// Where the desktop keychain entries live. Each call either answers or says
// why the keychain could not be used.
class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                                     std::string_view account) = 0;
  virtual std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                               std::string_view secret) = 0;
  // Removing an entry that does not exist succeeds.
  virtual std::expected<void, std::string> remove(std::string_view service, std::string_view account) = 0;
};

// The backend a program installs for the desktop keychain (kav-platform
// installs the Secret Service one); without one, every use fails softly.
void set_default_keychain_backend(std::function<std::shared_ptr<KeychainBackend>()> factory);
std::shared_ptr<KeychainBackend> default_keychain_backend();

inline constexpr std::string_view KEYCHAIN_SERVICE = "kav";
inline constexpr std::string_view LEGACY_KEYCHAIN_SERVICE = "pelorin";

// Desktop: the operating system's keychain. Failures are logged and read as
// "no key" / "not stored"; nothing is raised.
class KeychainCredentials : public CredentialProvider {
 public:
  explicit KeychainCredentials(std::shared_ptr<KeychainBackend> backend = default_keychain_backend());
  std::optional<std::string> get_api_key(std::string_view provider) override;
  std::optional<std::string> set_api_key(std::string_view provider, std::string_view key) override;

 private:
  std::shared_ptr<KeychainBackend> backend_;
};

// Hosted: keys come from the installation's environment (ORG_<PROVIDER>_API_KEY).
class OrgCredentials : public CredentialProvider {
 public:
  std::optional<std::string> get_api_key(std::string_view provider) override;
  std::optional<std::string> set_api_key(std::string_view provider, std::string_view key) override;
  void record_usage(std::string_view provider, std::optional<int64_t> tenant_id);
  int usage_count(std::string_view provider, std::optional<int64_t> tenant_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::optional<int64_t>>, int> tally_;
};

// ---- working trees ----
class WorkspaceProvider : public ProviderBase {
 public:
  static constexpr std::string_view seam_name = "WorkspaceProvider";
  // The folder to work in, or the reason there is none.
  virtual std::expected<std::string, std::string> get_workspace_path(std::string_view project_name,
                                                                     std::string_view local_path,
                                                                     std::string_view github_url) = 0;
};

// Desktop: the project's registered folder on this machine.
class LocalWorkspace : public WorkspaceProvider {
 public:
  std::expected<std::string, std::string> get_workspace_path(std::string_view project_name,
                                                             std::string_view local_path,
                                                             std::string_view github_url) override;
};

// Hosted: a per-container working copy cloned from the project's repository
// (clone_or_pull_project unless another clone function is given).
class ClonedWorkspace : public WorkspaceProvider {
 public:
  using CloneFn = std::function<std::expected<std::string, std::string>(std::string_view project_name,
                                                                        std::string_view github_url)>;
  explicit ClonedWorkspace(CloneFn clone = nullptr) : clone_(std::move(clone)) {}
  std::expected<std::string, std::string> get_workspace_path(std::string_view project_name,
                                                             std::string_view local_path,
                                                             std::string_view github_url) override;

 private:
  CloneFn clone_;
};

// ---- user preferences ----
class SettingsProvider : public ProviderBase {
 public:
  static constexpr std::string_view seam_name = "SettingsProvider";
  virtual Json get_setting(std::string_view key, std::optional<int64_t> tenant_id, const Json& fallback) = 0;
  // Returns an error text when the setting could not be kept.
  virtual std::optional<std::string> set_setting(std::string_view key, const Json& value,
                                                 std::optional<int64_t> tenant_id) = 0;
};

// Desktop: one JSON file, rewritten atomically and owner-only.
class LocalSettings : public SettingsProvider {
 public:
  // Moves an older installation's file into place once, when the new one is missing.
  explicit LocalSettings(std::filesystem::path config_path = default_path());
  Json get_setting(std::string_view key, std::optional<int64_t> tenant_id, const Json& fallback) override;
  std::optional<std::string> set_setting(std::string_view key, const Json& value,
                                         std::optional<int64_t> tenant_id) override;
  const std::filesystem::path& path() const { return path_; }
  static std::filesystem::path default_path();  // ~/.config/kav/settings.json
  static std::filesystem::path legacy_path();   // ~/.config/pelorin/settings.json

 private:
  std::optional<Json> read() const;  // nullopt when the file is damaged
  std::filesystem::path path_;
  std::mutex mu_;
};

// Hosted: delegates to the functions given; without them it keeps nothing.
class TenantSettings : public SettingsProvider {
 public:
  using GetFn = std::function<Json(std::string_view key, std::optional<int64_t> tenant_id, const Json& fallback)>;
  using SetFn = std::function<void(std::string_view key, const Json& value, std::optional<int64_t> tenant_id)>;
  TenantSettings(GetFn get = nullptr, SetFn set = nullptr) : get_(std::move(get)), set_(std::move(set)) {}
  Json get_setting(std::string_view key, std::optional<int64_t> tenant_id, const Json& fallback) override;
  std::optional<std::string> set_setting(std::string_view key, const Json& value,
                                         std::optional<int64_t> tenant_id) override;

 private:
  GetFn get_;
  SetFn set_;
};

// ---- token accounting ----
struct UsageRecord {
  std::string model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::optional<int64_t> tenant_id;
};

class TokenAccountingProvider : public ProviderBase {
 public:
  static constexpr std::string_view seam_name = "TokenAccountingProvider";
  virtual void record_usage(std::string_view model, int64_t input_tokens, int64_t output_tokens,
                            std::optional<int64_t> tenant_id) = 0;
};

// Desktop: kept in memory for the life of the process, for display only.
class InformationalAccounting : public TokenAccountingProvider {
 public:
  void record_usage(std::string_view model, int64_t input_tokens, int64_t output_tokens,
                    std::optional<int64_t> tenant_id) override;
  std::vector<UsageRecord> records() const;
  int64_t total_input() const;
  int64_t total_output() const;

 private:
  mutable std::mutex mu_;
  std::vector<UsageRecord> records_;
};

// Hosted: each record goes to the billing sink given at construction.
class BillingGradeAccounting : public TokenAccountingProvider {
 public:
  using RecordFn = std::function<void(const UsageRecord&)>;
  explicit BillingGradeAccounting(RecordFn record = nullptr) : record_(std::move(record)) {}
  void record_usage(std::string_view model, int64_t input_tokens, int64_t output_tokens,
                    std::optional<int64_t> tenant_id) override;

 private:
  RecordFn record_;
};

// ---- scheduled jobs ----
class SchedulerEngine : public ProviderBase {
 public:
  static constexpr std::string_view seam_name = "SchedulerEngine";
  virtual void start() = 0;
  virtual void stop() = 0;
  // Brings the engine in line with the job definitions; an error text when it cannot.
  virtual std::optional<std::string> sync(const Json& jobs) = 0;
};

// Hosted: the polling thread inside the Platform service; sync has nothing
// to do, as every poll rereads the definitions.
class InProcessScheduler : public SchedulerEngine {
 public:
  explicit InProcessScheduler(std::filesystem::path db_path = default_db_path(),
                              std::chrono::milliseconds tick = std::chrono::seconds(60),
                              jobs::Executor executor = jobs::run_job_command);
  void start() override { scheduler_.start(); }
  void stop() override { scheduler_.stop(); }
  std::optional<std::string> sync(const Json&) override { return std::nullopt; }
  bool running() const { return scheduler_.running(); }
  static std::filesystem::path default_db_path();

 private:
  jobs::Scheduler scheduler_;
};

// Desktop: the operating system's timers, which outlive the application.
// start() removes an older installation's registrations, runs the start-up
// sweeps and registers the active jobs, on a thread of its own (serving
// never waits for it); sync() brings the registrations in line with a job list.
class OSTriggerScheduler : public SchedulerEngine {
 public:
  using JobsProvider = std::function<Json()>;
  explicit OSTriggerScheduler(std::filesystem::path db_path = InProcessScheduler::default_db_path(),
                              std::shared_ptr<jobs::TriggerBackend> backend = nullptr, bool run_catch_up_sweep = true,
                              jobs::Executor executor = jobs::run_job_command);
  ~OSTriggerScheduler() override;
  void start() override;
  void stop() override;
  std::optional<std::string> sync(const Json& jobs) override;
  // What start() does, on the calling thread.
  void run_startup();
  // The entry point a registration starts for a skill.
  jobs::JobCommand command_for(const std::string& skill_name) const;
  // The active definitions of the engine's database.
  Json active_jobs() const;

 private:
  std::filesystem::path db_path_;
  std::shared_ptr<jobs::TriggerBackend> backend_;
  bool sweep_;
  jobs::Executor executor_;
  std::mutex sync_mu_;
  std::thread starting_;
};

}  // namespace kav::providers
