#pragma once
// The installation-wide settings sections and the setup wizard's drafts.
// Each section is one JSON object in global_settings. Values inside
// `api_credentials` are secrets: stored sealed (Fernet, under the same secret
// as provider keys), shown to every reader only as "****" and their last four
// characters, and a shown value written back leaves the secret as it was.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/failure.hpp"
#include "runtime/db.hpp"

namespace kav::platform {

inline constexpr std::array<std::string_view, 7> SETTING_SECTIONS{
    "default_file_tree",      "appearance", "api_credentials", "default_model", "notifications",
    "defender_exclusion_tip", "guided_tour"};
inline constexpr std::string_view CREDENTIAL_SECTION = "api_credentials";

// "****" followed by the last four characters (all of them when fewer).
std::string mask_credential(std::string_view secret);
// Why a default_file_tree payload is refused, or nullopt.
std::optional<std::string> file_tree_refusal(const Json& section);

Json list_settings(Db& db);
Json global_settings(Db& db);
Result<Json> patch_global_settings(Db& db, const Json& body);
Result<Json> get_setting(Db& db, std::string_view key);
Result<Json> put_setting(Db& db, std::string_view key, const Json& value);
// Seals any credential still stored in clear (an older file, an import);
// does nothing when no secret is configured. Returns how many were sealed.
int seal_stored_credentials(Db& db);

Result<Json> save_wizard_draft(Db& db, const std::string& name, const Json& state);
Result<Json> get_wizard_draft(Db& db, const std::string& name);
void delete_wizard_draft(Db& db, const std::string& name);

}  // namespace kav::platform
