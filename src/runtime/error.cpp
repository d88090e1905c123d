/*
 * Turns an Error into readable text; http_error_text takes the message from error_message and puts
 * the status in front of it.
 */
#include "runtime/error.hpp"

#include "runtime/http_types.hpp"

namespace kav {

std::string error_message(const Error& e) {
  if (!e.body.is_object()) return "";
  for (const char* key : {"error", "detail"}) {
    auto it = e.body.find(key);
    // A null member counts as absent: {"error": null, "detail": "x"} gives "x".
    if (it == e.body.end() || it->is_null()) continue;
    return it->is_string() ? it->get<std::string>() : dump_line(*it);
  }
  return "";
}

std::string http_error_text(const Error& e) {
  const std::string message = error_message(e);
  if (e.status == 0 || (e.status >= 200 && e.status < 300)) return message;  // no answer, or one that was not JSON
  return "HTTP " + std::to_string(e.status) + ": " + (message.empty() ? std::string(http::reason_phrase(e.status)) : message);
}

}  // namespace kav
