#include "planning/peers.hpp"

#include <cstdio>
#include <filesystem>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/client/core_client.hpp"
#include "runtime/contexts.hpp"
#include "runtime/http_client.hpp"
#include "runtime/peer.hpp"

namespace kav::planning {
namespace {

std::string id_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

PeerReply get_service(int64_t id) {
  return peer_call("GET", infrastructure_url(), "/services/" + std::to_string(id), std::nullopt, {}, PEER_TIMEOUT_MS);
}

void log_refused(const PeerReply& r, const std::string& what) {
  log_error(LOGGER, "Infrastructure refused to look up " + what + " (authorisation failure: " + r.error +
                        "); check INTERNAL_SERVICE_KEY");
}

// A relative path that stays inside the project folder, or nullopt.
std::optional<std::string> join_inside(const std::string& project_path, const std::string& relative) {
  if (relative.empty()) return project_path;
  const std::filesystem::path rel(relative);
  if (rel.is_absolute() || relative.front() == '\\') return std::nullopt;
  const std::filesystem::path joined = std::filesystem::path(project_path) / rel;
  if (!is_within(project_path, joined)) return std::nullopt;
  return joined.string();
}

}  // namespace

std::string infrastructure_url() {
  return resolve_service_url("INFRASTRUCTURE_SERVICE_URL", "infrastructure", "http://localhost:7849");
}
std::string gamification_url() {
  return resolve_service_url("GAMIFICATION_SERVICE_URL", "gamification", "http://localhost:7857");
}

std::optional<ApiError> check_phase_id(const Json& phase_id) {
  if (auto refusal = core::validate_phase_id(phase_id, LOGGER)) return api_error(400, *refusal).error();
  return std::nullopt;
}

std::optional<ApiError> check_service_id(const Json& service_id) {
  if (service_id.is_null()) return std::nullopt;
  const auto id = json_int(service_id);
  if (!id) return api_error(400, "service_id must be an integer").error();
  const auto reply = get_service(*id);
  const std::string what = "service_id " + std::to_string(*id);
  if (reply.status == 404) return api_error(400, what + " does not exist in the service registry").error();
  if (reply.status == 401 || reply.status == 403)
    log_refused(reply, what);
  else if (!reply.ok())
    log_warning(LOGGER, "Infrastructure unavailable while validating " + what + " (" + reply.error +
                            "); accepting it unvalidated");
  return std::nullopt;
}

ServiceContext resolve_service_context(const Json& service_id, std::string_view project) {
  ServiceContext out;
  if (service_id.is_null()) return out;
  const auto id = json_int(service_id);
  if (!id) {
    out.warning = "service_id '" + id_text(service_id) + "' is not a valid id";
    return out;
  }
  const std::string what = "service_id " + std::to_string(*id);
  const auto reply = get_service(*id);
  if (reply.status == 0 && !reply.ok()) {
    out.warning = what + " could not be resolved — Infrastructure service unreachable";
    return out;
  }
  if (!reply.ok() || !reply.data.is_object() || reply.data.empty()) {
    if (reply.status == 401 || reply.status == 403) log_refused(reply, what);
    out.warning = what + " not found (may have been deleted)";
    return out;
  }
  const Json& svc = reply.data;
  if (svc.value("project_name", Json(nullptr)) != Json(std::string(project))) {
    out.warning = what + " belongs to a different project";
    return out;
  }
  out.service = Json{{"id", svc.value("id", Json(nullptr))},
                     {"name", svc.value("name", Json(nullptr))},
                     {"path", svc.value("path", Json(nullptr))},
                     {"description", svc.value("description", Json(nullptr))}};
  const auto proj = core::lookup_project(project);
  if (proj.outcome != core::Lookup::found) return out;
  const std::string project_path = json_str(proj.data, "path");
  if (project_path.empty()) return out;
  const Json& rel = out.service["path"];
  const std::string relative = rel.is_string() ? strip(rel.get<std::string>()) : "";
  if (auto joined = join_inside(project_path, relative)) {
    out.working_path = *joined;
  } else {
    // A registry entry must not point a run outside its project's folder.
    out.warning = what + " path '" + relative + "' is absolute or leaves the project folder — not used";
    log_warning(LOGGER, out.warning.get<std::string>());
  }
  return out;
}

void emit_badge_event(const std::string& authorization, std::string_view event_type, const Json& metadata) {
  const Json body{{"event_type", event_type}, {"metadata", metadata.is_object() ? metadata : Json::object()}};
  // Only the caller's credential goes along: the service key would make the
  // event nobody's.
  const http::HeaderList headers{{"Authorization", authorization}, {"Content-Type", "application/json"}};
  auto res = http_request("POST", build_url(gamification_url(), "/api/badges/events", {}), headers, dump_line(body),
                          PEER_TIMEOUT_MS);
  std::string error;
  if (!res)
    error = res.error().message;
  else if (res->status < 200 || res->status >= 300)
    error = http_error_text(*res);
  if (!error.empty())
    std::fprintf(stderr, "[badges] %s emission failed (non-blocking): %s\n", std::string(event_type).c_str(),
                 error.c_str());
}

}  // namespace kav::planning
