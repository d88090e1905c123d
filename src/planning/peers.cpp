/*
 * Checks ids that planning data points at against the services that own them, and passes badge
 * events on. The two checks turn a validator's refusal into a 400 error and let a write through
 * otherwise. Resolving a service context is a chain: registry lookup, project match, then the
 * project's folder from Core, each step running only if the one before gave a usable answer.
 * Whatever was gathered up to that point is returned, so a caller has to look at each field for
 * null.
 */
#include "planning/peers.hpp"

#include <cstdio>
#include <filesystem>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/client/core_client.hpp"
#include "runtime/references.hpp"

namespace kav::planning {
namespace {

// Strings are taken without JSON quotes, so the id "abc" reads as abc in the warning, while other
// values appear as their JSON text.
std::string id_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

const Peer& infrastructure() { return peer("infrastructure"); }

std::string service_path(int64_t id) { return "/services/" + std::to_string(id); }

// A relative path that stays inside the project folder, or nullopt.
std::optional<std::string> join_inside(const std::string& project_path, const std::string& relative) {
  // An empty path stands for the project folder itself, so a service without a path still gets a
  // working path.
  if (relative.empty()) return project_path;
  const std::filesystem::path rel(relative);
  // The leading backslash is tested by hand because on POSIX systems std::filesystem takes it for
  // an ordinary character and calls the path relative.
  if (rel.is_absolute() || relative.front() == '\\') return std::nullopt;
  const std::filesystem::path joined = std::filesystem::path(project_path) / rel;
  // The joined path is tested, since a relative path can still climb out through "..".
  if (!is_within(project_path, joined)) return std::nullopt;
  return joined.string();
}

}  // namespace

std::optional<Error> check_phase_id(const Json& phase_id) {
  if (auto refusal = core::validate_phase_id(phase_id, LOGGER)) return error_of(400, *refusal);
  return std::nullopt;
}

std::optional<Error> check_service_id(const Json& service_id) {
  // Null means no service is linked, so there is nothing to look up.
  if (service_id.is_null()) return std::nullopt;
  const auto id = json_int(service_id);
  if (!id) return error_of(400, "service_id must be an integer");
  const std::string what = "service_id " + std::to_string(*id);
  if (auto refusal =
          validate_reference({infrastructure(), service_path(*id), what, what + " does not exist in the service registry"},
                             LOGGER))
    return error_of(400, *refusal);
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
  const PeerLookup reply = lookup_row(infrastructure(), service_path(*id));
  // An outage is told apart from a missing row, so that a service that cannot be reached is not
  // reported as deleted.
  if (reply.outcome == Lookup::unavailable) {
    out.warning = what + " could not be resolved — Infrastructure service unreachable";
    return out;
  }
  // A found reply that is empty or not an object is handled like a missing row, because the field
  // reads below need an object.
  if (reply.outcome != Lookup::found || !reply.data.is_object() || reply.data.empty()) {
    if (reply.outcome == Lookup::unauthorized)
      log_error(LOGGER, "the infrastructure service refused to look up " + what + " (authorisation failure: " +
                            reply.error + "); check INTERNAL_SERVICE_KEY");
    out.warning = what + " not found (may have been deleted)";
    return out;
  }
  const Json& svc = reply.data;
  // Compared as JSON values, so a row whose project_name is missing or null counts as belonging to
  // another project.
  if (svc.value("project_name", Json(nullptr)) != Json(std::string(project))) {
    out.warning = what + " belongs to a different project";
    return out;
  }
  out.service = Json{{"id", svc.value("id", Json(nullptr))},
                     {"name", svc.value("name", Json(nullptr))},
                     {"path", svc.value("path", Json(nullptr))},
                     {"description", svc.value("description", Json(nullptr))}};
  const auto proj = core::lookup_project(project);
  // The service is already filled in here, so a failed project lookup leaves only working_path
  // null and adds no warning.
  if (proj.outcome != Lookup::found) return out;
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
  auto r = call(peer("gamification"),
                {.method = "POST", .path = "/api/badges/events", .body = body, .forward = {{"Authorization", authorization}}},
                ON_BEHALF);
  // The view is copied into a string because %s needs a terminating zero, which a string_view does
  // not promise.
  if (!r)
    std::fprintf(stderr, "[badges] %s emission failed (non-blocking): %s\n", std::string(event_type).c_str(),
                 http_error_text(r.error()).c_str());
}

}  // namespace kav::planning
