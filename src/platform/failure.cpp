/*
 * Turns a refusal into a JSON reply with its status, adding a Retry-After header only when the
 * delay is positive.
 */
#include "platform/failure.hpp"

namespace kav::platform {

http::Response failure_reply(const Failure& f) {
  auto res = http::json_reply(Json{{"detail", f.detail}}, f.status);
  if (f.retry_after > 0) res.headers.emplace_back("Retry-After", std::to_string(f.retry_after));
  return res;
}

http::Response detail_reply(std::string_view message, int status) { return failure_reply(Failure{status, message}); }

}  // namespace kav::platform
