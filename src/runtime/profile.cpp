/*
 * Reads the deploy profile from DEPLOY_PROFILE at first use and keeps it for the process.
 * PROFILE() fills the cache under a mutex, and the other queries go through it. Later changes to
 * the variable have no effect until the cache is reset.
 */
#include "runtime/profile.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/json.hpp"
#include "common/text.hpp"

namespace kav {
namespace {

std::mutex g_mu;
std::optional<Profile> g_profile;

Profile read_profile() {
  const char* raw = std::getenv("DEPLOY_PROFILE");
  // Trimmed and lowercased, so " Desktop " is accepted; unset or blank means saas.
  const std::string value = raw ? to_lower(strip(raw)) : "";
  if (value.empty() || value == "saas") return Profile::saas;
  if (value == "desktop") return Profile::desktop;
  throw ProfileError("Unrecognised DEPLOY_PROFILE value: '" + value +
                     "'. Expected one of ('saas', 'desktop').");
}

}  // namespace

Profile PROFILE() {
  std::lock_guard lk(g_mu);
  // If read_profile throws, the cache stays empty, so the next call reads the variable again.
  if (!g_profile) g_profile = read_profile();
  return *g_profile;
}

bool IS_SAAS() { return PROFILE() == Profile::saas; }
bool IS_DESKTOP() { return PROFILE() == Profile::desktop; }

const char* profile_name(Profile p) { return p == Profile::desktop ? "desktop" : "saas"; }

// Ends the process with status 1 on a bad value, so call it early, before other code meets the
// exception.
void require_valid_profile(bool as_json_error) {
  try {
    PROFILE();
  } catch (const ProfileError& e) {
    const std::string line = as_json_error ? dump_line(Json{{"error", e.what()}}) : std::string(e.what());
    std::fprintf(stderr, "%s\n", line.c_str());
    std::exit(1);
  }
}

void reset_profile_for_tests() {
  std::lock_guard lk(g_mu);
  g_profile.reset();
}

}  // namespace kav
