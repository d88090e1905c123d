#pragma once
// Deployment profile: fixed once per process from DEPLOY_PROFILE.
#include <stdexcept>
#include <string>

namespace kav {

enum class Profile { saas, desktop };

struct ProfileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The profile of this process. Throws ProfileError when DEPLOY_PROFILE holds
// anything but saas or desktop (trimmed, any case); unset or empty is saas.
Profile PROFILE();
bool IS_SAAS();
bool IS_DESKTOP();
const char* profile_name(Profile p);

// Every program calls this first: it prints the refusal and exits 1 on a bad
// DEPLOY_PROFILE. `as_json_error` prints it as {"error": ...} (the CLI's form).
void require_valid_profile(bool as_json_error = false);

// True in a packaged (frozen) build.
constexpr bool is_packaged_build() {
#ifdef KAV_PACKAGED
  return true;
#else
  return false;
#endif
}

// Re-reads the environment; only tests call this.
void reset_profile_for_tests();

}  // namespace kav
