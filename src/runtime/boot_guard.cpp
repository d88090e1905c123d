/*
 * Keeps a process-wide set of the component names that announced themselves and checks it against
 * the hosted-only list. The guard sees only names registered before it runs, so registration has
 * to come first.
 */
#include "runtime/boot_guard.hpp"

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/profile.hpp"

namespace kav {
namespace {
// Mutex and set are function-local statics, built on first use. Registration may run while other
// files' statics are still being initialised, when a namespace-level object might not exist yet.
std::mutex& modules_mu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string, std::less<>>& modules() {
  static std::set<std::string, std::less<>> m;
  return m;
}
}  // namespace

bool register_loadable_module(std::string_view name) {
  std::lock_guard lk(modules_mu());
  modules().emplace(name);
  return true;
}

bool is_module_loadable(std::string_view name) {
  std::lock_guard lk(modules_mu());
  return modules().contains(name);
}

void run_desktop_boot_guard(std::span<const std::string_view> saas_only_modules) {
  if (IS_SAAS()) {
    if (is_packaged_build())
      log_warning("kav.boot_guard",
                  "desktop boot guard skipped: packaged build running under DEPLOY_PROFILE=saas, which is not "
                  "expected in normal operation");
    return;
  }
  if (!is_packaged_build()) {
    log_info("kav.boot_guard", "desktop boot guard skipped: running from source, where every component is present");
    return;
  }
  // All offending names are collected before throwing, so one failed start reports the complete
  // list.
  std::vector<std::string> present;
  for (auto name : saas_only_modules)
    if (is_module_loadable(name)) present.emplace_back(name);
  if (!present.empty())
    throw std::runtime_error("Desktop boot guard failed: SaaS-only modules are importable in a desktop build: " +
                             join(present, ", "));
}

void assert_saas_only(std::string_view module_name) {
  if (IS_DESKTOP())
    throw std::runtime_error("'" + std::string(module_name) +
                             "' is a SaaS-only module (listed in SAAS_ONLY_MODULES) and must never be loaded under "
                             "DEPLOY_PROFILE=desktop");
}

}  // namespace kav
