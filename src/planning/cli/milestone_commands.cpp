// Milestones, work-in-progress milestones, their ideas, and milestone-epic links.
#include <regex>

#include "cli/output.hpp"
#include "common/text.hpp"
#include "planning/cli/handlers.hpp"

namespace kav::planning::commands {
namespace {

using cli::_err;
using cli::_out;

constexpr std::string_view TAGS_MESSAGE = "--tags must be a JSON array string, e.g. '[\"ui\",\"api\"]'";

// A stored or sent tags value as an array; unreadable text is [].
Json tags_array(const Json& v) {
  if (v.is_array()) return v;
  // The text ["ui"] becomes a one-element array. Text that parses to something else, such as an
  // object, falls through to the empty array, and so does null.
  if (v.is_string())
    if (auto j = parse_json(v.get<std::string>()); j && j->is_array()) return *j;
  return Json::array();
}

// --tags as given: a JSON array, or exit with the format message.
Json tags_option(const Args& args) {
  // A missing option reads as "[]", so the add commands send an empty array. A caller for whom
  // missing means "leave as it is" must test for the option first, as cmd_update_milestone does.
  auto j = parse_json(args.str("tags").value_or("[]"));
  // Valid JSON is not enough: {"a":1} parses but is refused because it is not an array.
  if (!j || !j->is_array()) _err(TAGS_MESSAGE);
  return *j;
}

// Upper-cases before matching, so "ui" is accepted and returned as "UI", while "UI2" and "ABCDE"
// are refused. Callers send and print the upper-case form.
std::string abbreviation_option(const Args& args) {
  const std::string abbr = to_upper(args.value("abbreviation"));
  static const std::regex letters("^[A-Z]{1,4}$");
  if (!std::regex_match(abbr, letters)) _err("--abbreviation must be 1-4 letters");
  return abbr;
}

// --category-id, else the id of the category named by --category (created
// when the project has none of that name), else null.
Json category_option(const Args& args, const std::string& project) {
  // The id wins over a name given beside it, and then no category request is made. Presence is
  // what counts, so an id of 0 is used too.
  if (auto id = args.integer("category_id")) return *id;
  const auto name = args.str("category");
  // A name of only spaces counts as none. Any other name is sent as typed, because the stripped
  // copy serves only this test.
  if (!name || strip(*name).empty()) return nullptr;
  Json reply = data_or_exit(planning_call(
      {.method = "POST", .path = "/milestone-categories", .body = Json{{"project_name", project}, {"name", *name}}}));
  return member_or(reply, "id", nullptr);
}

// The option name serves both for the lookup and for the message, so "impact" yields "--impact
// must be low, medium, or high". An option not given passes.
void check_rating(const Args& args, const char* option) {
  if (auto v = args.str(option); v && *v != "low" && *v != "medium" && *v != "high")
    _err(std::string("--") + option + " must be low, medium, or high");
}

// Title, description and ratings of an idea, as given.
Json idea_fields(const Args& args) {
  check_rating(args, "complexity");
  check_rating(args, "impact");
  // Holds only what the user gave, without the project, so that the update commands can tell from
  // an empty body that there is nothing to change.
  Json body = Json::object();
  for (const char* key : {"title", "description", "complexity", "impact"})
    if (auto v = args.str(key)) body[key] = *v;
  return body;
}

// The reply's member, or {"ok": true, "id"} when it has none.
void print_member_or_ok(const Json& reply, const char* member, int64_t id) {
  // A missing member and one that is null are treated alike, and both print the short confirmation
  // with the caller's id.
  const Json value = member_or(reply, member, nullptr);
  _out(value.is_null() ? Json{{"ok", true}, {"id", id}} : value);
}

// For example, "wip milestone 7 not found for project 'demo'".
std::string not_found_text(const char* what, int64_t id, const std::string& project) {
  return std::string(what) + " " + std::to_string(id) + " not found for project '" + project + "'";
}

// Creates an idea; a 404 or a reply without an idea id is the parent's not-found message.
void add_idea(const Args& args, const std::string& parent_path, const char* parent_noun, const char* parent_key,
              int64_t parent_id) {
  const std::string project = args.value("project");
  Json body = idea_fields(args);
  body["project_name"] = project;
  auto r = planning_call({.method = "POST", .path = parent_path + "/ideas", .body = body});
  // A 404 is let through on purpose, to end in the not-found message two lines below; other
  // refusals stop here with their own text.
  if (!r && r.error().status != 404) _err(refusal_text(r.error()));
  // A 404 becomes an empty object, so the single id test that follows covers both a missing parent
  // and a reply without an idea.
  const Json idea = r ? member_or(*r, "idea", Json::object()) : Json::object();
  if (!idea.is_object() || !idea.contains("id")) _err(not_found_text(parent_noun, parent_id, project));
  // The parent's id is printed under the key the caller chose, milestone_id or wip_milestone_id.
  // The idea's id comes from the reply and the title from the arguments.
  _out(Json{{"ok", true}, {"id", idea["id"]}, {parent_key, parent_id}, {"title", args.value("title")}});
}

// The caller builds the confirmation before the request is made, but it is printed only if the
// deletion went through, since data_or_exit ends the command on a refusal.
void delete_and_confirm(const Args& args, const std::string& path, Json out) {
  data_or_exit(planning_call({.method = "DELETE", .path = path, .query = {{"project", args.value("project")}}}));
  _out(out);
}

// Turns the --milestone reference into the milestone's JSON, from which the link commands take the
// id. The command ends here when nothing matches, so callers may use the result without a check.
Json resolved_milestone(const Args& args, bool by_name) {
  const std::string project = args.value("project"), ref = args.value("milestone");
  auto m = find_milestone(project, ref, by_name);
  if (!m) _err("milestone '" + ref + "' not found for project '" + project + "'");
  return *m;
}

}  // namespace

void cmd_get_epic_milestone(const Args& args) {
  const std::string epic = normalised(args.value("epic"));
  auto r = planning_call({.path = "/epics/" + seg(epic) + "/milestone", .query = {{"project", args.value("project")}}});
  // A failed request and a reply without a milestone both print {"milestone": null}, so this
  // command does not tell the two apart.
  _out(Json{{"milestone", r ? member_or(*r, "milestone", nullptr) : Json(nullptr)}});
}

void cmd_list_milestones(const Args& args) {
  Json milestones = member_or(data_or_exit(planning_call({.path = "/milestones",
                                                          .query = {{"project", args.value("project")},
                                                                    {"phase_id", opt_int_text(args, "phase_id")}}})),
                              "milestones", Json::array());
  // Rewrites the tags in place. A milestone with no tags member gains an empty array, and entries
  // that are not objects are printed unchanged.
  for (auto& m : milestones)
    if (m.is_object()) m["tags"] = tags_array(m.value("tags", Json(nullptr)));
  _out(milestones);
}

void cmd_get_wip_milestone(const Args& args) {
  const std::string project = args.value("project");
  const int64_t id = *args.integer("id");
  auto r = planning_call({.path = "/wip-milestones/" + std::to_string(id), .query = {{"project", project}}});
  // A failed request becomes null, so the object test below handles it together with a reply that
  // has no item.
  const Json item = r ? member_or(*r, "item", nullptr) : Json(nullptr);
  if (!item.is_object()) _err(not_found_text("wip milestone", id, project));
  Json out = item;
  out["tags"] = tags_array(item.value("tags", Json(nullptr)));
  // Ensures that the output has an ideas member, empty when the item carries none.
  out["ideas"] = member_or(item, "ideas", Json::array());
  _out(out);
}

void cmd_list_wip_abbreviations(const Args& args) {
  Json items =
      member_or(data_or_exit(planning_call({.path = "/wip-milestones", .query = {{"project", args.value("project")}}})),
                "items", Json::array());
  Json out = Json::array();
  for (const auto& i : items)
    if (!json_str(i, "abbreviation").empty()) out.push_back(i["abbreviation"]);
  _out(out);
}

void cmd_list_milestone_categories(const Args& args) {
  _out(member_or(
      data_or_exit(planning_call({.path = "/milestone-categories", .query = {{"project", args.value("project")}}})),
      "categories", Json::array()));
}

void cmd_add_milestone(const Args& args) {
  const std::string project = args.value("project"), name = args.value("name");
  // The abbreviation and tags are checked before category_option runs, because that call may
  // create a category; a bad option then ends the command with nothing stored.
  const std::string abbr = abbreviation_option(args);
  const Json tags = tags_option(args);
  const Json category = category_option(args, project);
  Json phase = nullptr;
  // An explicit --phase-id wins. Otherwise the core service is asked for the active phase, and if
  // that gives no object the phase stays null and the milestone is still added.
  if (auto p = args.integer("phase_id")) {
    phase = *p;
  } else if (auto active = look_up(peer("core"), {.path = "/phases/active", .query = {{"project", project}}});
             active && active->is_object()) {
    phase = active->value("id", Json(nullptr));
  }
  auto r = planning_call(
      {.method = "POST",
       .path = "/milestones",
       .body = Json{{"project_name", project},
                    {"name", name},
                    {"abbreviation", abbr},
                    {"description", args.str("description") ? Json(*args.str("description")) : Json(nullptr)},
                    {"category_id", category},
                    {"phase_id", phase},
                    {"tags", tags},
                    {"dependencies", args.str("dependencies") ? Json(*args.str("dependencies")) : Json(nullptr)}}});
  if (!r) _err("insert failed — name or abbreviation already taken for this project: " + refusal_text(r.error()));
  // Only the id comes from the reply. The category and phase shown are the values worked out
  // above, so the user sees which ones were chosen.
  _out(Json{{"ok", true},
            {"id", member_or(*r, "milestone_id", nullptr)},
            {"name", name},
            {"abbreviation", abbr},
            {"category_id", category},
            {"phase_id", phase}});
}

void cmd_add_wip_milestone(const Args& args) {
  const std::string project = args.value("project"), name = args.value("name");
  // Keeps the same order as cmd_add_milestone: the option checks come before the step that may
  // create a category.
  const std::string abbr = abbreviation_option(args);
  const Json tags = tags_option(args);
  const Json category = category_option(args, project);
  Json body{{"project_name", project},
            {"name", name},
            {"abbreviation", abbr},
            {"description", args.str("description") ? Json(*args.str("description")) : Json(nullptr)},
            {"category_id", category},
            {"tags", tags}};
  const Json phase = args.integer("phase_id") ? Json(*args.integer("phase_id")) : Json(nullptr);
  // A null phase is kept out of the request and appears only in the output.
  if (!phase.is_null()) body["phase_id"] = phase;
  auto r = planning_call({.method = "POST", .path = "/wip-milestones", .body = body});
  if (!r) _err("insert failed — name or abbreviation already taken for this project: " + refusal_text(r.error()));
  // The new id sits one level down here: a reply of {"item": {"id": 5}} prints id 5, and a reply
  // without an item prints null.
  _out(Json{{"ok", true},
            {"id", member_or(member_or(*r, "item", Json::object()), "id", nullptr)},
            {"name", name},
            {"abbreviation", abbr},
            {"category_id", category},
            {"phase_id", phase}});
}

void cmd_update_milestone(const Args& args) {
  const std::string project = args.value("project");
  const int64_t id = *args.integer("id");
  Json body{{"project_name", project}};
  for (const char* key : {"name", "description", "dependencies"})
    if (auto v = args.str(key)) body[key] = *v;
  // The guard matters: tags_option returns an empty array for a missing option, so without it an
  // update of the name alone would send empty tags as well.
  if (args.str("tags")) body["tags"] = tags_option(args);
  // The project is already in the body, so a size of 1 means no option was given; --name alone
  // makes it 2.
  if (body.size() == 1) _err("at least one of --name, --description, --tags, --dependencies is required");
  print_member_or_ok(
      data_or_exit(planning_call({.method = "PATCH", .path = "/milestones/" + std::to_string(id), .body = body})),
      "milestone", id);
}

void cmd_delete_milestone(const Args& args) {
  const int64_t id = *args.integer("id");
  delete_and_confirm(args, "/milestones/" + std::to_string(id), Json{{"ok", true}, {"id", id}});
}

void cmd_promote_wip_milestone(const Args& args) {
  const std::string project = args.value("project");
  Json body{{"project_name", project}};
  // An empty abbreviation counts as not given and is left out of the request.
  if (auto abbr = args.str("abbreviation"); abbr && !abbr->empty()) body["abbreviation"] = *abbr;
  // With --category this may create the category before the promotion is asked for. A null result
  // is left out rather than sent.
  if (const Json category = category_option(args, project); !category.is_null()) body["category_id"] = category;
  if (auto phase = args.integer("phase_id")) body["phase_id"] = *phase;
  // Sent only when the flag is set; its absence is not sent as false.
  if (args.flag("skip_intake")) body["skip_intake"] = true;
  _out(data_or_exit(planning_call({.method = "POST",
                                   .path = "/wip-milestones/" + std::to_string(*args.integer("id")) + "/promote",
                                   .body = body})));
}

void cmd_delete_wip_milestone(const Args& args) {
  const int64_t id = *args.integer("id");
  delete_and_confirm(args, "/wip-milestones/" + std::to_string(id), Json{{"ok", true}, {"id", id}});
}

// The path, noun and key passed on are all that sets this apart from cmd_add_wip_milestone_idea;
// the request and its error handling are in add_idea.
void cmd_add_milestone_idea(const Args& args) {
  const int64_t m = *args.integer("milestone_id");
  add_idea(args, "/milestones/" + std::to_string(m), "milestone", "milestone_id", m);
}

void cmd_update_milestone_idea(const Args& args) {
  // Priority is capitalised, unlike complexity and impact: "High" is right here and "high" there,
  // so the two checks cannot share one list.
  if (auto p = args.str("priority"); p && *p != "High" && *p != "Medium" && *p != "Low")
    _err("--priority must be 'High', 'Medium', or 'Low'");
  Json body = idea_fields(args);
  if (auto p = args.str("priority")) body["priority"] = *p;
  // Has to come before project_name is added, since the body could not be empty after that.
  if (body.empty()) _err("at least one of --title, --description, --complexity, --impact, --priority is required");
  body["project_name"] = args.value("project");
  // This is the idea's id; the milestone's own id goes only into the path.
  const int64_t id = *args.integer("id");
  print_member_or_ok(
      data_or_exit(planning_call(
          {.method = "PATCH",
           .path = "/milestones/" + std::to_string(*args.integer("milestone_id")) + "/ideas/" + std::to_string(id),
           .body = body})),
      "idea", id);
}

void cmd_delete_milestone_idea(const Args& args) {
  const int64_t m = *args.integer("milestone_id"), id = *args.integer("id");
  // Both ids go into the path, so the idea is addressed under its milestone, and both are repeated
  // in the confirmation.
  delete_and_confirm(args, "/milestones/" + std::to_string(m) + "/ideas/" + std::to_string(id),
                     Json{{"ok", true}, {"id", id}, {"milestone_id", m}});
}

void cmd_add_wip_milestone_idea(const Args& args) {
  const int64_t w = *args.integer("wip_milestone_id");
  add_idea(args, "/wip-milestones/" + std::to_string(w), "wip milestone", "wip_milestone_id", w);
}

// Follows cmd_update_milestone_idea without the priority, so idea_fields alone supplies everything
// that can change.
void cmd_update_wip_milestone_idea(const Args& args) {
  Json body = idea_fields(args);
  if (body.empty()) _err("at least one of --title, --description, --complexity, --impact is required");
  body["project_name"] = args.value("project");
  const int64_t id = *args.integer("id");
  print_member_or_ok(
      data_or_exit(planning_call({.method = "PATCH",
                                  .path = "/wip-milestones/" + std::to_string(*args.integer("wip_milestone_id")) +
                                          "/ideas/" + std::to_string(id),
                                  .body = body})),
      "idea", id);
}

void cmd_delete_wip_milestone_idea(const Args& args) {
  const int64_t w = *args.integer("wip_milestone_id"), id = *args.integer("id");
  delete_and_confirm(args, "/wip-milestones/" + std::to_string(w) + "/ideas/" + std::to_string(id),
                     Json{{"ok", true}, {"id", id}, {"wip_milestone_id", w}});
}

void cmd_link_milestone_epic(const Args& args) {
  // Resolved before the link is posted, because the request needs the milestone's id while the
  // user gives a reference. The output shows that reference, not the id.
  const Json m = resolved_milestone(args, false);
  const std::string epic = args.value("epic");
  auto r = planning_call(
      {.method = "POST",
       .path = "/milestone-epics",
       .body = Json{{"project_name", args.value("project")}, {"milestone_id", m["id"]}, {"epic_id", epic}}});
  Json out{{"ok", true}, {"milestone", args.value("milestone")}, {"epic", epic}};
  // An existing link is the outcome asked for; any other refusal is a failure.
  if (!r) {
    // For a 409, ok stays true, whereas the skip in cmd_archive_epic prints ok false: here the
    // wanted state already holds, there it does not.
    if (r.error().status != 409) _err(refusal_text(r.error()));
    out["skipped"] = true;
    out["reason"] = refusal_text(r.error());
  }
  _out(out);
}

void cmd_list_milestone_epics(const Args& args) {
  const Json m = resolved_milestone(args, true);
  // The id is written out as text for the query, so a numeric 7 becomes "7". A reply without epics
  // prints an empty array.
  _out(member_or(
      data_or_exit(planning_call({.path = "/milestone-epics",
                                  .query = {{"project", args.value("project")}, {"milestone_id", m["id"].dump()}}})),
      "epics", Json::array()));
}

}  // namespace kav::planning::commands
