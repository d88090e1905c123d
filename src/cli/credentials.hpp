#pragma once
// The per-context credential file: {"kav_token": ..., "email": ...}, owner-only.
#include <filesystem>
#include <optional>
#include <string>

namespace kav::cli {

std::filesystem::path credential_file_path();  // qel_credentials[.<context>].json
std::optional<std::string> load_kav_token();    // KAV_PAT, else the file's kav_token
std::optional<std::string> load_email();
// Merges the token (and the e-mail when given) into the file. Returns an error text.
std::optional<std::string> save_kav_token(const std::string& token, const std::optional<std::string>& email);
// Replaces the whole file with {"email": email}.
std::optional<std::string> save_email_only(const std::string& email);
void clear_credential();

}  // namespace kav::cli
