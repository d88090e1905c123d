// Badges of the calling user: an event counts for the user of the
// credential, so these commands are meant to run with a personal access
// token (the service key has no user and is refused).
#include "gamification/cli/commands.hpp"

#include "cli/client.hpp"
#include "cli/output.hpp"

namespace kav::gamification {
namespace {

using namespace kav::cli;

const Peer& gamification() {
  return peer("gamification");
}

// Sends one event and prints the codes it newly earned, not the whole reply. A reply that is no
// object, or lacks newly_earned, prints an empty array, so the output keeps one shape.
void cmd_log_badge_event(const Args& args) {
  Json body{{"event_type", args.value("event_type")}};
  if (auto text = args.str("metadata")) {
    // Metadata is parsed before the request, so malformed text or a non-object such as [1] is
    // reported without an event being counted. The lines after each _err use the parsed value and
    // so rely on _err not returning.
    std::string error;
    auto metadata = parse_json(*text, error);
    if (!metadata) _err("--metadata must be valid JSON: " + error);
    if (!metadata->is_object()) _err("--metadata must be a JSON object");
    body["metadata"] = std::move(*metadata);
  }
  Json reply = request_or_exit(gamification(), {.method = "POST", .path = "/api/badges/events", .body = body});
  _out(reply.is_object() ? reply.value("newly_earned", Json::array()) : Json::array());
}

// Both forms fetch the same catalog. With --earned-only the filtering happens here: categories and
// tiers are walked in reply order and the awarded badges end up in one flat array, without their
// grouping. A missing key falls back to an empty container and adds nothing.
void cmd_list_badges(const Args& args) {
  Json reply = request_or_exit(gamification(), {.path = "/api/badges"});
  if (!args.flag("earned_only")) {
    _out(reply);
    return;
  }
  Json earned = Json::array();
  const Json categories = reply.value("categories", Json::array());
  for (const auto& category : categories) {
    const Json tiers = category.value("tiers", Json::object());
    for (const auto& tier : tiers)
      for (const auto& badge : tier.value("badges", Json::array()))
        if (json_str(badge, "state") == "awarded") earned.push_back(badge);
  }
  _out(earned);
}

void cmd_get_badge_stats(const Args&) {
  _out(request_or_exit(gamification(), {.path = "/api/badges/stats"}));
}

void cmd_get_badge_category_summary(const Args&) {
  _out(request_or_exit(gamification(), {.path = "/api/badges/category-summary"}));
}

void cmd_get_latest_badge_awards(const Args& args) {
  // An absent limit and an explicit 0 both become 10; other values are sent on as given.
  int64_t limit = args.integer("limit").value_or(10);
  if (limit == 0) limit = 10;
  _out(request_or_exit(gamification(),
                       {.path = "/api/badges/latest-awards", .query = {{"limit", std::to_string(limit)}}}));
}

constexpr std::string_view NEEDS_EVENT_TYPE[] = {"event_type"};

// Options are declared with dashes but read with underscores: --event-type is
// args.value("event_type"). Renaming one means changing the lookup too, and for this option also
// NEEDS_EVENT_TYPE.
constexpr OptSpec LOG_EVENT[] = {{"--event-type"},
                                 {"--metadata", Opt::text, false, {}, "JSON object, e.g. {\"doc_id\": 42}"}};
constexpr OptSpec LIST_BADGES[] = {{"--earned-only", Opt::presence, false, {}, "only the badges already awarded"}};
constexpr OptSpec LATEST_AWARDS[] = {{"--limit", Opt::integer, false, {}, "how many (default 10, at most 50)"}};

constexpr CommandSpec COMMANDS[] = {
    {"log-badge-event",
     "gamification",
     cmd_log_badge_event,
     LOG_EVENT,
     {},
     "count an event for your badges",
     NEEDS_EVENT_TYPE},
    {"list-badges", "gamification", cmd_list_badges, LIST_BADGES, {}, "the badge catalog with your badges' states"},
    {"get-badge-stats", "gamification", cmd_get_badge_stats, {}, {}, "your event counters"},
    {"get-badge-category-summary",
     "gamification",
     cmd_get_badge_category_summary,
     {},
     {},
     "your awarded and total badges per category and tier"},
    {"get-latest-badge-awards",
     "gamification",
     cmd_get_latest_badge_awards,
     LATEST_AWARDS,
     {},
     "your most recent badge awards"},
};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const cli::CommandSpec> gamification_commands() {
  return COMMANDS;
}

}  // namespace kav::gamification
