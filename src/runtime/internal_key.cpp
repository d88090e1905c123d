/*
 * Finds the shared service key and wraps it as a request header. The environment is asked first;
 * failing that, .env files are searched folder by folder, and the first non-empty value ends the
 * search. An empty string stands for "no key" at each step, and the header list is then empty too.
 */
#include "runtime/internal_key.hpp"

#include <cstdlib>
#include <filesystem>

#include "common/files.hpp"
#include "common/text.hpp"

namespace kav {
namespace {

// Removes one pair of double quotes, then one of single quotes, so "'k'" becomes k. The length
// check keeps a lone quote from counting as both ends.
std::string strip_quotes(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
  return v;
}

// The value of the first INTERNAL_SERVICE_KEY line of a .env file, or "".
std::string key_from_env_file(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return {};
  for (const auto& raw : split(*text, '\n')) {
    const std::string line = strip(raw);
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (strip(line.substr(0, eq)) != "INTERNAL_SERVICE_KEY") continue;
    // Only the first '=' splits the line, so the value may itself contain '='.
    return strip_quotes(strip(line.substr(eq + 1)));
  }
  return {};
}

}  // namespace

InternalKey resolve_internal_key_with_source() {
  if (const char* v = std::getenv("INTERNAL_SERVICE_KEY")) {
    std::string key = strip(v);
    // A blank variable counts as unset and falls through to the files.
    if (!key.empty()) return {key, false};
  }
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return {};
  while (true) {
    for (const char* rel : {".env", "infrastructure/docker/.env", "docker/.env"}) {
      std::string key = key_from_env_file(dir / rel);
      if (!key.empty()) return {key, true};
    }
    // The root is its own parent, so without this test the loop would never end.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return {};
}

std::string resolve_internal_key() { return resolve_internal_key_with_source().value; }

http::HeaderList make_internal_headers() {
  const std::string key = resolve_internal_key();
  if (key.empty()) return {};
  return {{"X-Internal-Key", key}};
}

}  // namespace kav
