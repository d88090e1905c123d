#pragma once
// The approval queue, where agents park actions that need a person's
// decision, and the append-only audit log of those decisions.
#include <optional>
#include <string>

#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::execution {

// {"items": [...]}, newest first; only `status` when given.
Json list_approvals(Db& db, const std::string& project, const std::optional<std::string>& status);
// 201 data {"id"}; the item starts `pending`.
Result<Json> add_approval(Db& db, const std::string& project, const Json& body);
// {"ok": true}. The decision and its audit row are written together or not at all.
Result<Json> decide_approval(Db& db, const std::string& project, int64_t id, const Json& body);
// The project of an item.
std::optional<std::string> approval_project(Db& db, int64_t id);

struct AuditQuery {
  std::string project;
  std::optional<std::string> reviewer, action, date_from, date_to;
  int64_t page = 1;
  int64_t page_size = 50;
};
// {"entries": [...], "total"}, newest first.
Json approval_audit_log(Db& db, const AuditQuery& q);

}  // namespace kav::execution
