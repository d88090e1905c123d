/*
 * Turns loosely typed request members and stored text into strict values. Bad input becomes null
 * or an empty list instead of an error, so a caller cannot tell a malformed member from an absent
 * one.
 */
#include "planning/fields.hpp"

#include "common/text.hpp"
#include "runtime/columns.hpp"

namespace kav::planning {

Json decode_tags(const Json& stored) {
  if (stored.is_string())
    if (auto j = parse_json(stored.get<std::string>()); j && j->is_array()) return *j;
  return Json::array();
}

Json int_member(const Json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end()) return nullptr;
  auto v = read_value(*it, Column{.name = key, .type = ColType::integer_any});
  return v ? *v : Json(nullptr);
}

Json trimmed_or_null(const Json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return nullptr;
  std::string v = strip(it->get<std::string>());
  return v.empty() ? Json(nullptr) : Json(std::move(v));
}

}  // namespace kav::planning
