/*
 * Stores the content behind design rows as custom documents in the Planning service, over HTTP.
 * The calls made for a user carry the credential given to the constructor and turn a failed reply
 * into a text, which the registry puts into its own error. Cleanup through discard is different:
 * it sends no caller credential and only logs a failure.
 */
#include "design/planning_docs.hpp"

#include "common/log.hpp"
#include "common/url.hpp"
#include "runtime/peers.hpp"

namespace kav::design {
namespace {

// The caller's credential, 10 s, one attempt: a write is never sent twice.
constexpr Policy DOCUMENT_CALL{.credential = forwarded_credential};

// Status 0 stands for a call that got no HTTP reply. For a real status the message is used, or
// else the standard phrase, so a 404 without a message reads "Not Found".
std::string failure_detail(const Error& e) {
  const std::string message = error_message(e);
  if (e.status == 0) return "planning service unavailable: " + message;
  return message.empty() ? std::string(http::reason_phrase(e.status)) : message;
}

std::string doc_path(const std::string& project, int64_t id) {
  return "/api/projects/" + encode_path_segment(project) + "/custom-docs/" + std::to_string(id);
}

}  // namespace

std::expected<int64_t, std::string> PlanningDocs::create(const std::string& project, const Json& doc) {
  Json body = doc;
  // Set on a copy after the caller's fields, so it replaces any project_name already in the
  // document.
  body["project_name"] = project;
  // Kept by this service, not edited by hand in the document library.
  body["library_category"] = "managed";
  auto r = call(peer("planning"), {.method = "POST", .path = "/custom-docs", .body = body, .forward = credential_},
                DOCUMENT_CALL);
  if (!r) return std::unexpected(failure_detail(r.error()));
  // A missing doc_id is read as null, which yields no integer and so ends in the error below
  // rather than in a row with a made-up id.
  const auto id = json_int(r->value("doc_id", Json(nullptr)));
  if (!id) return std::unexpected(std::string("planning service returned no doc_id"));
  return *id;
}

// An error here is left to the caller to judge; get_backed shows the row with empty content
// instead of failing.
std::expected<std::string, std::string> PlanningDocs::content(const std::string& project, int64_t id) {
  auto r = call(peer("planning"), {.path = doc_path(project, id), .forward = credential_}, DOCUMENT_CALL);
  if (!r) return std::unexpected(failure_detail(r.error()));
  return json_str(*r, "content");
}

std::expected<void, std::string> PlanningDocs::update(const std::string& project, int64_t id, const Json& fields) {
  auto r =
      call(peer("planning"), {.method = "PATCH", .path = doc_path(project, id), .body = fields, .forward = credential_},
           DOCUMENT_CALL);
  if (!r) return std::unexpected(failure_detail(r.error()));
  return {};
}

std::expected<void, std::string> PlanningDocs::remove(const std::string& project, int64_t id) {
  // Planning answers 204 with no body: any 2xx is success.
  auto r = call(peer("planning"), {.method = "DELETE", .path = doc_path(project, id), .forward = credential_},
                DOCUMENT_CALL);
  if (!r) return std::unexpected(failure_detail(r.error()));
  return {};
}

// Called while another error is being handled, so it returns nothing and leaves that error for the
// caller to report. The log line names the document that stays behind.
void PlanningDocs::discard(const std::string& project, int64_t id) {
  auto r = call(peer("planning"), {.method = "DELETE", .path = doc_path(project, id)}, PEER_CALL);
  if (!r)
    log_warning("design", "backing doc " + std::to_string(id) + " of project " + project +
                              " could not be removed: " + failure_detail(r.error()));
}

}  // namespace kav::design
