/*
 * Holds one shared implementation for each seam and fills the map on demand. resolve looks the
 * seam up and, when it is missing, runs bootstrap, which registers the profile's implementations
 * through register_instance. Lookups share map_mu_, while bootstrap_mu_ lets one resolving thread
 * at a time do the filling.
 */
#include "platform/providers/registry.hpp"

namespace kav::providers {

ProviderRegistry& ProviderRegistry::instance() {
  static ProviderRegistry registry;
  return registry;
}

void ProviderRegistry::register_instance(std::type_index seam, std::shared_ptr<ProviderBase> impl) {
  std::unique_lock lk(map_mu_);
  map_[seam] = std::move(impl);
}

std::shared_ptr<ProviderBase> ProviderRegistry::find(std::type_index seam) const {
  std::shared_lock lk(map_mu_);
  auto it = map_.find(seam);
  return it == map_.end() ? nullptr : it->second;
}

std::shared_ptr<ProviderBase> ProviderRegistry::resolve(std::type_index seam, std::string_view seam_name) {
  if (auto found = find(seam)) return found;
  {
    // Concurrent first uses bootstrap once.
    std::lock_guard lk(bootstrap_mu_);
    // Looked up again because another thread may have filled the map while this one waited.
    // map_mu_ must be free here, as bootstrap takes it for each registration.
    if (!find(seam)) bootstrap();
  }
  if (auto found = find(seam)) return found;
  throw std::runtime_error("No implementation registered for " + std::string(seam_name) +
                           ". Did you call bootstrap() at application startup?");
}

void ProviderRegistry::clear() {
  std::unique_lock lk(map_mu_);
  map_.clear();
}

void bootstrap(std::optional<Profile> profile) {
  // All six seams are replaced, so a program's own implementation must be registered after this
  // has run.
  const Profile p = profile.value_or(PROFILE());
  if (p == Profile::saas) {
    register_provider<IdentityProvider>(std::make_shared<TenantIdentity>());
    register_provider<CredentialProvider>(std::make_shared<OrgCredentials>());
    register_provider<WorkspaceProvider>(std::make_shared<ClonedWorkspace>());
    register_provider<SettingsProvider>(std::make_shared<TenantSettings>());
    register_provider<TokenAccountingProvider>(std::make_shared<BillingGradeAccounting>());
    register_provider<SchedulerEngine>(std::make_shared<InProcessScheduler>());
  } else {
    register_provider<IdentityProvider>(std::make_shared<RemoteIdentity>());
    // The keychain backend is picked during this construction, so set_default_keychain_backend
    // must be called before the first resolve.
    register_provider<CredentialProvider>(std::make_shared<KeychainCredentials>());
    register_provider<WorkspaceProvider>(std::make_shared<LocalWorkspace>());
    register_provider<SettingsProvider>(std::make_shared<LocalSettings>());
    register_provider<TokenAccountingProvider>(std::make_shared<InformationalAccounting>());
    register_provider<SchedulerEngine>(std::make_shared<OSTriggerScheduler>());
  }
}

}  // namespace kav::providers
