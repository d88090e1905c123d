/*
 * Sends the service's questions to its peers and hands back their JSON, one small function per
 * route. Planning reads, story changes and the token reports go through ask, which flattens a
 * failure into a 502 with the text built by peer_error_text. The intake functions return the
 * result of call as it came, and core_project_exists reduces it to a yes or no. Text placed in a
 * path is encoded first; query values are passed as plain strings.
 */
#include "execution/peers.hpp"

#include "common/url.hpp"
#include "runtime/http_types.hpp"

namespace kav::execution {
namespace {

// The peer's own status survives just inside the message, so callers of ask cannot branch on it: a
// 404 and a 503 both arrive as 502.
Result<Json> ask(std::string_view key, PeerRequest request) {
  auto r = call(peer(key), request);
  if (!r) return std::unexpected(error_of(502, peer_error_text(key, r.error())));
  return r;
}

}  // namespace

std::string peer_error_text(std::string_view key, const Error& e) {
  const std::string who = std::string(key) + " service ";
  // Status 0 means no answer, and a 2xx on an error means the failure was not a refusal by the
  // peer, so neither is worded as "returned N".
  if (e.status == 0 || (e.status >= 200 && e.status < 300)) return who + "unavailable: " + error_message(e);
  // The standard phrase stands in when the body has no "error" member, as in "core service
  // returned 404: Not Found".
  std::string detail(http::reason_phrase(e.status));
  if (e.body.is_object() && e.body.contains("error")) {
    const Json& m = e.body["error"];
    detail = m.is_string() ? m.get<std::string>() : dump_line(m);
  }
  return who + "returned " + std::to_string(e.status) + ": " + detail;
}

Result<Json> planning_epics(std::string_view project) {
  return ask("planning", {.path = "/epics", .query = {{"project", std::string(project)}}});
}

Result<Json> planning_stories(std::string_view project) {
  return ask("planning", {.path = "/stories", .query = {{"project", std::string(project)}}});
}

Result<Json> planning_metrics_overview(std::string_view project) {
  return ask("planning", {.path = "/metrics-overview", .query = {{"projects", std::string(project)}}});
}

Result<Json> planning_token_usage_by_epic(std::string_view project) {
  return ask("planning", {.path = "/token-usage-by-epic", .query = {{"project", std::string(project)}}});
}

Result<Json> planning_story(std::string_view project, std::string_view story_id) {
  return ask("planning",
             {.path = "/stories/" + encode_path_segment(story_id), .query = {{"project", std::string(project)}}});
}

Result<Json> planning_set_story_status(std::string_view project, std::string_view story_id, const Json& status) {
  return ask("planning", {.method = "PATCH",
                          .path = "/stories/" + encode_path_segment(story_id),
                          .body = Json{{"project_name", project}, {"status", status}}});
}

Result<Json> planning_find_bug_intake(std::string_view project, std::string_view title) {
  return call(peer("planning"),
              {.path = "/intake",
               .query = {{"project", std::string(project)}, {"type", "bug"}, {"title", std::string(title)}}});
}

Result<Json> planning_update_intake(int64_t id, const Json& body) {
  return call(peer("planning"), {.method = "PATCH", .path = "/intake/" + std::to_string(id), .body = body});
}

Result<Json> planning_create_intake(const Json& body) {
  return call(peer("planning"), {.method = "POST", .path = "/intake", .body = body});
}

Result<Json> security_ticket_token_usage(std::string_view project) {
  return ask("security", {.path = "/api/projects/" + encode_path_segment(project) + "/security-tickets-token-usage"});
}

Result<Json> skills_enhancement_token_usage() { return ask("skills", {.path = "/skills/enhancements-token-usage"}); }

bool core_project_exists(std::string_view project) {
  auto r = call(peer("core"), {.path = "/projects/" + encode_path_segment(project)});
  return r && !r->empty() && !r->is_null();
}

}  // namespace kav::execution
