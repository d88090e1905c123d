#include "cli/command.hpp"

#include <algorithm>
#include <string>

#include "cli/output.hpp"
#include "runtime/profile.hpp"

namespace kav::cli {

void Args::set(std::string snake_name, ArgValue v) {
  for (auto& [k, old] : values_)
    if (k == snake_name) {
      old = std::move(v);
      return;
    }
  values_.emplace_back(std::move(snake_name), std::move(v));
}

const ArgValue* Args::find(std::string_view name) const {
  for (const auto& [k, v] : values_)
    if (k == name) return &v;
  return nullptr;
}

std::optional<std::string> Args::str(std::string_view name) const {
  const ArgValue* v = find(name);
  if (!v) return std::nullopt;
  if (auto s = std::get_if<std::string>(v)) return *s;
  if (auto i = std::get_if<int64_t>(v)) return std::to_string(*i);
  return std::nullopt;
}

std::optional<int64_t> Args::integer(std::string_view name) const {
  const ArgValue* v = find(name);
  if (!v) return std::nullopt;
  if (auto i = std::get_if<int64_t>(v)) return *i;
  return std::nullopt;
}

std::optional<double> Args::number(std::string_view name) const {
  const ArgValue* v = find(name);
  if (!v) return std::nullopt;
  if (auto d = std::get_if<double>(v)) return *d;
  if (auto i = std::get_if<int64_t>(v)) return static_cast<double>(*i);
  return std::nullopt;
}

bool Args::flag(std::string_view name) const {
  const ArgValue* v = find(name);
  if (!v) return false;
  if (auto b = std::get_if<bool>(v)) return *b;
  return false;
}

bool Args::has(std::string_view name) const { return find(name) != nullptr; }

std::string snake_name(std::string_view option) {
  while (!option.empty() && option.front() == '-') option.remove_prefix(1);
  std::string s(option);
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

bool check_saas_only_gate(std::string_view command, const std::set<std::string_view>& saas_only) {
  if (saas_only.contains(command) && IS_DESKTOP()) {
    print_err_line("'" + std::string(command) +
                   "' targets a SaaS-only endpoint and is not available in desktop profile (DEPLOY_PROFILE=desktop).");
    return false;
  }
  return true;
}

}  // namespace kav::cli
