/*
 * Supplies provider API keys from one of two places: a keychain reached through a KeychainBackend,
 * or environment variables. A program installs a backend factory, default_keychain_backend calls
 * it, and NoKeychain takes over when there is none, so KeychainCredentials can use its backend
 * without a null check. Keychain failures become log lines, and a failed read gives no key.
 * OrgCredentials also keeps a usage tally under its own mutex.
 */
#include <cstdlib>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/providers/seams.hpp"

namespace kav::providers {
namespace {

constexpr std::string_view LOGGER = "kav.providers";

// Stands in when the program installed no keychain backend.
class NoKeychain : public KeychainBackend {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view, std::string_view) override {
    return std::unexpected(reason());
  }
  std::expected<void, std::string> set(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(reason());
  }
  std::expected<void, std::string> remove(std::string_view, std::string_view) override {
    return std::unexpected(reason());
  }

 private:
  static std::string reason() { return "no keychain backend in this program"; }
};

std::mutex g_factory_mu;
std::function<std::shared_ptr<KeychainBackend>()> g_factory;

void warn_read(const std::string& why) {
  log_warning(LOGGER, "KeychainCredentials: keyring unavailable (" + why + ") \xE2\x80\x94 returning None");
}
void warn_write(const std::string& why) {
  log_warning(LOGGER, "KeychainCredentials: keyring unavailable (" + why + ") \xE2\x80\x94 key not stored");
}

}  // namespace

void set_default_keychain_backend(std::function<std::shared_ptr<KeychainBackend>()> factory) {
  std::lock_guard lk(g_factory_mu);
  g_factory = std::move(factory);
}

std::shared_ptr<KeychainBackend> default_keychain_backend() {
  // The factory runs with the lock held, so it must not call this function or
  // set_default_keychain_backend itself.
  std::lock_guard lk(g_factory_mu);
  if (g_factory)
    if (auto backend = g_factory()) return backend;
  return std::make_shared<NoKeychain>();
}

KeychainCredentials::KeychainCredentials(std::shared_ptr<KeychainBackend> backend) : backend_(std::move(backend)) {
  if (!backend_) backend_ = std::make_shared<NoKeychain>();
}

std::optional<std::string> KeychainCredentials::get_api_key(std::string_view provider) {
  auto current = backend_->get(KEYCHAIN_SERVICE, provider);
  if (!current) {
    warn_read(current.error());
    return std::nullopt;
  }
  // An empty stored key counts as no key and leads on to the legacy lookup.
  if (*current && !(*current)->empty()) return *current;
  // An older installation kept its entries under another service name:
  // adopt the key so the next read finds it in the current place.
  auto legacy = backend_->get(LEGACY_KEYCHAIN_SERVICE, provider);
  if (!legacy) {
    warn_read(legacy.error());
    return std::nullopt;
  }
  if (!*legacy || (*legacy)->empty()) return std::nullopt;
  // A failed copy is only logged: the key was found and is still returned, and the next read tries
  // the copy again.
  if (auto copied = backend_->set(KEYCHAIN_SERVICE, provider, **legacy); !copied) warn_write(copied.error());
  return *legacy;
}

std::optional<std::string> KeychainCredentials::set_api_key(std::string_view provider, std::string_view key) {
  auto done = key.empty() ? backend_->remove(KEYCHAIN_SERVICE, provider) : backend_->set(KEYCHAIN_SERVICE, provider, key);
  if (!done) warn_write(done.error());
  // nullopt means that setting keys is not refused here, not that the key was stored; a backend
  // failure shows only in the log.
  return std::nullopt;
}

std::optional<std::string> OrgCredentials::get_api_key(std::string_view provider) {
  // For provider "demo" this reads ORG_DEMO_API_KEY.
  const std::string name = "ORG_" + to_upper(provider) + "_API_KEY";
  const char* v = std::getenv(name.c_str());
  // A variable set to nothing counts as unset.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> OrgCredentials::set_api_key(std::string_view, std::string_view) {
  return "OrgCredentials: API keys are managed server-side and cannot be set through the provider interface.";
}

void OrgCredentials::record_usage(std::string_view provider, std::optional<int64_t> tenant_id) {
  std::lock_guard lk(mu_);
  // Usage without a tenant has its own entry, and a new pair starts from 0.
  ++tally_[{std::string(provider), tenant_id}];
}

int OrgCredentials::usage_count(std::string_view provider, std::optional<int64_t> tenant_id) const {
  std::lock_guard lk(mu_);
  // find rather than operator[], so asking about an unknown pair adds no entry.
  auto it = tally_.find({std::string(provider), tenant_id});
  return it == tally_.end() ? 0 : it->second;
}

}  // namespace kav::providers
