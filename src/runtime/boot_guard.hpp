#pragma once
// Keeps hosted-only components out of desktop installations.
#include <array>
#include <span>
#include <string_view>

namespace kav {

// Platform routers that exist only in a hosted installation.
inline constexpr std::array<std::string_view, 5> SAAS_ONLY_MODULES{"auth", "access_codes", "tenants", "user_tenants",
                                                                   "users_admin"};

// Components announce themselves here when they are linked into a program.
// Returns true so it can initialise a static.
bool register_loadable_module(std::string_view name);
bool is_module_loadable(std::string_view name);

// Saas: nothing (a packaged build logs a warning). Desktop from source: logs that
// the guard was skipped. Desktop packaged: throws when any listed module is loadable.
void run_desktop_boot_guard(std::span<const std::string_view> saas_only_modules = SAAS_ONLY_MODULES);

// Each hosted-only component calls this when it is loaded; throws under desktop.
void assert_saas_only(std::string_view module_name);

}  // namespace kav
