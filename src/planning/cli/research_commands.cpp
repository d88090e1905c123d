// Research sessions, groups and items.
#include "cli/output.hpp"
#include "common/text.hpp"
#include "planning/cli/handlers.hpp"

namespace kav::planning::commands {
namespace {

using cli::_err;
using cli::_out;

// The tail is appended as it stands, so callers pass fixed words or a number; the project name
// alone is encoded here.
std::string research_path(const Args& args, std::string_view tail) {
  return "/api/projects/" + seg(args.value("project")) + "/research/" + std::string(tail);
}

// The comparison is exact: "feature" is refused.
std::string topic_type_option(const Args& args) {
  const std::string t = args.value("topic_type");
  if (t != "Feature" && t != "Optimization") _err("--topic-type must be one of: Feature, Optimization");
  return t;
}

// "[{topic type}] {title}", or the bare title.
std::string research_query(const std::string& topic, const std::string& title) {
  // "Feature" and "Dark mode" give "[Feature] Dark mode".
  return topic.empty() ? title : "[" + topic + "] " + title;
}

// A non-negative integer a research skill may have sent as a number.
Json round_of(const Json& v) {
  // 2.7 becomes 2; a missing round, a null or a string such as "3" becomes 1.
  if (v.is_number_integer()) return v;
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return 1;
}

}  // namespace

// Checks a research reply and rebuilds it from the known fields, so unknown members are dropped.
// It returns at the first problem with a 400 whose text names the place, which
// cmd_add_research_item shows to the user.
Result<Json> validate_research_response(std::string_view text) {
  Json r;
  try {
    // The depth is checked on the raw text, before the parser builds anything. The throw lands in
    // the catch below, so both failures share one message form.
    if (!json_nesting_within(text)) throw std::runtime_error("nested too deeply");
    r = Json::parse(text);
  } catch (const std::exception& e) {
    return fail(400, std::string("response must be valid JSON: ") + e.what());
  }
  if (!r.is_object()) return fail(400, "response must be a JSON object");
  const std::string status = json_str(r, "status");
  if (status != "needs_input" && status != "final_plan" && status != "ready_for_review")
    return fail(400, "response.status must be \"needs_input\", \"final_plan\", or \"ready_for_review\"");
  // This status needs a summary and nothing else; questions, plan and round are left out of the
  // result even when sent.
  if (status == "ready_for_review") {
    const std::string summary = strip(json_str(r, "summary"));
    if (summary.empty()) return fail(400, "ready_for_review response must include a non-empty \"summary\" string");
    return Json{{"status", status}, {"summary", summary}};
  }
  std::optional<Json> plan;
  // is_object has to come first, because value() throws on anything but an object. A plan without
  // a filled items array is treated as absent, not as an error.
  if (const Json p = r.value("plan", Json(nullptr));
      p.is_object() && p.value("items", Json(nullptr)).is_array() && !p["items"].empty()) {
    Json items = Json::array();
    for (const auto& i : p["items"]) {
      // An item that is not a string is kept as its JSON text, so the stored list holds strings
      // alone.
      const std::string text_item = i.is_string() ? i.get<std::string>() : dump_line(i);
      if (!strip(text_item).empty()) items.push_back(text_item);
    }
    plan = Json{{"summary", strip(json_str(p, "summary"))}, {"items", items}};
  }
  const Json given = r.value("questions", Json(nullptr));
  // A wrong type counts as no questions. That fails needs_input just below, while final_plan
  // continues with an empty list.
  const Json questions_in = given.is_array() ? given : Json::array();
  if (status == "needs_input" && questions_in.empty())
    return fail(400, "needs_input response must include a non-empty \"questions\" array");
  // The limit also applies to final_plan, although the message speaks of needs_input.
  if (questions_in.size() > 10) return fail(400, "needs_input response must have at most 10 questions");
  Json questions = Json::array();
  for (size_t i = 0; i < questions_in.size(); ++i) {
    const Json& q = questions_in[i];
    const std::string at = "questions[" + std::to_string(i) + "]";
    if (!q.is_object()) return fail(400, at + " must be an object");
    const std::string qtext = strip(json_str(q, "text"));
    if (qtext.empty()) return fail(400, at + ".text must be a non-empty string");
    const std::string id = json_str(q, "id");
    // A missing id is taken from the position, counted from 1: the third question becomes "q3".
    // Error texts count from 0, so the same question is "questions[2]" there.
    questions.push_back(Json{{"id", id.empty() ? "q" + std::to_string(i + 1) : id}, {"text", qtext}});
  }
  Json out{{"status", status}, {"questions", questions}, {"round", round_of(r.value("round", Json(nullptr)))}};
  // The plan member is present only when a usable plan was sent; readers must expect it to be
  // missing.
  if (plan) out["plan"] = *plan;
  return out;
}

void cmd_list_research_sessions(const Args& args) {
  _out(member_or(data_or_exit(planning_call({.path = research_path(args, "sessions")})), "sessions", Json::array()));
}

void cmd_add_research_session(const Args& args) {
  Json body{{"project_name", args.value("project")},
            {"query", research_query(args.str("topic_type").value_or(""), args.value("title"))}};
  // The key is added only when the option was given, so the body never carries a null phase.
  if (auto phase = args.integer("phase_id")) body["phase_id"] = *phase;
  _out(data_or_exit(planning_call({.method = "POST", .path = "/research-sessions", .body = body})));
}

void cmd_delete_research_session(const Args& args) {
  const int64_t id = *args.integer("id");
  // The reply itself is unused; data_or_exit is called so that a refusal ends the command before
  // "ok" is printed.
  data_or_exit(planning_call({.method = "DELETE", .path = research_path(args, "sessions/" + std::to_string(id))}));
  _out(Json{{"ok", true}, {"id", id}});
}

void cmd_list_research_groups(const Args& args) {
  _out(member_or(data_or_exit(planning_call({.path = research_path(args, "groups")})), "groups", Json::array()));
}

void cmd_add_research_group(const Args& args) {
  _out(data_or_exit(planning_call(
      {.method = "POST", .path = research_path(args, "groups"), .body = Json{{"name", args.value("name")}}})));
}

void cmd_update_research_group(const Args& args) {
  const auto name = args.str("name");
  // An empty name is refused here, before any request is made.
  if (!name || name->empty()) _err("at least --name is required");
  const int64_t id = *args.integer("id");
  data_or_exit(planning_call(
      {.method = "PATCH", .path = research_path(args, "groups/" + std::to_string(id)), .body = Json{{"name", *name}}}));
  _out(Json{{"ok", true}, {"id", id}});
}

void cmd_delete_research_group(const Args& args) {
  const int64_t id = *args.integer("id");
  data_or_exit(planning_call({.method = "DELETE", .path = research_path(args, "groups/" + std::to_string(id))}));
  _out(Json{{"ok", true}, {"id", id}});
}

void cmd_list_research_items(const Args& args) {
  auto r = planning_call({.path = research_path(args, "items"), .query = {{"active", args.str("active")}}});
  // A refusal prints an empty list and the command ends normally, unlike the session and group
  // lists, which exit with the message. An unreachable service still throws from planning_call.
  if (!r) {
    _out(Json::array());
    return;
  }
  // Accepts both a bare array and an object with an "items" member.
  const Json items = r->is_array() ? *r : member_or(*r, "items", Json::array());
  const auto wanted = args.str("topic_type");
  Json out = Json::array();
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    // The item list carries the output's fields itself; a raw `output` text is read as a fallback.
    Json fields = item;
    // When the text parses to an object, it replaces the whole field source: topic, title, status,
    // questions, plan, round and summary then come from it alone. The id, query, created_at and
    // active still come from the item. Text that does not parse leaves the item's own fields in
    // use.
    if (auto raw = item.find("output"); raw != item.end() && raw->is_string())
      if (auto parsed = parse_json(raw->get<std::string>()); parsed && parsed->is_object()) fields = *parsed;
    const Json query = item.value("query", Json(nullptr));
    const Json topic = fields.value("topic_type", Json(""));
    // An item without a topic has "" here, so it is listed only when no topic filter is set.
    // Without a title, the query stands in for it below.
    if (wanted && !wanted->empty() && topic != *wanted) continue;
    out.push_back(Json{{"id", item.value("id", Json(nullptr))},
                       {"query", query},
                       {"topic_type", topic},
                       {"title", fields.value("title", query)},
                       {"status", fields.value("status", Json(nullptr))},
                       {"questions", fields.value("questions", Json::array())},
                       {"plan", fields.value("plan", Json(nullptr))},
                       {"round", fields.value("round", Json(nullptr))},
                       {"summary", fields.value("summary", Json(nullptr))},
                       {"created_at", item.value("created_at", Json(nullptr))},
                       {"active", item.value("active", Json(nullptr))}});
  }
  _out(out);
}

