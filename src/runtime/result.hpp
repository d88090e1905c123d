#pragma once
// What domain functions return: a JSON result, or a refusal with its status.
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "runtime/http_types.hpp"

namespace kav {

struct ApiError {
  int status = 400;
  Json body;  // usually {"error": message}
};

using ApiResult = std::expected<Json, ApiError>;

inline std::unexpected<ApiError> api_error(int status, std::string_view message) {
  return std::unexpected(ApiError{status, Json{{"error", message}}});
}

// The reply for a result: `ok_status` with the data, or the refusal.
inline http::Response to_response(const ApiResult& r, int ok_status = 200) {
  if (r) return http::json_reply(*r, ok_status);
  return http::json_reply(r.error().body, r.error().status);
}

}  // namespace kav
