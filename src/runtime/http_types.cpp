/*
 * Looks up values in a parsed request and builds the common replies. The lookups scan vectors in
 * order instead of using a map, so repeated names keep their arrival order. Absence shows
 * differently per lookup: nullopt, an empty vector, an empty string, an exception or a null
 * pointer. Error replies are built through json_reply, so they share its serialization.
 */
#include "runtime/http_types.hpp"

#include <stdexcept>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace kav::http {

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

// For ?a=1&b=2&a=3, asking for "a" gives {"1", "3"}, where query_param stops at "1". Unlike header
// names, query names must match in case.
std::vector<std::string> Request::query_params(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query)
    if (k == name) out.push_back(v);
  return out;
}

const std::string& Request::param(std::string_view name) const {
  // The result is a reference, so a miss needs an object that outlives the call.
  static const std::string empty;
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return empty;
}

int64_t Request::int_param(std::string_view name) const {
  auto n = parse_int(param(name));
  // A logic_error, since a failure here means handler and route disagree, not that the client sent
  // bad input.
  if (!n) throw std::logic_error("path capture '" + std::string(name) + "' is not a checked number");
  return *n;
}

// The pointer aims into files, so it goes stale once that vector changes or the request is
// destroyed.
const UploadedFile* Request::file(std::string_view field) const {
  for (const auto& f : files)
    if (f.field == field) return &f;
  return nullptr;
}

Response json_reply(const Json& data, int status) {
  Response r;
  r.status = status;
  // One line, ASCII only; the writer replaces invalid bytes instead of failing.
  r.body = dump_line(data);
  return r;
}

Response error_reply(std::string_view message, int status) { return json_reply(Json{{"error", message}}, status); }

Response empty_reply(int status) {
  Response r;
  r.status = status;
  // Response defaults to application/json, which a reply without a body should not declare.
  r.content_type.clear();
  return r;
}

// The views point at string literals and so never dangle. An unlisted code such as 418 gives
// "Unknown".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

}  // namespace kav::http
