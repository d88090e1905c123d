#pragma once
// The review of one skill run: a block of suggestions, each with typed
// enhancements that a person submits to Planning's intake or dismisses.
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::execution {

// "invalid type '{type}'; must be one of ['bug', 'feature', 'security', 'skill']" unless it is one.
std::optional<std::string> enhancement_type_error(const Json& type);

// 201 {"id"}: a `pending_review` block for the run.
Result<Json> create_block(Db& db, const Json& body);
Result<Json> set_block_status(Db& db, int64_t id, const Json& body);
Result<Json> add_block_event(Db& db, int64_t id, const Json& body);
// The block's events, oldest first, metadata parsed.
Json list_block_events(Db& db, int64_t id);

Json list_suggestions(Db& db, int64_t block_id, bool include_dismissed);
// body: type, body, data (object), and the review's category.
Result<Json> create_suggestion(Db& db, int64_t block_id, const Json& body);
Result<Json> dismiss_suggestion(Db& db, int64_t id);

Json list_enhancements(Db& db, int64_t suggestion_id, bool include_dismissed);
// The hub row and its typed row, in one transaction.
Result<Json> create_enhancement(Db& db, int64_t suggestion_id, const Json& body);
Json dismiss_all_enhancements(Db& db, int64_t suggestion_id);
Result<Json> mark_enhancement_submitted(Db& db, int64_t id, const Json& body);
Result<Json> dismiss_enhancement(Db& db, int64_t id);

// The project owning a block, suggestion or enhancement (through its run).
std::optional<std::string> block_project(Db& db, int64_t id);
std::optional<std::string> suggestion_project(Db& db, int64_t id);
std::optional<std::string> enhancement_project(Db& db, int64_t id);

// {"count"}: the project's blocks stored `pending_review`.
Json pending_block_count(Db& db, const std::string& project);
// {"count"}: non-dismissed suggestions in the project's `pending_review` blocks.
Json pending_feedback_count(Db& db, const std::string& project);

struct BlockQuery {
  std::string project;
  int64_t page = 1, page_size = 20;
  std::optional<std::string> skill_name, date_from, date_to;
  bool show_archived = false;
};
// {"blocks": [...], "total"}
Json list_project_blocks(Db& db, const BlockQuery& q);
Result<Json> delete_project_block(Db& db, const std::string& project, int64_t id);
// {"skill_names": [...]}
Json block_skill_names(Db& db, const std::string& project);
// {"ownership": false} or {"ownership": true, "suggestion": {...}}; 404 when unknown.
Result<Json> suggestion_ownership(Db& db, const std::string& project, int64_t id);

}  // namespace kav::execution
