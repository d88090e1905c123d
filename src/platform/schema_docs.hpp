#pragma once
// A project's database schema documents (Markdown with entity-relationship
// diagrams): each content change numbered as a snapshot, and for the
// project-wide cross-database diagram a log of its structural changes.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "runtime/db.hpp"

namespace kav::platform {

// An entity block of a diagram: `NAME { <type> <field> ... }`, its fields
// by name with their whole definitions, in the order they appear.
struct SchemaEntity {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;  // name -> definition
};

std::vector<SchemaEntity> parse_schema_entities(std::string_view content);
// {added, removed, modified} between two documents' entities.
Json structural_diff(const std::vector<SchemaEntity>& before, const std::vector<SchemaEntity>& after);
// "Tables: 2 added (A, B); 1 modified", or "No structural changes".
std::string diff_summary(const Json& diff);

Result<Json> sync_cross_db_doc(Db& db, const std::string& project, const std::string& content, const Json& databases);
Result<Json> get_cross_db_doc(Db& db, const std::string& project);
Json list_schema_snapshots(Db& db, const std::string& project, const std::string& doc_type,
                           const std::optional<std::string>& db_name);
Result<Json> get_schema_snapshot(Db& db, const std::string& project, int64_t snapshot_id);
Result<Json> restore_schema_snapshot(Db& db, const std::string& project, int64_t snapshot_id);
Json list_schema_diffs(Db& db, const std::string& project);
Result<Json> get_schema_diff(Db& db, const std::string& project, int64_t entry_id);

}  // namespace kav::platform
