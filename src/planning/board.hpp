#pragma once
// The project management board: epics and stories in four columns (backlog,
// approved, review, completed) with milestone abbreviations, flags and
// progress, its side views, and the card actions people take on it. The
// board keeps its own rules for moving cards beside the plain status updates
// of the story routes; every action is one transaction.
#include <optional>
#include <string>

#include "common/json.hpp"
#include "runtime/db.hpp"
#include "runtime/error.hpp"

namespace kav::planning {

// Filters shared by the board and the epic list.
struct BoardFilter {
  std::optional<int64_t> phase_id, service_id;
  bool include_unassigned = false;  // with service_id: cards without a service too
  std::optional<int64_t> milestone_id, category_id;
  std::optional<std::string> tags;  // comma-separated
};

Json board_preflight(Db& db, const std::string& project);
Json board(Db& db, const std::string& project, const BoardFilter& filter);
Json board_quality(Db& db, const std::string& project, const std::string& story_id);
Json board_backlog(Db& db, const std::string& project);
Json board_completed(Db& db, const std::string& project);
Json board_epics(Db& db, const std::string& project, const BoardFilter& filter);
Json board_archive(Db& db, const std::string& project, std::optional<int64_t> phase_id);
Json board_schedule(Db& db, const std::string& project);

Result<Json> move_card(Db& db, const std::string& project, const Json& body);
Json clear_completed(Db& db, const std::string& project);
Result<Json> reactivate_story(Db& db, const std::string& project, const std::string& story_id);
Result<Json> archive_board_story(Db& db, const std::string& project, const std::string& story_id);
Result<Json> archive_board_epic(Db& db, const std::string& project, const std::string& epic_id);
Result<Json> flag_card(Db& db, const std::string& project, const std::string& id);
Result<Json> rework_card(Db& db, const std::string& project, const std::string& id, const Json& body);
Result<Json> update_card(Db& db, const std::string& project, const Json& body);
Result<Json> bulk_approve(Db& db, const std::string& project, const Json& body);

}  // namespace kav::planning
