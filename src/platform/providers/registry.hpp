#pragma once
// The composition root: one instance per seam, registered for the process's
// profile. resolve() bootstraps on first use, so any program may ask.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "platform/providers/seams.hpp"
#include "runtime/profile.hpp"

namespace kav::providers {

class ProviderRegistry {
 public:
  static ProviderRegistry& instance();

  void register_instance(std::type_index seam, std::shared_ptr<ProviderBase> impl);
  // The registered instance, bootstrapping the profile's set once when missing.
  std::shared_ptr<ProviderBase> resolve(std::type_index seam, std::string_view seam_name);
  void clear();  // tests only

 private:
  std::shared_ptr<ProviderBase> find(std::type_index seam) const;
  mutable std::shared_mutex map_mu_;
  std::mutex bootstrap_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<ProviderBase>> map_;
};

// Registers the profile's six implementations (the process's profile when none
// is given), each with its defaults. Calling it again replaces them.
void bootstrap(std::optional<Profile> profile = std::nullopt);

template <class Seam>
void register_provider(std::shared_ptr<Seam> impl) {
  ProviderRegistry::instance().register_instance(typeid(Seam), std::move(impl));
}

template <class Seam>
std::shared_ptr<Seam> resolve() {
  return std::static_pointer_cast<Seam>(ProviderRegistry::instance().resolve(typeid(Seam), Seam::seam_name));
}

}  // namespace kav::providers
