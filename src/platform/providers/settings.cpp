/*
 * Supplies the two settings stores: one keeps a JSON object in a file under the home directory,
 * the other forwards to callbacks that know about tenants. The file store first adopts a settings
 * file from its older location, then reads the file afresh on each get and set, so nothing is
 * cached between calls. A mutex covers each get and each whole read-change-write in set. Setters
 * return an error text, or nullopt on success.
 */
#include <sys/stat.h>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/providers/seams.hpp"
#include "runtime/paths.hpp"

namespace kav::providers {
namespace {

constexpr std::string_view LOGGER = "kav.providers";

std::string key_of(std::string_view key) { return std::string(key); }

}  // namespace

std::filesystem::path LocalSettings::default_path() { return home_dir() / ".config" / "kav" / "settings.json"; }
std::filesystem::path LocalSettings::legacy_path() { return home_dir() / ".config" / "pelorin" / "settings.json"; }

// Runs the one-time move from the legacy path. Problems are logged and never thrown from here, and
// the old file stays where it is if the move fails.
LocalSettings::LocalSettings(std::filesystem::path config_path) : path_(std::move(config_path)) {
  if (path_ != default_path()) return;  // only the standard place has an older predecessor
  std::error_code ec;
  const auto legacy = legacy_path();
  // An existing new file wins, so a legacy file that is still around can never overwrite newer
  // settings.
  if (std::filesystem::exists(path_, ec) || !std::filesystem::is_regular_file(legacy, ec)) return;
  if (auto err = make_dirs(path_.parent_path(), 0700)) {
    log_warning(LOGGER, "LocalSettings: cannot move " + legacy.string() + ": " + *err);
    return;
  }
  std::filesystem::rename(legacy, path_, ec);
  if (ec) {  // another file system: copy, then drop the old file
    auto text = read_file(legacy);
    // write_file_atomic returns an error when it fails, so a true value here means failure. The
    // old file is removed only after the copy has been written.
    if (!text || write_file_atomic(path_, *text, 0600)) {
      log_warning(LOGGER, "LocalSettings: cannot move " + legacy.string() + " to " + path_.string());
      return;
    }
    std::filesystem::remove(legacy, ec);
  }
  ::chmod(path_.c_str(), 0600);
}

// Keeps two cases apart: no readable file gives an empty object, while damaged content gives
// nullopt, which set_setting needs to know before it writes. Callers hold mu_.
std::optional<Json> LocalSettings::read() const {
  auto text = read_file(path_);
  if (!text) return Json::object();
  auto j = parse_json(*text);
  if (!j || !j->is_object()) {
    log_warning(LOGGER, "LocalSettings: config file corrupt (" +
                            std::string(j ? "top level is not an object" : "invalid JSON") +
                            ") \xE2\x80\x94 returning empty settings");
    return std::nullopt;
  }
  return j;
}

// The tenant id is ignored, as the file serves one user. The fallback covers a missing key and a
// damaged file; a key stored as null returns null, not the fallback.
Json LocalSettings::get_setting(std::string_view key, std::optional<int64_t>, const Json& fallback) {
  std::lock_guard lk(mu_);
  auto data = read();
  if (!data) return fallback;
  auto it = data->find(key_of(key));
  return it == data->end() ? fallback : *it;
}

std::optional<std::string> LocalSettings::set_setting(std::string_view key, const Json& value, std::optional<int64_t>) {
  std::lock_guard lk(mu_);
  auto data = read();
  if (!data) {
    // Keep the damaged file beside the new one instead of overwriting it.
    std::error_code ec;
    auto aside = path_;
    // Colons are dropped from the time to keep the file name portable, so a time part 12:30:05
    // becomes 123005.
    aside += ".corrupt-" + replace_all(now_utc_z(), ":", "");
    std::filesystem::rename(path_, aside, ec);
    // Stopping here leaves the damaged file untouched, since going on would replace it with a file
    // holding just the new key.
    if (ec) return "cannot set aside the damaged settings file: " + ec.message();
    log_warning(LOGGER, "LocalSettings: damaged settings file kept as " + aside.string());
    data = Json::object();
  }
  (*data)[key_of(key)] = value;
  if (auto err = make_dirs(path_.parent_path(), 0700)) return err;
  // The whole object is rewritten, so the other keys survive because they were read under the same
  // lock.
  return write_file_atomic(path_, dump_pretty(*data) + "\n", 0600);
}

// Passes the tenant id on to the callback, unlike LocalSettings; without a callback the caller's
// fallback is the answer.
Json TenantSettings::get_setting(std::string_view key, std::optional<int64_t> tenant_id, const Json& fallback) {
  return get_ ? get_(key, tenant_id, fallback) : fallback;
}

std::optional<std::string> TenantSettings::set_setting(std::string_view key, const Json& value,
                                                       std::optional<int64_t> tenant_id) {
  if (set_) set_(key, value, tenant_id);
  return std::nullopt;
}

}  // namespace kav::providers
