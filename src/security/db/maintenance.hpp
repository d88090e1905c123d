#pragma once
// One-shot operator work on security.db.
#include <filesystem>

#include "storage/migrate.hpp"

namespace kav::security {

// Copies the scan runs, findings and tickets out of the older shared
// database. The destination is initialised only when it is new; an existing
// one is backed up first and its id counters are left alone.
storage::ToolRun copy_from_legacy(const std::filesystem::path& src, const std::filesystem::path& dest, bool dry_run,
                                  bool upsert, bool verbose);

}  // namespace kav::security
