/*
 * Stores, reads and deletes passwords in the desktop keyring through libsecret's blocking calls.
 * Each operation finds its item by the same pair of attributes, service and username, so an entry
 * written by set is reachable only with the identical pair. Failures come back as text in
 * std::expected, with take_error turning libsecret's GError into a string and freeing it. The
 * class holds no state of its own, and callers get it as a shared KeychainBackend from the factory
 * at the end.
 */
#include "platform/providers/secret_service.hpp"

#include <libsecret/secret.h>

#include <string>

namespace kav::providers {
namespace {

// Generic password items keyed by service and user name, the layout other
// keyring clients use, so entries written by an older installation are found.
const SecretSchema* schema() {
  // Built once, on first use, and kept for the life of the process, so the returned pointer stays
  // valid for each call.
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.freedesktop.Secret.Generic";
    // With this flag a lookup compares the attributes only, so items stored under a different
    // schema name still match.
    x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name ends the attribute list; libsecret reads entries until it meets one.
    x.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// Takes ownership of err and frees it, so the caller must not touch it afterwards. The message is
// copied first because it lives inside the GError.
std::string take_error(GError* err) {
  std::string message = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return message;
}

class SecretServiceKeychain : public KeychainBackend {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                             std::string_view account) override {
    // A string_view need not end in a null byte, while libsecret's variadic arguments are C
    // strings, hence the copies.
    const std::string svc(service), acct(account);
    GError* err = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service", svc.c_str(), "username",
                                                acct.c_str(), nullptr);
    if (err) return std::unexpected(take_error(err));
    // Null without an error means that no item matches, which is reported as an empty optional and
    // not as a failure.
    if (!secret) return std::optional<std::string>{};
    std::string value(secret);
    secret_password_free(secret);  // wipes the copy held by the library
    return std::optional<std::string>{std::move(value)};
  }

  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view secret) override {
    const std::string svc(service), acct(account), value(secret);
    const std::string label = "Password for '" + acct + "' on '" + svc + "'";
    GError* err = nullptr;
    // The attribute pairs must follow the schema's names and end with nullptr. The label is only
    // what keyring tools display; lookups do not use it.
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                   nullptr, &err, "service", svc.c_str(), "username", acct.c_str(),
                                                   nullptr);
    if (err || !ok) return std::unexpected(take_error(err));
    return {};
  }

  std::expected<void, std::string> remove(std::string_view service, std::string_view account) override {
    const std::string svc(service), acct(account);
    GError* err = nullptr;
    // The boolean result is not used, because it is also false when nothing matched. Removing an
    // absent entry therefore succeeds, and only a set err counts as failure.
    secret_password_clear_sync(schema(), nullptr, &err, "service", svc.c_str(), "username", acct.c_str(), nullptr);
    if (err) return std::unexpected(take_error(err));
    return {};
  }
};

}  // namespace

std::shared_ptr<KeychainBackend> make_secret_service_keychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace kav::providers
