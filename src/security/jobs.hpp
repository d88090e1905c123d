#pragma once
// The agent work behind scans and remediations: each runs a security skill
// through the agent runner on a thread of its own, logs it as a skill run in
// Execution, and writes its outcome back to security.db.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace kav::runner {
class LLMProvider;
}

namespace kav::security {

struct JobTimings {
  std::chrono::milliseconds poll{3000};
  std::chrono::milliseconds scan_limit{std::chrono::seconds(180)};
  std::chrono::milliseconds start_limit{std::chrono::seconds(300)};
  std::chrono::milliseconds remediation_limit{std::chrono::seconds(300)};
};

struct JobContext {
  std::filesystem::path db_path;
  runner::LLMProvider* provider = nullptr;  // nullptr: the process's `claude` provider
  JobTimings timings;
  std::optional<int64_t> triggering_user_id;  // the run's own token is minted for this user
};

inline constexpr std::string_view SCAN_SKILLS[][2] = {
    {"code", "security-scan-code"}, {"platform", "security-scan-platform"}, {"access", "security-scan-access"}};
bool is_scan_type(std::string_view scan_type);
std::string_view scan_skill(std::string_view scan_type);

struct ScanJob {
  int64_t run_id = 0;
  std::string project, project_path, scan_type, scope, session_id;
  std::optional<int64_t> phase_id, service_id;
};
std::string scan_prompt(const ScanJob& job);

// The whole scan: runs on the calling thread (callers start a thread for it).
void run_scan(const JobContext& ctx, const ScanJob& job);
// The whole remediation of one approved ticket.
void run_remediation(const JobContext& ctx, const std::string& project, int64_t ticket_id);

// What a remediation's output says: the JSON object between the output's
// first '{' and last '}', or null when there is none that parses.
Json remediation_report(const std::string& output);

// Starts the work on a detached thread; the process does not wait for it.
void start_scan_job(JobContext ctx, ScanJob job);
void start_remediation(JobContext ctx, std::string project, int64_t ticket_id);

}  // namespace kav::security
