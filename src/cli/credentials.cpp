/*
 * Keeps one small JSON object per active context on disk and reads the login token and e-mail from
 * it. Each file access asks for the path anew, so it follows the context that is active at that
 * moment. Loads treat a missing, unparsable or non-object file as an empty object, while saves
 * write the whole file again and pass back the writer's error text.
 */
#include "cli/credentials.hpp"

#include <cstdlib>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "runtime/contexts.hpp"
#include "runtime/paths.hpp"

namespace kav::cli {
namespace {

Json read_credentials() {
  auto text = read_file(credential_file_path());
  if (!text) return Json::object();
  auto j = parse_json(*text);
  if (!j || !j->is_object()) return Json::object();
  return *j;
}

std::optional<std::string> write_credentials(const Json& data) {
  // Owner-only from the moment the file exists, replaced atomically.
  return write_file_atomic(credential_file_path(), dump_compact(data), 0600);
}

std::optional<std::string> non_empty_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Context "local" keeps the plain file name, while a context "dev" gives qel_credentials.dev.json.
std::filesystem::path credential_file_path() {
  const auto dir = resolve_user_data_dir();
  const std::string ctx = read_active_context(dir);
  return dir / (ctx == "local" ? std::string("qel_credentials.json") : "qel_credentials." + ctx + ".json");
}

// A KAV_PAT that is blank after stripping counts as unset, so the file is still consulted.
std::optional<std::string> load_kav_token() {
  if (const char* pat = std::getenv("KAV_PAT")) {
    std::string t = strip(pat);
    if (!t.empty()) return t;
  }
  return non_empty_member(read_credentials(), "kav_token");
}

std::optional<std::string> load_email() { return non_empty_member(read_credentials(), "email"); }

// Reads before writing so that other members survive; without an e-mail, the stored one stays.
std::optional<std::string> save_kav_token(const std::string& token, const std::optional<std::string>& email) {
  Json data = read_credentials();
  data["kav_token"] = token;
  if (email) data["email"] = *email;
  return write_credentials(data);
}

std::optional<std::string> save_email_only(const std::string& email) { return write_credentials(Json{{"email", email}}); }

// The error_code overload keeps remove from throwing, for example when no file exists.
void clear_credential() {
  std::error_code ec;
  std::filesystem::remove(credential_file_path(), ec);
}

}  // namespace kav::cli
