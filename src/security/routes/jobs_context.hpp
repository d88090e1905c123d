#pragma once
// The context a request hands to the scan and remediation work it starts.
#include "runtime/auth.hpp"
#include "runtime/call.hpp"
#include "security/jobs.hpp"

namespace kav::security::handlers {

// Tests replace the provider and the timings; the service uses the defaults.
void set_jobs_for_tests(runner::LLMProvider* provider, JobTimings timings);
JobContext jobs_context(http::Call& c);

}  // namespace kav::security::handlers
