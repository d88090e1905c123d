/*
 * Carries the Planning commands' requests to the service and turns replies into values, printed
 * output or an exit. planning_call is the base: an error with status 0 becomes an exception, while
 * other refusals go back to the caller. Callers then choose: data_or_exit ends the command with
 * the refusal's text, create_once accepts a 409, and find_milestone treats a refusal as no match.
 * The rest shapes input, such as queries, path segments and story ids.
 */
#include "planning/cli/planning_client.hpp"

#include "cli/output.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace kav::planning {

Result<Json> planning_call(PeerRequest request) {
  const Peer& planning = peer("planning");
  auto r = call(planning, request, cli::PLANNING_COMMAND);
  // Status 0 marks a request that got no HTTP reply.
  if (!r && r.error().status == 0) {
    std::string base = request.base_url.value_or(peer_url(planning));
    while (!base.empty() && base.back() == '/') base.pop_back();
    throw cli::ConnectionError("Planning service unreachable at " + base + ": " + error_message(r.error()));
  }
  return r;
}

std::optional<Json> look_up(const Peer& p, PeerRequest request) {
  auto r = call(p, request, cli::LOOKUP);
  if (!r) return std::nullopt;
  return *r;
}

std::string refusal_text(const Error& e) {
  if (e.body.is_object() && e.body.contains("error") && !e.body["error"].is_null())
    return e.body["error"].is_string() ? e.body["error"].get<std::string>() : dump_line(e.body["error"]);
  return "HTTP " + std::to_string(e.status);
}

Json data_or_exit(const Result<Json>& r) {
  // _err does not return; the dereference below depends on that.
  if (!r) cli::_err(refusal_text(r.error()));
  return *r;
}

Json member_or(const Json& data, const char* key, Json fallback) {
  if (data.is_object() && data.contains(key) && !data[key].is_null()) return data[key];
  return fallback;
}

std::optional<std::string> opt_int_text(const cli::Args& args, const char* name) {
  if (auto v = args.integer(name)) return std::to_string(*v);
  return std::nullopt;
}

void create_once(const cli::Args& args, const char* path, const char* id_option, const char* id_key) {
  auto r = planning_call({.method = "POST", .path = path, .body = args.body()});
  if (!r && r.error().status != 409) cli::_err(refusal_text(r.error()));
  cli::_out(Json{{"ok", true}, {id_key, args.value(id_option)}});
}

std::optional<Json> find_milestone(const std::string& project, const std::string& reference, bool by_name) {
  auto r = planning_call({.path = "/milestones", .query = {{"project", project}}});
  if (!r) return std::nullopt;
  const std::string upper = to_upper(reference);
  for (const auto& m : member_or(*r, "milestones", Json::array())) {
    if (!m.is_object()) continue;
    // The id is compared as JSON text, so a numeric 12 matches the reference "12". The name
    // comparison is case-sensitive.
    if (m.value("id", Json(nullptr)).dump() == reference || json_str(m, "abbreviation") == upper ||
        (by_name && json_str(m, "name") == reference))
      return m;
  }
  return std::nullopt;
}

QueryParams as_query(const Json& fields) {
  QueryParams q;
  for (const auto& [key, v] : fields.items()) {
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) continue;
    if (v.is_array()) {
      // {"epic": "E1", "tag": ["a", "b"], "x": null} becomes epic=E1, tag=a, tag=b. Strings inside
      // an array are added even when empty.
      for (const auto& each : v) q.emplace_back(key, each.is_string() ? each.get<std::string>() : each.dump());
      continue;
    }
    q.emplace_back(key, v.is_string() ? v.get<std::string>() : v.dump());
  }
  return q;
}

std::string seg(std::string_view value) { return encode_path_segment(value); }

std::string normalised(const std::string& story) { return to_upper(strip(story)); }

}  // namespace kav::planning
