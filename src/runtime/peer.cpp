/*
 * Sends one JSON request to another service and folds each outcome into a PeerReply. The service
 * key header comes first, then the body is serialized, the URL built and the request sent once,
 * with no retry. Callers should test ok() and not the status, because a 200 whose body is not JSON
 * still sets error.
 */
#include "runtime/peer.hpp"

#include "common/url.hpp"
#include "runtime/http_client.hpp"
#include "runtime/internal_key.hpp"

namespace kav {

std::string build_url(std::string_view base_url, std::string_view path, const QueryParams& params) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& [k, v] : params)
    if (v) kept.emplace_back(k, *v);
  if (!kept.empty()) url += "?" + encode_query(kept);
  return url;
}

PeerReply peer_call(std::string_view method, std::string_view base_url, std::string_view path,
                    const std::optional<Json>& body, const QueryParams& params, int timeout_ms) {
  http::HeaderList headers = make_internal_headers();
  std::optional<std::string> payload;
  if (body) {
    payload = dump_line(*body);
    headers.emplace_back("Content-Type", "application/json");
  }
  PeerReply out;
  auto res = http_request(method, build_url(base_url, path, params), headers, payload, timeout_ms);
  if (!res) {
    out.error = res.error().message;
    return out;
  }
  out.status = res->status;
  // Redirects count as failures too. The body is still parsed, so data can hold the peer's own
  // error details.
  if (res->status < 200 || res->status >= 300) {
    out.error = http_error_text(*res);
    if (auto j = parse_json(res->body)) out.data = *j;
    return out;
  }
  if (res->body.empty()) {
    out.data = Json::object();
  } else if (auto j = parse_json(res->body)) {
    out.data = *j;
  } else {
    out.error = "invalid JSON in reply from " + std::string(base_url);
  }
  return out;
}

}  // namespace kav
