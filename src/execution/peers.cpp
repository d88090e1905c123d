#include "execution/peers.hpp"

#include "common/url.hpp"
#include "core/client/core_client.hpp"
#include "runtime/contexts.hpp"
#include "runtime/http_types.hpp"

namespace kav::execution {

std::string peer_error_text(std::string_view label, const PeerReply& reply) {
  const std::string who = std::string(label) + " service ";
  if (reply.status == 0 || (reply.status >= 200 && reply.status < 300)) return who + "unavailable: " + reply.error;
  std::string detail(http::reason_phrase(reply.status));
  if (reply.data.is_object() && reply.data.contains("error")) {
    const Json& e = reply.data["error"];
    detail = e.is_string() ? e.get<std::string>() : dump_line(e);
  }
  return who + "returned " + std::to_string(reply.status) + ": " + detail;
}

PeerResult call_peer(const PeerSpec& peer, std::string_view method, std::string_view path, const QueryParams& params) {
  const std::string base = resolve_service_url(peer.url_env, peer.key, peer.local_default);
  PeerReply reply = peer_call(method, base, path, std::nullopt, params, PEER_TIMEOUT_MS);
  if (!reply.ok()) return {Json::object(), peer_error_text(peer.label, reply)};
  return {std::move(reply.data), ""};
}

PeerResult planning_epics(std::string_view project) {
  return call_peer(PLANNING, "GET", "/epics", {{"project", std::string(project)}});
}

PeerResult planning_stories(std::string_view project) {
  return call_peer(PLANNING, "GET", "/stories", {{"project", std::string(project)}});
}

PeerResult planning_metrics_overview(std::string_view project) {
  return call_peer(PLANNING, "GET", "/metrics-overview", {{"projects", std::string(project)}});
}

PeerResult planning_token_usage_by_epic(std::string_view project) {
  return call_peer(PLANNING, "GET", "/token-usage-by-epic", {{"project", std::string(project)}});
}

PeerResult security_ticket_token_usage(std::string_view project) {
  return call_peer(SECURITY, "GET", "/api/projects/" + encode_path_segment(project) + "/security-tickets-token-usage");
}

PeerResult skills_enhancement_token_usage() {
  return call_peer(SKILLS, "GET", "/skills/enhancements-token-usage");
}

bool core_project_exists(std::string_view project) {
  const auto r = core::lookup_project(project, PEER_TIMEOUT_MS);
  return r.outcome == core::Lookup::found && !r.data.empty() && !r.data.is_null();
}

}  // namespace kav::execution
