#include "planning/cli/planning_client.hpp"

#include "cli/client.hpp"
#include "cli/output.hpp"
#include "common/url.hpp"
#include "runtime/contexts.hpp"
#include "runtime/http_client.hpp"

namespace kav::planning {

namespace {
constexpr int ATTEMPTS = 3;
constexpr int TIMEOUT_MS = 10000;
constexpr double RETRY_DELAY = 2.0;

std::string query_string(const QueryParams& params) {
  std::string q;
  for (const auto& [k, v] : params) {
    if (!v) continue;
    q += (q.empty() ? "?" : "&") + k + "=" + encode_path_segment(*v);  // spaces as %20
  }
  return q;
}
}  // namespace

std::string seg(std::string_view value) { return encode_path_segment(value); }

PlanningClient::PlanningClient(std::string base_url) : base_(std::move(base_url)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

PlanningClient PlanningClient::from_context() {
  return PlanningClient(resolve_service_url("PLANNING_SERVICE_URL", "planning", "http://localhost:7855"));
}

PlanningReply PlanningClient::call(std::string_view method, std::string_view path, const std::optional<Json>& body,
                                   const QueryParams& params) const {
  const std::string url = base_ + std::string(path) + query_string(params);
  http::HeaderList headers{{"Content-Type", "application/json"}};
  if (auto auth = cli::resolve_auth_header(url)) headers.push_back(*auth);
  std::optional<std::string> payload;
  if (body) payload = dump_line(*body);
  std::string last;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    auto res = http_request(method, url, headers, payload, TIMEOUT_MS);
    if (res) {
      PlanningReply out;
      out.status = res->status;
      if (res->status >= 200 && res->status < 300) {
        if (res->body.empty()) {
          out.data = Json::object();
        } else if (auto j = parse_json(res->body)) {
          out.data = std::move(*j);
        } else {
          out.refusal = "invalid JSON in reply from " + url;
        }
        return out;
      }
      std::string message = "HTTP " + std::to_string(res->status);
      if (auto j = parse_json(res->body); j && j->is_object() && j->contains("error") && !(*j)["error"].is_null())
        message = (*j)["error"].is_string() ? (*j)["error"].get<std::string>() : dump_line((*j)["error"]);
      out.refusal = message;
      return out;
    }
    last = res.error().message;
    // A write that may have reached the service is not sent again.
    if (method != "GET" && !res.error().not_sent) break;
    if (attempt + 1 < ATTEMPTS) cli::sleep_seconds(RETRY_DELAY);
  }
  throw cli::ConnectionError("Planning service unreachable at " + base_ + ": " + last);
}

}  // namespace kav::planning