void cmd_add_research_item(const Args& args) {
  const std::string project = args.value("project");
  const std::string topic = topic_type_option(args);
  const std::string title = args.value("title");
  // The topic and the response are checked locally first, so malformed input is reported before
  // any request goes out.
  auto response = validate_research_response(args.value("response"));
  if (!response) _err("Schema validation failed: " + error_message(response.error()));
  // look_up reports any failure as nothing found, so a refusal by the core service for another
  // reason also ends in this message.
  if (!look_up(peer("core"), {.path = "/projects/" + seg(project)})) _err("project not found: '" + project + "'");
  Json output = *response;
  // Topic and title are stored inside the output because cmd_list_research_items reads them from
  // there when it is given the raw output text.
  output["topic_type"] = topic;
  output["title"] = title;
  const std::string query = research_query(topic, title);
  Json reply =
      data_or_exit(planning_call({.method = "POST",
                                  .path = "/research-sessions",
                                  .body = Json{{"project_name", project}, {"query", query}, {"output", output}}}));
  // Status comes from the validated response, not from the service's reply; the id is null when
  // the reply has none.
  _out(Json{{"ok", true},
            {"id", member_or(reply, "id", nullptr)},
            {"query", query},
            {"topic_type", topic},
            {"title", title},
            {"status", output["status"]}});
}

}  // namespace kav::planning::commands
