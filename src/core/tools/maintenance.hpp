#pragma once
// One-shot maintenance of core.db files, run by an operator.
#include <filesystem>
#include <string>
#include <vector>

namespace kav::core {

// Each returns the lines it reports; throws on failure (nothing changed then).
std::vector<std::string> copy_from_legacy(const std::filesystem::path& src, const std::filesystem::path& dest);
std::vector<std::string> add_phase_update_cascade(const std::filesystem::path& db_path);
std::vector<std::string> add_tenant_column(const std::filesystem::path& db_path);
std::vector<std::string> remove_tenant_column(const std::filesystem::path& db_path);

}  // namespace kav::core
