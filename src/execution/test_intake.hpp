#pragma once
// What an upload writes for a failing or flaky test besides its own rows: the
// fix recommendation, and a bug intake entry in Planning found again by its
// title, so a test that keeps failing refreshes one entry instead of filing
// a new one each time.
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "runtime/error.hpp"

namespace kav::execution {

struct FailedCase {
  std::string name, goal, success_criteria;
  std::optional<std::string> failure_message;
};

// "Remediation for: {name}" with the goal, expectation, observation and advice.
std::string remediation_text(const FailedCase& c);

struct UploadContext {
  std::string project, microservice_id, suite_name, story_id;
};

// The three calls a filing makes; the service uses Planning's intake routes.
struct IntakeClient {
  std::function<Result<Json>(const std::string& project, const std::string& title)> find;  // {"intake": [...]}
  std::function<Result<Json>(int64_t id, const Json& body)> update;
  std::function<Result<Json>(const Json& body)> create;  // {"id"}
};
IntakeClient planning_intake_client();

// How one filing went.
struct Filing {
  std::optional<int64_t> id;  // the entry's id; nothing when Planning refused or failed
  bool unreachable = false;   // no answer came: later filings of the upload are skipped
};

// The bug entry for a failed case (remediation may be empty).
Filing file_failure_intake(const IntakeClient& client, const UploadContext& u, const FailedCase& c,
                           const std::string& remediation);
// The entry for a test that stayed flaky over the consecutive uploads.
Filing file_flaky_intake(const IntakeClient& client, const UploadContext& u, const std::string& name);

}  // namespace kav::execution
