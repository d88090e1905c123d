#pragma once
// Contexts: which deployment a caller talks to, and each peer's base URL.
#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kav {

namespace fs = std::filesystem;

inline constexpr std::string_view DEFAULT_CONTEXT = "local";
inline constexpr int DESKTOP_PORT_OFFSET = 1000;
inline constexpr int PROBE_TIMEOUT_MS = 300;

// The service keys are the keys of the peer table (runtime/peers.hpp), in its order.

// The context file, read whole; any fault reads as an empty object.
fs::path context_file_path(const fs::path& data_dir);
Json read_context_file(const fs::path& data_dir);

struct CustomContext {
  std::map<std::string, std::string> urls;
  std::optional<std::string> environment;
  std::optional<std::string> product_mode;
};

std::map<std::string, CustomContext> read_custom_contexts(const fs::path& data_dir);
std::map<std::string, CustomContext> get_custom_contexts();
std::vector<std::string> known_context_names(const fs::path& data_dir);

std::string read_active_context(const fs::path& data_dir);
std::string get_active_context();
// "env", "persisted" or "default": which source decided the active context.
std::string active_context_source(const fs::path& data_dir);

std::expected<void, std::string> set_active_context(std::string_view name);
std::expected<void, std::string> create_custom_context(std::string_view name,
                                                       const std::map<std::string, std::string>& urls,
                                                       const std::optional<std::string>& environment,
                                                       const std::optional<std::string>& product_mode);
std::expected<void, std::string> delete_custom_context(std::string_view name);
std::optional<std::string> find_context_for(std::string_view environment, std::string_view product_mode);

// "saas" (development stack on the plain ports) or "desktop" (ports + 1000);
// probed once per process.
std::string detect_local_deploy_profile();
void reset_probe_for_tests();

// The hosted deployment's URL for a key.
std::string saas_service_url(std::string_view key);

std::string resolve_service_url(std::string_view env_var, std::string_view service_key,
                                std::string_view local_default);
// Every key's local URL after the desktop shift, ignoring overrides.
std::map<std::string, std::string> resolve_local_service_urls();

}  // namespace kav
