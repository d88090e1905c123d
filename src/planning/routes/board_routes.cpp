// The project management board: its views and card actions.
#include "common/text.hpp"
#include "planning/board.hpp"
#include "planning/routes/handlers.hpp"

namespace kav::planning::handlers {
namespace {

// The match is exact: "TRUE", "yes" and an absent parameter all count as off.
bool switched_on(const std::optional<std::string>& v) {
  return v && (*v == "1" || *v == "true");
}

// Phase and service filters: both integers when given.
BoardFilter filter_of(Call& c) {
  BoardFilter f;
  // Either bad value ends in one message naming both parameters. Only these two reads are covered;
  // other integers keep the error query_int raises itself.
  try {
    f.phase_id = c.query_int("phase_id");
    f.service_id = c.query_int("service_id");
  } catch (const http::BadRequest&) {
    throw http::BadRequest("phase_id and service_id must be integers");
  }
  f.include_unassigned = switched_on(c.query("include_unassigned"));
  return f;
}

// Card ids in the path of the card actions are trimmed and upper-cased.
std::string card_id(Call& c, std::string_view name) {
  // A path value of " epic-1-s2 " becomes "EPIC-1-S2".
  return to_upper(strip(c.param(name)));
}

}  // namespace

// The handlers from here on only gather arguments from the call; a planning function does the
// work, and its result or error goes back unchanged.
Result<Json> get_board_preflight(Call& c) {
  return board_preflight(c.db(), c.project());
}

Result<Json> get_board(Call& c) {
  // The shared filters come first, then those only the full board takes. The epics view stops at
  // filter_of, leaving milestone, category and tags at their defaults.
  BoardFilter f = filter_of(c);
  f.milestone_id = c.query_int("milestone_id");
  f.category_id = c.query_int("category_id");
  f.tags = c.query("tags");
  return board(c.db(), c.project(), f);
}

Result<Json> get_board_quality(Call& c) {
  return board_quality(c.db(), c.project(), card_id(c, "story"));
}
Result<Json> get_board_backlog(Call& c) {
  return board_backlog(c.db(), c.project());
}
Result<Json> get_board_completed(Call& c) {
  return board_completed(c.db(), c.project());
}
Result<Json> get_board_epics(Call& c) {
  return board_epics(c.db(), c.project(), filter_of(c));
}
Result<Json> get_board_archive(Call& c) {
  // Reads phase_id directly, so a bad value does not get filter_of's combined message.
  return board_archive(c.db(), c.project(), c.query_int("phase_id"));
}
Result<Json> get_board_schedule(Call& c) {
  return board_schedule(c.db(), c.project());
}

// There is no card id in the path here, so card_id's trimming and upper-casing are not applied;
// the body is handed on as sent. The same holds for the card update and bulk approval.
Result<Json> post_board_move(Call& c) {
  return move_card(c.db(), c.project(), c.body());
}
Result<Json> post_board_clear_completed(Call& c) {
  return clear_completed(c.db(), c.project());
}
Result<Json> post_board_reactivate(Call& c) {
  return reactivate_story(c.db(), c.project(), card_id(c, "story"));
}
Result<Json> post_board_archive_story(Call& c) {
  return archive_board_story(c.db(), c.project(), card_id(c, "story"));
}
Result<Json> post_board_archive_epic(Call& c) {
  return archive_board_epic(c.db(), c.project(), card_id(c, "epic"));
}
Result<Json> post_board_flag(Call& c) {
  return flag_card(c.db(), c.project(), card_id(c, "story"));
}
// Takes both sources: the normalised story id from the path and the details from the body.
Result<Json> post_board_rework(Call& c) {
  return rework_card(c.db(), c.project(), card_id(c, "story"), c.body());
}
Result<Json> patch_board_card(Call& c) {
  return update_card(c.db(), c.project(), c.body());
}
Result<Json> post_board_bulk_approve(Call& c) {
  return bulk_approve(c.db(), c.project(), c.body());
}

}  // namespace kav::planning::handlers
