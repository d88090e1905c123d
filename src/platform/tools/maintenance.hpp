#pragma once
// One-shot operator work on platform.db and on the older shared database it
// was split out of. Every command that changes an existing file first takes a
// fresh backup of it beside the file, and refuses to go on without one.
#include <filesystem>

#include "storage/migrate.hpp"

namespace kav::platform {

namespace fs = std::filesystem;
using storage::ToolRun;

// Copies the platform tables out of the older database into platform.db
// (created or brought up to date first), then raises the id counters of the
// job tables to the highest copied id.
ToolRun copy_from_legacy(const fs::path& src, const fs::path& dest, bool dry_run, bool upsert, bool verbose);

struct DropOptions {
  bool dry_run = false;
  bool confirm = false;
  bool restore = false;
};
// Drops the platform tables from the older database once platform.db holds
// at least as many rows of each; --restore recreates their empty structures.
ToolRun drop_from_legacy(const fs::path& src, const fs::path& platform_db, const DropOptions& options);

// The layout scripts; each is safe to run again.
ToolRun migrate_user_api_keys_schema(const fs::path& db_path, bool rollback);
ToolRun migrate_access_codes_tenant(const fs::path& db_path);
ToolRun migrate_user_tenants_table(const fs::path& db_path);
ToolRun migrate_user_tenant_data(const fs::path& db_path);
ToolRun rollback_platform_tenant_changes(const fs::path& db_path);

}  // namespace kav::platform
